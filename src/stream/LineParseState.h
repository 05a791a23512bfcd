// SPDX-License-Identifier: MIT
// A head line cut by the end of a chunk: what the next chunk goes on with.
#pragma once

#include <cstdint>
#include <string>

#include "message/HttpKeywordTable.h"

struct KeywordNode;

// A head line cut by the end of a chunk.
struct LineParseState {
    const KeywordNode* resumePoint = nullptr;  // inside a cut keyword, or null
    int32_t pendingId = HTTP_KW_NONE;          // NONE, PARTIAL, OTHER_HEADER or a listed field
    std::string savedText;                     // name of a pending unlisted header (so far)
    bool nameWithoutColon = false;             // savedText is only the beginning of a name
    // The pending value's last piece ended in a CR, not yet handed on: it is
    // the line end's when the next chunk starts with LF, else a value byte.
    bool heldCr = false;
    // The pending header line reached its LF at the chunk's end: the next
    // byte tells whether a folded line continues it.
    bool foldPending = false;
    // Inside the blanks that begin a folded line, which count as one.
    bool skipBlanks = false;
    // Inside a blank-led line after the start line, consumed unread.
    bool skipLine = false;
    // The pending line is a start line read by its shape; its text so far
    // is savedText.
    bool startLine = false;
    // The keyword of the head's last finished line (a method, HTTP_KW_VERSION,
    // a header, HTTP_KW_OTHER_HEADER, kShapedStartLine), HTTP_KW_NONE before
    // the first; it outlives the line, so Reset leaves it.
    int32_t lastLineId = HTTP_KW_NONE;
    // A request line read by its shape rather than by a method keyword.
    static constexpr int32_t kShapedStartLine = -2;
    // Where the chunk that the head phase works on begins and ends, and how
    // many head bytes went before it: a byte's place in the head, which
    // decides what the head bound keeps, whatever the cuts. Valid during the
    // phase only.
    const uint8_t* chunkBegin = nullptr;
    const uint8_t* chunkEnd = nullptr;
    uint32_t headBase = 0;

    void Reset() {
        resumePoint = nullptr;
        pendingId = HTTP_KW_NONE;
        nameWithoutColon = false;
        heldCr = false;
        foldPending = false;
        skipBlanks = false;
        skipLine = false;
        startLine = false;
        savedText.clear();
    }
};
