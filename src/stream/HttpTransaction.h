// One request with its response, and the per-direction state that a head line
// or a chunked body keeps across chunk boundaries.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "message/HttpRequestFieldManager.h"
#include "message/HttpResponseFieldManager.h"
#include "stream/ChunkSizeReader.h"
#include "stream/Sha1Digest.h"
#include "stream/StreamDirection.h"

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

enum ChunkPhase : int32_t {
    CHUNK_AT_SIZE_LINE = 0,
    CHUNK_IN_SIZE_LINE = 1,
    CHUNK_IN_DATA = 2,
    CHUNK_AFTER_LAST = 3,
    // Past the last chunk, within a length that peers may read instead.
    CHUNK_RAW_TAIL = 4,
};

// The chunked-coding decoder of one body.
struct ChunkedBodyState {
    int32_t phase = CHUNK_AT_SIZE_LINE;
    ChunkSizeReader size;
    uint32_t consumed = 0;
    uint32_t chunkSize = 0;
    // Whether the current trailer line has more than CRs.
    bool trailerLineText = false;
    // Bytes of the coded body taken so far, framing and all.
    uint64_t raw = 0;

    void Reset() {
        phase = CHUNK_AT_SIZE_LINE;
        size.Reset();
        consumed = 0;
        chunkSize = 0;
        trailerLineText = false;
        raw = 0;
    }
};

// The SHA-1 of one message's body, when the host asks for it: each message
// has its own, so that bodies of the two directions never mix.
struct MessageDigest {
    // The host's wish, read once from the record held when the body's first
    // bytes arrive: a record built later for another message does not turn
    // it on or off.
    enum Wish : uint8_t { kUnknown, kWanted, kNotWanted };
    Wish wish = kUnknown;
    std::unique_ptr<Sha1Digest> context;  // while the body is digested
    bool lost = false;                    // bytes missed the digest for want of memory
    bool done = false;                    // value is the body's digest
    uint8_t value[Sha1Digest::kDigestSize] = {};

    void Reset() { *this = MessageDigest(); }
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
    // Beyond what the connection keeps: dropped once its request is read.
    bool unpaired = false;
    MessageDigest requestDigest;
    MessageDigest responseDigest;

    MessageDigest& Digest(StreamDirection direction) { return direction == 0 ? requestDigest : responseDigest; }
    const MessageDigest& Digest(StreamDirection direction) const {
        return direction == 0 ? requestDigest : responseDigest;
    }

    // An interim (1xx) response was read: the final one starts afresh.
    void ResetResponse();
    // A bad start line ended the request: the next line begins another.
    void ResetRequest();

    CHttpFieldManager& Message(StreamDirection direction) {
        return direction == 0 ? static_cast<CHttpFieldManager&>(request) : response;
    }
};

namespace transaction_detail {

// The stores have no reset of their own; building one anew cannot fail.
template <class Fields>
void Renew(Fields& fields, LineParseState& line, ChunkedBodyState& chunked, MessageDigest& digest) {
    fields.Fields::~Fields();
    new (&fields) Fields();
    line.Reset();
    line.lastLineId = HTTP_KW_NONE;
    chunked.Reset();
    digest.Reset();
}

}  // namespace transaction_detail

inline void CHttpTransaction::ResetResponse() {
    transaction_detail::Renew(response, responseLineState, responseChunkedState, responseDigest);
}

inline void CHttpTransaction::ResetRequest() {
    transaction_detail::Renew(request, requestLineState, requestChunkedState, requestDigest);
}
