#include "message/FieldText.h"

void StoreFieldText(TextBuffer& text, FieldSpan& span, bool exists, std::string_view value, bool append,
                    bool complete) {
    if (append && exists) {
        if (span.begin + span.length != text.size()) {
            // Appends go to the end of the buffer: move the value there first.
            const size_t begin = text.size();
            text.Append(SpanText(text, span), value);
            span.begin = begin;
        } else {
            text.Append(value);
        }
        span.length += value.size();
        if (complete) span = TrimmedSpan(text, span, true);
        return;
    }
    // A whole value is trimmed before it is copied.
    if (complete) TrimView(value, true);
    span.begin = text.size();
    span.length = value.size();
    text.Append(value);
}
