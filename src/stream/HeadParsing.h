// SPDX-License-Identifier: MIT
// The line helpers of the head phase, also used by the chunked decoder for
// its size and trailer lines: where a line ends, which keyword begins it, and
// how a line cut by the end of a chunk goes on in the next one.
#pragma once

#include <cstdint>
#include <cstring>

#include "stream/ChunkCursor.h"
#include "stream/HttpTransaction.h"
#include "stream/StreamStatus.h"

class CHttpFieldManager;
class KeywordMatcher;

// Bytes of one message head (request or status line, header lines, pending
// text) that the store keeps; past them a head is read for its framing only.
constexpr uint32_t kMaxHeadBytes = 1u << 20;

// The head phase: reads head lines from the cursor into its field manager
// and leaves the cursor behind what it took. STREAM_COMPLETE at the empty
// line that ends the head (or after an HTTP/0.9 request line),
// STREAM_NEED_MORE when every byte was taken, STREAM_BAD_LINE for a start
// line that is none (the cursor behind it), STREAM_LIMIT for the HTTP/2
// preface, STREAM_ERROR when the store refused a line, STREAM_INVALID for a
// cursor without its parts. The record keeps maxHeaderLines of the lines.
StreamStatus ReadHead(ChunkCursor* cursor, uint32_t maxHeaderLines);

enum LineKeywordResult : int32_t {
    LINE_KEYWORD_INVALID = -1,  // null pointer, zero count or null output
    LINE_KEYWORD_NONE = 0,      // no keyword begins here
    LINE_KEYWORD_MATCHED = 1,   // id and matched are set
    LINE_KEYWORD_CUT = 3,       // the bytes ended inside a keyword; the line state resumes it
};
// Matches the keyword at the first byte, resuming a keyword cut in the last chunk.
LineKeywordResult MatchLineKeyword(const KeywordMatcher& matcher, const uint8_t* data, uint32_t count,
                                   LineParseState& state, int32_t* id, uint32_t* matched);

enum LineEndResult : int32_t {
    LINE_END_FOUND = 0,    // lineEnd is at the first LF; lineLength leaves out a CR before it
    LINE_END_NONE = 1,     // no LF among the bytes
    LINE_END_EMPTY = 2,    // count 0
    LINE_END_INVALID = 7,  // a null pointer
};
// Inline: it runs once per head line.
inline LineEndResult FindLineEnd(const uint8_t* data, uint32_t count, const uint8_t** lineEnd, uint32_t* lineLength) {
    if (data == nullptr || lineEnd == nullptr || lineLength == nullptr) return LINE_END_INVALID;
    if (count == 0) return LINE_END_EMPTY;
    const auto* lf = static_cast<const uint8_t*>(std::memchr(data, '\n', count));
    if (lf == nullptr) return LINE_END_NONE;
    auto length = static_cast<uint32_t>(lf - data);
    if (length > 0 && lf[-1] == '\r') --length;
    *lineEnd = lf;
    *lineLength = length;
    return LINE_END_FOUND;
}

// Goes on with the line a chunk left pending: STREAM_COMPLETE (finished, the
// position behind it), STREAM_NEED_MORE (every byte taken), STREAM_BAD_LINE,
// STREAM_ERROR (the field manager refused the line) or STREAM_INVALID (null).
StreamStatus ContinuePendingLine(const uint8_t** position, uint32_t count, CHttpFieldManager* fieldManager,
                                 LineParseState* state);
