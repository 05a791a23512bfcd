// SPDX-License-Identifier: MIT
// Field values kept back to back in one buffer and addressed by spans, so that
// storing a header value costs no allocation of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "message/TextBuffer.h"

// Trivial, so that a table of spans costs nothing until used; write {} for
// an empty one. A text buffer holds at most 4 GiB - 1, so 32 bits suffice.
struct FieldSpan {
    uint32_t begin;
    uint32_t length;
};

inline FieldSpan MakeSpan(size_t begin, size_t length) {
    return FieldSpan{static_cast<uint32_t>(begin), static_cast<uint32_t>(length)};
}

inline std::string_view SpanText(std::string_view text, FieldSpan span) { return text.substr(span.begin, span.length); }
inline std::string_view SpanText(const TextBuffer& text, FieldSpan span) { return SpanText(text.View(), span); }

// Removes spaces, and carriage returns too when alsoCr is set, at both ends.
inline void TrimView(std::string_view& value, bool alsoCr) {
    auto trimmed = [alsoCr](char c) { return c == ' ' || (alsoCr && c == '\r'); };
    while (!value.empty() && trimmed(value.back())) value.remove_suffix(1);
    while (!value.empty() && trimmed(value.front())) value.remove_prefix(1);
}

// Removes spaces and carriage returns at both ends of a string.
inline void TrimSpaceCr(std::string& text) {
    std::string_view kept(text);
    TrimView(kept, true);
    if (kept.size() == text.size()) return;
    const size_t begin = static_cast<size_t>(kept.data() - text.data());
    text.erase(begin + kept.size());
    text.erase(0, begin);
}

// The part of span that TrimView leaves.
inline FieldSpan TrimmedSpan(const TextBuffer& text, FieldSpan span, bool alsoCr) {
    const std::string_view whole = SpanText(text, span);
    std::string_view value = whole;
    TrimView(value, alsoCr);
    return MakeSpan(span.begin + static_cast<size_t>(value.data() - whole.data()), value.size());
}

// Stores value at span with the field rules: append to an existing value or
// replace it, and on completion trim spaces and carriage returns at both ends.
// A replaced or moved value leaves its old bytes behind, so the buffer grows
// with the text of the head, which the head limits bound.
void StoreFieldText(TextBuffer& text, FieldSpan& span, bool exists, std::string_view value, bool append, bool complete);
