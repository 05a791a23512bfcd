// SPDX-License-Identifier: MIT
#include "message/FieldText.h"

void StoreFieldText(TextBuffer& text, FieldSpan& span, bool exists, std::string_view value, bool append,
                    bool complete) {
    if (append && exists) {
        if (span.begin + span.length != text.size()) {
            // Appends go to the end of the buffer: move the value there first.
            const size_t begin = text.size();
            text.Append(SpanText(text, span), value);
            span.begin = static_cast<uint32_t>(begin);
        } else {
            text.Append(value);
        }
        span.length += static_cast<uint32_t>(value.size());
        if (complete) span = TrimmedSpan(text, span, true);
        return;
    }
    // A whole value is trimmed before it is copied.
    if (complete) TrimView(value, true);
    const size_t begin = text.size();
    text.Append(value);
    span = MakeSpan(begin, value.size());
}
