// The per-connection engine: turns the two byte streams of one TCP connection
// into transactions, working in place on the host's chunks, and reports each
// head and body phase to its owner through StreamEvents.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/HttpHandlerConfig.h"
#include "message/HttpFieldManager.h"
#include "message/StreamCause.h"
#include "stream/HttpTransactionTable.h"
#include "stream/Sha1Digest.h"
#include "stream/StreamDirection.h"
#include "stream/StreamEvents.h"
#include "stream/StreamStatus.h"

class KeywordMatcher;

// What a scan record tells of one message of a transaction, read in place;
// the views last while the transaction does.
struct MessageFacts {
    std::string_view method;     // of the request, without its space; empty when there is none
    std::string_view startLine;  // the request line or the status line
    std::string_view referer;
    std::string_view userAgent;
    std::string_view location;
    const CHttpFieldManager* fields;  // the message's own store, for its header lines
};

// The working record of one ProcessChunk call.
struct ChunkCursor {
    const uint8_t* data;
    uint32_t length;
    CHttpFieldManager* fieldManager;
    LineParseState* lineState;
    ChunkedBodyState* chunkedState;
};

class CHttpStreamProcessor {
public:
    // A bound or the HTTP/2 preface: ProcessChunk takes nothing more.
    void Stop(StreamCause cause);

    // Bytes of one message head (request or status line, header lines,
    // pending text) beyond which the head is refused with STREAM_LIMIT; far
    // above what real servers accept.
    static constexpr uint32_t kMaxHeadBytes = 1u << 20;
    // Declared body sizes are trusted only this far ahead of the bytes that
    // have arrived; beyond it the buffer grows with the arrivals.
    static constexpr uint32_t kMaxBodyReserve = 1u << 20;
    // Longest chunk size line peers agree on; a longer one is read all the
    // same, and named.
    static constexpr uint32_t kMaxSizeLine = 64u << 10;
    // Head bytes that the open transactions of one connection may hold
    // together: pipelined requests without answers cannot pile up more.
    static constexpr uint32_t kMaxHeldHeadBytes = 4u << 20;

    CHttpStreamProcessor();
    ~CHttpStreamProcessor();
    CHttpStreamProcessor(const CHttpStreamProcessor&) = delete;
    CHttpStreamProcessor& operator=(const CHttpStreamProcessor&) = delete;

    // The owner that hears of every phase; null hears nothing and wants no digest.
    void SetEvents(StreamEvents* events) { events_ = events; }
    void SetConfig(const CHttpHandlerConfig* config) { config_ = config; }
    void SetStreamKey(int32_t key) { streamKey_ = key; }

    // Every byte of the chunk is examined: when a message completes inside it,
    // the rest begins the next message of the direction. An owner that
    // answers STREAM_STOP, a failed phase or a pending message ends the call.
    StreamStatus ProcessChunk(const uint8_t* data, uint32_t length, int32_t streamKey, StreamDirection direction,
                              uint32_t scheme);
    // A 101 answered an upgrade, or a 2xx a CONNECT: the connection's bytes
    // are no longer HTTP and ProcessChunk takes none.
    bool LeftHttp() const { return leftHttp_; }
    // Why: a tunnel, an upgrade.
    StreamCause LeftHttpCause() const { return stopCause_; }
    // The bound whose STREAM_LIMIT stops the inspection.
    StreamCause StopCause() const { return stopCause_; }
    // A 2xx answered a CONNECT: the first bytes the client sends into the
    // tunnel decide whether it is HTTP, however TCP cut them. Until they do,
    // they are held (as far as detection reads, well bounded).
    bool TunnelPending() const { return tunnelPending_; }
    enum TunnelDecision { TUNNEL_HTTP, TUNNEL_UNDECIDED, TUNNEL_LEFT };
    // On TUNNEL_HTTP, held receives every byte held so far, this chunk's among
    // them: the start of the stream inside the tunnel.
    TunnelDecision EnterTunnel(const uint8_t* data, uint32_t length, StreamDirection direction, std::string* held);

    // Phases.
    StreamStatus ParseHead(ChunkCursor* cursor);
    StreamStatus ProcessRequestBody(ChunkCursor* cursor);
    StreamStatus ProcessResponseBody(ChunkCursor* cursor);
    // limit bounds what is kept of the body, never what is read.
    StreamStatus ProcessChunkedBody(ChunkCursor* cursor, uint32_t limit);

