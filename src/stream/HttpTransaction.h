// One request with its response, and the per-direction state that a head line
// or a chunked body keeps across chunk boundaries.
#pragma once

#include <cstdint>
#include <new>
#include <string>

#include "message/HttpRequestFieldManager.h"
#include "message/HttpResponseFieldManager.h"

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
    // The keyword of the head's last finished line (a method, HTTP_KW_VERSION,
    // a header, HTTP_KW_OTHER_HEADER), HTTP_KW_NONE before the first; it
    // outlives the line, so Reset leaves it.
    int32_t lastLineId = HTTP_KW_NONE;

    void Reset() {
        resumePoint = nullptr;
        pendingId = HTTP_KW_NONE;
        nameWithoutColon = false;
        heldCr = false;
        foldPending = false;
        skipBlanks = false;
        skipLine = false;
        savedText.clear();
    }
};

enum ChunkPhase : int32_t {
    CHUNK_AT_SIZE_LINE = 0,
    CHUNK_IN_SIZE_LINE = 1,
    CHUNK_IN_DATA = 2,
    CHUNK_AFTER_LAST = 3,
};

// The chunked-coding decoder of one body.
struct ChunkedBodyState {
    int32_t phase = CHUNK_AT_SIZE_LINE;
    std::string sizeLine;
    uint32_t consumed = 0;
    uint32_t chunkSize = 0;
    // The trailer section after the last chunk: its bytes and finished lines
    // so far, and whether the current line has more than CRs.
    uint32_t trailerBytes = 0;
    uint32_t trailerLines = 0;
    bool trailerLineText = false;

    void Reset() {
        phase = CHUNK_AT_SIZE_LINE;
        sizeLine.clear();
        consumed = 0;
        chunkSize = 0;
        trailerBytes = 0;
        trailerLines = 0;
        trailerLineText = false;
    }
};

struct CHttpTransaction {
    CHttpRequestFieldManager request;
    CHttpResponseFieldManager response;
    LineParseState requestLineState;
    LineParseState responseLineState;
    ChunkedBodyState requestChunkedState;
    ChunkedBodyState responseChunkedState;
    // Unique per table for its life: tells two transactions apart after one
    // was dropped and its memory reused.
    uint64_t serial = 0;
    // When the session saw the request head complete (100 ns since 1601), for
    // the records of the response that answers it; 0 before.
    uint64_t requestTime = 0;

    // An interim (1xx) response was read: the final one starts afresh.
    void ResetResponse();
};

inline void CHttpTransaction::ResetResponse() {
    // The store has no reset of its own; building it anew cannot fail.
    response.CHttpResponseFieldManager::~CHttpResponseFieldManager();
    new (&response) CHttpResponseFieldManager();
    responseLineState.Reset();
    responseLineState.lastLineId = HTTP_KW_NONE;
    responseChunkedState.Reset();
}
