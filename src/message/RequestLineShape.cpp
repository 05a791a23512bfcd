// SPDX-License-Identifier: MIT
#include "message/RequestLineShape.h"

#include <algorithm>
#include <cstring>

#include "message/CharClass.h"

namespace {

inline uint8_t At(std::string_view text, size_t i) { return static_cast<uint8_t>(text[i]); }

size_t SkipBlanks(std::string_view text, size_t i) {
    while (i < text.size() && IsBlank(At(text, i))) ++i;
    return i;
}

// The version that begins at i ("HTTP/" digit "." digit), in any letter case.
bool IsVersionAt(std::string_view text, size_t i) {
    return i + 8 <= text.size() && EqualsFolded(text.substr(i, 5), "http/") && IsDigit(At(text, i + 5)) &&
           text[i + 6] == '.' && IsDigit(At(text, i + 7));
}

// Empty lines before a start line, then the blanks some servers allow before it.
constexpr size_t kMaxLeadingBytes = 4096;
// A line that long and still no version is no request line a server takes.
constexpr size_t kMaxDetectedLine = 16u << 10;

}  // namespace

bool ReadRequestLineShape(std::string_view line, RequestLineShape* shape) {
    size_t i = SkipBlanks(line, 0);
    const size_t methodBegin = i;
    while (i < line.size() && IsToken(At(line, i))) ++i;
    if (i == methodBegin || i == line.size() || !IsBlank(At(line, i))) return false;
    shape->method = line.substr(methodBegin, i - methodBegin);
    i = SkipBlanks(line, i);
    if (i == line.size() || !IsTargetByte(At(line, i))) return false;
    // The last blank-led version on the line ends the target, as the
    // keyword path reads it.
    size_t end = line.size();
    while (end > i && (IsBlank(At(line, end - 1)) || line[end - 1] == '\r')) --end;
    for (size_t v = end; v-- > i;) {
        if (IsBlank(At(line, v)) && IsVersionAt(line, v + 1)) {
            size_t targetEnd = v;
            while (targetEnd > i && IsBlank(At(line, targetEnd - 1))) --targetEnd;
            shape->target = line.substr(i, targetEnd - i);
            shape->version = line.substr(v + 6, end - v - 6);
            shape->http09 = false;
            return true;
        }
    }
    // HTTP/0.9: a method and one target, nothing after it.
    const std::string_view target = line.substr(i, end - i);
    for (const char c : target) {
        if (IsBlank(static_cast<uint8_t>(c))) return false;
    }
    shape->target = target;
    shape->version = {};
    shape->http09 = true;
    return true;
}

RequestStartResult LooksLikeRequestStart(std::string_view bytes, bool (*known)(std::string_view token)) {
    size_t i = 0;
    while (i < bytes.size() && i < kMaxLeadingBytes && (bytes[i] == '\r' || bytes[i] == '\n')) ++i;
    while (i < bytes.size() && i < kMaxLeadingBytes && IsBlank(At(bytes, i))) ++i;
    if (i == bytes.size()) return i < kMaxLeadingBytes ? REQUEST_START_MORE : REQUEST_START_NO;
    const size_t methodBegin = i;
    while (i < bytes.size() && IsToken(At(bytes, i))) ++i;
    if (i == methodBegin) return REQUEST_START_NO;
    if (i == bytes.size()) return i - methodBegin < kMaxDetectedLine ? REQUEST_START_MORE : REQUEST_START_NO;
    if (!IsBlank(At(bytes, i))) return REQUEST_START_NO;
    const std::string_view method = bytes.substr(methodBegin, i - methodBegin);
    i = SkipBlanks(bytes, i);
    if (i == bytes.size()) return REQUEST_START_MORE;
    if (!IsTargetByte(At(bytes, i))) return REQUEST_START_NO;
    if (known(method)) return REQUEST_START_YES;
    const size_t lineBegin = methodBegin;
    const size_t scanEnd = std::min(bytes.size(), lineBegin + kMaxDetectedLine);
    const void* lf = std::memchr(bytes.data() + i, '\n', scanEnd - i);
    const size_t lineEnd = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - bytes.data()) : scanEnd;
    for (size_t v = i; v < lineEnd; ++v) {
        if (IsBlank(At(bytes, v)) && IsVersionAt(bytes.substr(0, lineEnd), v + 1)) return REQUEST_START_YES;
    }
    if (lf != nullptr) return REQUEST_START_NO;
    return scanEnd < lineBegin + kMaxDetectedLine ? REQUEST_START_MORE : REQUEST_START_NO;
}
