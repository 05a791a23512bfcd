// SPDX-License-Identifier: MIT
// One relayed connection: a client, its connection to the upstream, and the
// module's session between them. Reads each side when what it sent before
// is written, hands every chunk to QuorScanData and acts on the result:
// forwards, holds, answers in the server's place or closes.
#pragma once

#include <quorhttp/quorhttp.h>

#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "AccessTrail.h"
#include "HostContext.h"
#include "ProxyProtocol.h"
#include "Relay.h"
#include "RelayStats.h"
#include "Report.h"
#include "ScanHandler.h"
#include "TraceReader.h"

namespace quorhost {

struct RelayWorker;

class RelayConnection : public std::enable_shared_from_this<RelayConnection> {
public:
    // Bytes of the client's start shown to QuorIsSupport: the module decides
    // within its bounds on empty lines and a request line, well inside this.
    static constexpr size_t kMaxProbeBytes = 32 * 1024;
    // What the module may write into a connection within one call.
    static constexpr size_t kMaxOutputBytes = 4u << 20;
    static constexpr size_t kMaxQueuedRequests = 64;
    // After the relay's last byte to a client it reads on this long, so that
    // bytes the client still sends do not turn the close into a reset that
    // could destroy the answer in flight.
    static constexpr std::chrono::milliseconds kLinger{1000};

    static constexpr std::string_view kBadGateway =
        "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 21\r\nConnection: close\r\n\r\n"
        "upstream unavailable\n";
    static constexpr std::string_view kGatewayTimeout =
        "HTTP/1.1 504 Gateway Timeout\r\nContent-Type: text/plain\r\nContent-Length: 24\r\nConnection: close\r\n\r\n"
        "upstream did not answer\n";
    // --fail-closed, when the module stops inspecting: a cause in the request
    // stream is the client's to hear of, one in the response stream the server's fault.
    static constexpr std::string_view kRequestRefused =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 16\r\nConnection: close\r\n\r\n"
        "request refused\n";
    static constexpr std::string_view kResponseRefused =
        "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 17\r\nConnection: close\r\n\r\n"
        "response refused\n";

    RelayConnection(RelayWorker& worker, asio::ip::tcp::socket client, uint64_t id);
    void Start();
    // The relay stops: close at the next rest between messages, or at once when there.
    void OnDrain();
    void Abort(const std::string& how);

    uint64_t OnOpenContext(const ConnectionInfo* info);
    void OnCloseContext();
    int32_t OnScan(ScanRequest* request);
    void OnModuleCause(const ModuleCause& cause);
    static int32_t OutputTrampoline(void* outputContext, uint32_t direction, const uint8_t* data, uint32_t length,
                                    uint32_t more, uint32_t kind);

private:
    enum class State { kUndecided, kHttp, kOther, kStopped };
    enum class Close { kOrderly, kAbortClient, kAbortServer, kAbortBoth };

    // One direction: bytes read from `from`, written to `to`.
    struct Side {
        asio::ip::tcp::socket* from = nullptr;
        asio::ip::tcp::socket* to = nullptr;
        std::string pending;  // read, not yet written; while any is left, `from` is not read
        size_t pendingStart = 0;
        std::string held;  // waiting for a verdict (and, undecided, the client's first bytes)
        bool reading = false;
        bool writing = false;
        bool eof = false;
        bool shut = false;    // `to` was shut down for sending
        bool inBody = false;  // a head of this direction passed and its body is under way
        uint64_t bytes = 0;
    };

    // The module reads byte 12 of what the output context points to (the HTTPS mark).
    struct OutputContext {
        uint8_t marks[16];
        RelayConnection* connection;
    };

    const RelayOptions& options() const;
    RelayStats& stats();
    bool ShowEvents() const { return options().showEvents; }

    // The rest of Start once the client's addresses are known; data and
    // length: the client's first bytes, read with its PROXY header.
    void Begin(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& remote, const uint8_t* data,
               size_t length);
    void ReadProxyHeader();
    void OnProxyReadable(const asio::error_code& error);
    void RefuseProxy(const std::string& why);
    // Connects to the next upstream this connection has not tried; false when none is left.
    bool ConnectUpstream();
    void OnConnected(const asio::error_code& error);
    // Whether index's source may be read now: nothing of it waits to be
    // written and no read is under way.
    bool CanRead(size_t index) const;
    void WantRead(size_t index);
    void OnReadable(size_t index, const asio::error_code& error);
    void WantWrite(size_t index);
    void OnWritable(size_t index, const asio::error_code& error);
    bool Writable(size_t index) const { return index == 1 || connected_; }

