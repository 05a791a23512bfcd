// SPDX-License-Identifier: MIT
// The body phase of one message: finds where its body ends (Content-Length,
// chunked coding, or the end of the connection), keeps it within the
// configured limit and feeds the digest of an executable body. Made for one
// phase run, over the message's own digest.
#pragma once

#include <cstdint>

#include "config/HttpHandlerConfig.h"
#include "message/BodyMemory.h"
#include "stream/ChunkCursor.h"
#include "stream/MessageDigest.h"
#include "stream/StreamEvents.h"
#include "stream/StreamStatus.h"

class CHttpFieldManager;

class BodyReader {
public:
    // Declared body sizes are trusted only this far ahead of the bytes that
    // have arrived; beyond it the buffer grows with the arrivals.
    static constexpr uint32_t kMaxBodyReserve = 1u << 20;
    // Longest chunk size line peers agree on; a longer one is read all the
    // same, and named.
    static constexpr uint32_t kMaxSizeLine = 64u << 10;

    // events may be null: it then hears nothing and wants no digest. A
    // Content-Length body is collected in memory's blocks when it is usable.
    BodyReader(const CHttpHandlerConfig& config, StreamEvents* events, MessageDigest& digest, const BodyMemory& memory)
        : config_(config), events_(events), digest_(digest), memory_(memory) {}

    // STREAM_COMPLETE when the body ended, STREAM_NEED_MORE when every byte
    // was taken, STREAM_NO_BODY for a 204 or 304 without framing,
    // STREAM_INVALID for a cursor of another kind or a response whose end
    // cannot be found, STREAM_ERROR when the digest failed.
    StreamStatus ReadRequestBody(ChunkCursor* cursor);
    StreamStatus ReadResponseBody(ChunkCursor* cursor);
    // limit bounds what is kept of the body, never what is read.
    StreamStatus ReadChunkedBody(ChunkCursor* cursor, uint32_t limit);

private:
    StreamStatus ReadContentLengthBody(ChunkCursor* cursor, uint32_t limit);
    // The chunked decoder: STREAM_COMPLETE when the body ended (the caller
    // finishes it) or STREAM_NEED_MORE. rawExtent, when not 0, is a length
    // peers may read instead: the body ends no earlier, and no decoded data
    // is kept.
    StreamStatus DecodeChunks(ChunkCursor* cursor, uint32_t limit, uint64_t rawExtent);
    // The one way body bytes are taken: stored as far as limit keeps them,
    // and for inspect also the body's kind decided and the digest fed, over
    // every byte. A store that cannot hold them names the message's loss
    // (CAUSE_NO_MEMORY) and keeps nothing more of it.
    void TakeBodyBytes(CHttpFieldManager& fields, const uint8_t* data, uint32_t count, bool inspect, uint32_t limit);
    // Room for an announced size ahead of its bytes, within what limit
    // keeps; without memory, the message's loss is named as above.
    void MakeBodyRoom(CHttpFieldManager& fields, uint32_t announced, uint32_t limit);
    // Room for the next count bytes of a Content-Length body, in the host's
    // memory, in the block the body ends in: its announced length within what
    // limit keeps, handed over whole as the body item. An announcement is
    // trusted only kMaxBodyReserve ahead of the bytes: a longer body starts in
    // a block that large and moves once, when it fills, into one of the whole
    // length. Where the host has no memory, room on the C heap as above.
    void MakeAnnouncedBodyRoom(CHttpFieldManager& fields, uint32_t announced, uint32_t limit, uint32_t count);
    // Decides once whether the body is an executable, when two bytes are
    // taken or the body is complete; when it is not, the host's digest wish
    // goes, and the owner hears so.
    void DropDigestWishUnlessExecutable(CHttpFieldManager& fields, bool complete);
    // The host's wish for this body's digest, asked once.
    bool DigestWanted();
    // Ends a complete body: its digest, when wanted. STREAM_COMPLETE, or
    // STREAM_ERROR when the digest failed.
    StreamStatus CompleteBody(CHttpFieldManager& fields);

    const CHttpHandlerConfig& config_;
    StreamEvents* events_;
    MessageDigest& digest_;
    const BodyMemory& memory_;
};
