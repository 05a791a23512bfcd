// SPDX-License-Identifier: MIT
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
#include "stream/BodyReader.h"
#include "stream/ChunkCursor.h"
#include "stream/HeadParsing.h"
#include "stream/HttpTransactionTable.h"
#include "stream/MessageDigest.h"
#include "stream/Sha1Digest.h"
#include "stream/StreamDirection.h"
#include "stream/StreamEvents.h"
#include "stream/StreamStatus.h"

class CHttpStreamProcessor {
public:
    // A bound or the HTTP/2 preface: ProcessChunk takes nothing more.
    void Stop(StreamCause cause);

    // The bounds of the head and body phases, as the tests name them.
    static constexpr uint32_t kMaxHeadBytes = ::kMaxHeadBytes;
    static constexpr uint32_t kMaxBodyReserve = BodyReader::kMaxBodyReserve;
    static constexpr uint32_t kMaxSizeLine = BodyReader::kMaxSizeLine;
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
    // The host's memory, in which Content-Length bodies are collected; without
    // it every body is collected on the C heap.
    void SetBodyMemory(const BodyMemory& memory) { bodyMemory_ = memory; }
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

    // The URL of t's request; empty for null.
    void BuildUrl(const CHttpTransaction* t, std::string& out) const;

private:
    // The tests' way in: what production never asks.
    friend struct StreamProcessorPeer;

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
    // The head phase: ReadHead, whose STREAM_LIMIT the HTTP/2 preface
    // causes; the body phase over the message's own digest.
    StreamStatus ParseHead(ChunkCursor* cursor);
    BodyReader Body(MessageDigest& digest) { return BodyReader(Config(), events_, digest, bodyMemory_); }

    // Before the transactions, whose bodies release their blocks through it.
    BodyMemory bodyMemory_;
    CHttpTransactionTable transactions_;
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
