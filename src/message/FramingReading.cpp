// SPDX-License-Identifier: MIT
#include "message/FramingReading.h"

#include <algorithm>

#include "message/CharClass.h"
#include "message/NumberReading.h"

namespace {

// Folds Transfer-Encoding and Content-Length values, one line per call, into the state of a
// FramingReading. Calls build on each other: a warning flag once set stays set, chunkedLast
// follows the latest coding, and after the first Content-Length the length can only grow. Lines
// must therefore be fed in arrival order. Both methods split their value at commas and trim each
// element before judging it.
inline uint8_t At(std::string_view text, size_t i) { return static_cast<uint8_t>(text[i]); }

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (IsBlank(At(text, 0)) || text.front() == '\r')) text.remove_prefix(1);
    while (!text.empty() && (IsBlank(At(text, text.size() - 1)) || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// 1*DIGIT with no more digits than a 64-bit peer reads alike.
bool IsExactLength(std::string_view value) {
    // Eighteen digits stay below 2^63, so a 64-bit reader, signed or not, cannot overflow on them.
    if (value.empty() || value.size() > 18) return false;
    return std::all_of(value.begin(), value.end(), [](char c) { return IsDigit(static_cast<uint8_t>(c)); });
}

// Digits with the separators some peers skip ("1_9" as 19).
uint32_t ReadDigitsOnly(std::string_view value) {
    uint64_t length = 0;
    for (const char c : value) {
        if (IsDigit(static_cast<uint8_t>(c))) {
            // Clamping at every step keeps the product within 64 bits however many digits follow.
            length = std::min<uint64_t>(length * 10 + static_cast<uint64_t>(c - '0'), 0xFFFFFFFFu);
        } else if (c != '_') {
            break;
        }
    }
    return static_cast<uint32_t>(length);
}

}  // namespace

void FramingReading::AddTransferEncoding(std::string_view value) {
    transferEncoding = true;
    while (!value.empty()) {
        const size_t comma = value.find(',');
        std::string_view element = TrimBlanks(value.substr(0, comma));
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        // Parameters of a coding follow a semicolon.
        const size_t semicolon = element.find(';');
        const std::string_view coding = TrimBlanks(element.substr(0, semicolon));
        if (coding.empty()) {
            // Empty list elements count for nothing, but a lone parameter does.
            if (!element.empty()) codingsUnreadable = true;
            // Skipping here leaves chunkedLast as it was, so "chunked," still ends in chunked.
            continue;
        }
        if (!std::all_of(coding.begin(), coding.end(), [](char c) { return IsToken(static_cast<uint8_t>(c)); })) {
            codingsUnreadable = true;
        }
        const bool chunked = EqualsFolded(coding, "chunked");
        // Tested before chunkedAnywhere is updated, or the first chunked would count as a repeat.
        if (chunked && chunkedAnywhere) codingsUnreadable = true;
        chunkedAnywhere = chunkedAnywhere || chunked;
        // After "chunked, gzip" this is false while chunkedAnywhere stays true, which Ambiguous()
        // reports.
        chunkedLast = chunked;
    }
}

void FramingReading::AddContentLength(std::string_view value, uint32_t tolerant) {
    value = TrimBlanks(value);
    if (value.find(',') != std::string_view::npos) lengthListed = true;
    uint32_t reading = tolerant;
    // A list of equal values reads as one of them.
    bool exact = true;
    bool first = true;
    uint32_t listed = 0;
    // "5, 5" passes through with listed at 5; "5, 6" clears exact at the second element, and the
    // fallback below then gives at least 6. An empty value fails at once.
    for (std::string_view rest = value; exact;) {
        const size_t comma = rest.find(',');
        const std::string_view element = TrimBlanks(rest.substr(0, comma));
        if (!IsExactLength(element)) {
            exact = false;
            break;
        }
        const uint32_t n = ReadUnsignedDecimal(element);
        if (!first && n != listed) exact = false;
        listed = n;
        first = false;
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    if (exact) {
        reading = listed;
    } else {
        // The longest that any peer could read: each list element on its
        // own, with the separators some skip.
        lengthUnreadable = true;
        reading = tolerant;
        for (std::string_view rest = value;;) {
            const size_t comma = rest.find(',');
            reading = std::max(reading, ReadDigitsOnly(TrimBlanks(rest.substr(0, comma))));
            if (comma == std::string_view::npos) break;
            rest = rest.substr(comma + 1);
        }
    }
    // Compared before length and contentLength change, so the first line is never measured against
    // the initial 0. Lines of 5 and then 7 set lengthsDiffer and leave 7.
    if (contentLength && reading != length) lengthsDiffer = true;
    length = contentLength ? std::max(length, reading) : reading;
    contentLength = true;
}