    void Process(size_t index, const uint8_t* data, size_t length);
    void Decide(int32_t answer, const char* why);
    void Feed(size_t index, const uint8_t* data, size_t length);
    void Act(size_t index, int32_t result, const uint8_t* data, size_t length);
    void Handled();
    void Hold(size_t index, const uint8_t* data, size_t length);
    void Forward(size_t index, const uint8_t* data, size_t length);
    void Forward(size_t index, std::string_view bytes) {
        Forward(index, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    void ForwardHeld(size_t index);
    void AfterFlush(size_t index);
    // result 9 carries the cause the module named, if any.
    void StopInspection(int32_t result, const std::string& why, const std::optional<std::string>& cause = std::nullopt);
    // "stopped: upgrade" for a result 9 whose cause the module named.
    Result NamedResult(int32_t result) const;
    std::optional<std::string> StopCause() const {
        return stopCause_ ? std::optional<std::string>(stopCause_->cause) : std::nullopt;
    }
    void Stopped(size_t index, const uint8_t* data, size_t length);
    // --fail-closed: nothing more of the chunk goes on; the client hears a 400
    // or a 502 where no response has begun, else the connection is reset.
    // what is the relay's reason ("failed", "hold limit"); cause the module's.
    void FailClosed(size_t index, int32_t result, const std::string& what,
                    const std::optional<ModuleCause>& cause = std::nullopt);
    int32_t Probe(const std::string& bytes);

    void OnEof(size_t index);
    void OnError(size_t index, const asio::error_code& error, bool writing);
    // Answers in the server's place when it failed before any byte of a response: 502 or 504.
    void BadGateway(const std::string& why, std::string_view answer = kBadGateway);
    // No upstream took the connection: a 504 when the last did not answer in time, else a 502.
    void UpstreamUnreachable();
    // Answers the client in the server's place and closes both sides.
    void AnswerAndClose(std::string_view answer, const std::string& how);
    // Response bytes held for a verdict are an answer already: they go out.
    bool AnswerOwed() const {
        return !responseStarted_ && sides_[1].held.empty() && sides_[0].bytes > 0 && state_ != State::kOther;
    }
    void CloseAfterFlush(const std::string& how);
    void TryCloseFlushed();
    void Finish(const std::string& how, Close close);
    bool AtRest() const;
    void DrainIfAtRest();
    void FreeContext();

    void ArmTimer();
    void OnTimer(const asio::error_code& error);
    void HeadStarted();
    void Note(const std::string& text);

    RelayWorker& worker_;
    uint64_t id_;
    asio::ip::tcp::socket client_;
    asio::ip::tcp::socket upstream_;
    asio::steady_timer timer_;
    asio::steady_timer connectTimer_;
    std::chrono::steady_clock::time_point armedFor_ = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point lastActivity_ = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> headSince_;
    std::optional<std::chrono::steady_clock::time_point> lingerUntil_;
    FlowRef flow_;
    EventPlace Place() const;
    std::string localAddressText_;
    std::string remoteAddressText_;
    ConnectionInfo info_{};
    OutputContext output_{};
    std::array<Side, 2> sides_;
    State state_ = State::kUndecided;
    void* context_ = nullptr;
    HostContext hostContext_;
    bool connected_ = false;
    bool upstreamDown_ = false;
    bool upstreamTimedOut_ = false;
    // The client as the upstream's PROXY header names it: from the client's
    // own PROXY header, else the socket's addresses.
    asio::ip::tcp::endpoint clientSource_;
    asio::ip::tcp::endpoint clientDestination_;
    // --accept-proxy: reading the header, nothing else yet.
    std::optional<ProxyHeaderReader> proxyHeader_;
    uint64_t upstreamsTried_ = 0;  // bit i: upstream i of the pool
    size_t upstreamIndex_ = 0;
    uint64_t connectAttempts_ = 0;
    bool connectTimedOut_ = false;
    bool responseStarted_ = false;
    bool untilClose_ = false;  // the last response head passed has a body that runs to the close
    bool closing_ = false;     // writing what is left, then closing
    bool closed_ = false;
    std::string closeHow_;
    ScanHandler scans_{kMaxQueuedRequests};
    // What the module named when it stopped inspecting, or when QuorIsSupport answered 9.
    std::optional<ModuleCause> stopCause_;
    // The first cause named in the current QuorScanData call that --fail-closed refuses.
    std::optional<ModuleCause> refuseCause_;
    std::optional<std::string> notHttpCause_;
    std::optional<uint64_t> lastTx_;       // of the last scan
    std::unique_ptr<AccessTrail> access_;  // with --access-log
};

}  // namespace quorhost