    // The method of t's request as sent, without a copy; empty for null.
    static std::string_view MethodName(const CHttpTransaction* t);
    // The URL of t's request; empty for null.
    void BuildUrl(const CHttpTransaction* t, std::string& out) const;
    static MessageFacts Facts(const CHttpTransaction& t, StreamDirection direction);
    void ClearTransactions() {
        transactions_.Clear();
        heldHeadBytes_ = 0;
    }

    // Digest of executable bodies, when the host asks for it.
    Sha1Result UpdateBodyDigest(const uint8_t* data, uint32_t count);
    Sha1Result ComputeBodyDigest(uint8_t digest[Sha1Digest::kDigestSize]);
    Sha1Result FinishBodyDigest();
    // The last digest finished on the connection.
    const uint8_t* Digest() const { return digest_; }
    // The digest of the body of t's message in the direction, else null: a
    // digest belongs to its message alone.
    static const uint8_t* DigestOf(const CHttpTransaction* t, StreamDirection direction) {
        return t != nullptr && t->Digest(direction).done ? t->Digest(direction).value : nullptr;
    }

    const CHttpTransactionTable& Transactions() const { return transactions_; }

private:
    const CHttpHandlerConfig& Config() const;
    // The owner's answer to a phase; without one, always STREAM_GO_ON.
    StreamAnswer ReportHead(StreamDirection direction, StreamStatus status, CHttpTransaction* transaction);
    StreamAnswer ReportBody(StreamDirection direction, StreamStatus status, CHttpTransaction* transaction);
    // One message of the direction from where the cursor stands: the head
    // phase while the head is open, then the body phase. next says that the
    // message completed and the call may go on with the bytes after it.
    StreamStatus ProcessMessage(CHttpTransaction& transaction, int32_t streamKey, StreamDirection direction,
                                ChunkCursor* cursor, bool* next);
    // A transaction whose request and response are both complete, or whose
    // response completed with no request begun, has nothing left to pair.
    void DropIfDone(CHttpTransaction& transaction, int32_t streamKey);
    void LeaveHttp(StreamCause cause);
    StreamStatus ProcessContentLengthBody(ChunkCursor* cursor, uint32_t limit);
    // Decides once whether the body is an executable, when two bytes are
    // stored or the body is complete, and clears the host's digest wish in
    // the record when it is not.
    void DropDigestWishUnlessExecutable(CHttpFieldManager& fields, bool complete);
    // The one way body bytes are taken: stored as far as limit keeps them,
    // and for inspect also the body's kind decided and the digest fed, over
    // every byte. A store that cannot hold them names the message's loss
    // (CAUSE_NO_MEMORY) and keeps nothing more of it.
    void TakeBodyBytes(CHttpFieldManager& fields, const uint8_t* data, uint32_t count, bool inspect, uint32_t limit);
    // The chunked decoder: STREAM_COMPLETE when the body ended (the caller
    // finishes it) or STREAM_NEED_MORE. rawExtent, when not 0,
    // is a length peers may read instead: the body ends no earlier, and no
    // decoded data is kept.
    StreamStatus DecodeChunks(ChunkCursor* cursor, uint32_t limit, uint64_t rawExtent);
    // Room for an announced size ahead of its bytes, within what limit
    // keeps; without memory, the message's loss is named as above.
    void MakeBodyRoom(CHttpFieldManager& fields, uint32_t announced, uint32_t limit);

    CHttpTransactionTable transactions_;
    // The digest of the message whose body the phase is on; its context is
    // made when the body is digested and dropped when the digest is done, so
    // that an idle connection does not carry it. A phase run outside a
    // message (tests) uses the loose one.
    MessageDigest* bodyDigest_ = nullptr;
    MessageDigest looseDigest_;
    MessageDigest& BodyDigest() { return bodyDigest_ != nullptr ? *bodyDigest_ : looseDigest_; }
    Sha1Digest* DigestContext();
    // The host's wish for the digest of the current body, read once.
    bool DigestWanted();
    uint8_t digest_[Sha1Digest::kDigestSize];
    // Head bytes of the open transactions, against kMaxHeldHeadBytes.
    uint64_t heldHeadBytes_ = 0;
    int32_t streamKey_ = 0;
    uint32_t scheme_ = 0;
    bool leftHttp_ = false;
    bool tunnelPending_ = false;
    std::string tunnelStart_;
    bool stopped_ = false;
    StreamCause stopCause_ = CAUSE_NONE;
    StreamEvents* events_ = nullptr;
    const CHttpHandlerConfig* config_ = nullptr;
};
