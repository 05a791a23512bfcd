#include "message/FieldText.h"

namespace {

bool IsTrimmed(char c) { return c == ' ' || c == '\r'; }

void TrimView(std::string_view& value) {
    while (!value.empty() && IsTrimmed(value.back())) value.remove_suffix(1);
    while (!value.empty() && IsTrimmed(value.front())) value.remove_prefix(1);
}

}  // namespace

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
        if (complete) {
            std::string_view stored = SpanText(text, span);
            TrimView(stored);
            span.begin = static_cast<size_t>(stored.data() - text.data());
            span.length = stored.size();
        }
        return;
    }
    // A whole value is trimmed before it is copied.
    if (complete) TrimView(value);
    span.begin = text.size();
    span.length = value.size();
    text.append(value);
}
