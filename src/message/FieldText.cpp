#include "message/FieldText.h"

void StoreFieldText(std::string& text, FieldSpan& span, bool exists, std::string_view value, bool append,
                    bool complete) {
    if (append && exists) {
        if (span.begin + span.length != text.size()) {
            // Appends go to the end of the buffer: move the value there first.
            text.reserve(text.size() + span.length + value.size());
            text.append(text, span.begin, span.length);
            span.begin = text.size() - span.length;
        }
        text.append(value);
        span.length += value.size();
        if (complete) span = TrimmedSpan(text, span, true);
        return;
    }
    // A whole value is trimmed before it is copied.
    if (complete) TrimView(value, true);
    span.begin = text.size();
    span.length = value.size();
    text.append(value);
}
