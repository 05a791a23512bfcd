/*
 * Relays TCP connections from one listening address to one upstream and lets a loaded module
 * inspect those that carry HTTP. The main thread accepts, handles signals and prints; each
 * connection belongs to one worker, whose single thread runs its handlers and module calls. Bytes
 * go from OnReadable through Process to Feed, Act carries out the module's result, and Forward
 * writes or queues them. Callbacks made inside a module call find their connection through
 * t_worker. A shutdown signal drains the workers; then Finish prints the totals and sets the exit
 * code.
 */
#include "Relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <atomic>
#include <csignal>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "HostEngine.h"
#include "HostRecords.h"
#include "Replay.h"
#include "ScanHandler.h"
#include "TraceReader.h"

namespace quorhost {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// One read per readiness, into the worker's buffer: an idle connection owns no buffer.
constexpr size_t kReadChunk = 64 * 1024;
// Bytes of the client's start shown to QuorIsSupport: the module decides
// within its bounds on empty lines and a request line, well inside this.
constexpr size_t kMaxProbeBytes = 32 * 1024;
// What the module may write into a connection within one call.
constexpr size_t kMaxOutputBytes = 4u << 20;
constexpr size_t kMaxQueuedRequests = 64;
// After the relay's last byte to a client it reads on this long, so that
// bytes the client still sends do not turn the close into a reset that
// could destroy the answer in flight.
constexpr std::chrono::milliseconds kLinger{1000};
constexpr std::chrono::milliseconds kAcceptRetry{100};
constexpr int kListenBacklog = 4096;

// Content-Length has to match the body: "upstream unavailable" and its LF are 21 bytes. BadGateway
// reads the status digits at offset 9, so an answer given to it must begin "HTTP/1.1 " and the
// code.
constexpr std::string_view kBadGateway =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 21\r\nConnection: close\r\n\r\n"
    "upstream unavailable\n";
constexpr std::string_view kGatewayTimeout =
    "HTTP/1.1 504 Gateway Timeout\r\nContent-Type: text/plain\r\nContent-Length: 24\r\nConnection: close\r\n\r\n"
    "upstream did not answer\n";
// --fail-closed, when the module stops inspecting: a cause in the request
// stream is the client's to hear of, one in the response stream the server's fault.
constexpr std::string_view kRequestRefused =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 16\r\nConnection: close\r\n\r\n"
    "request refused\n";
constexpr std::string_view kResponseRefused =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 17\r\nConnection: close\r\n\r\n"
    "response refused\n";

// Counters of one worker: written by its thread only, read by the summary.
struct alignas(64) WorkerStats {
    // The alignment keeps the counters of two workers off one cache line, so that one thread's
    // writes do not slow the other's.
    std::atomic<uint64_t> connections{0};
    std::atomic<uint64_t> http{0};
    std::atomic<uint64_t> other{0};
    std::atomic<uint64_t> transactions{0};
    std::atomic<uint64_t> scanDataCalls{0};
    // Code -3 goes to slot 0, 9 to slot 12 and 20 to slot 23, the last. Feed clamps a code outside
    // that range into the nearer end slot, and PrintSummary takes the 3 off again.
    std::array<std::atomic<uint64_t>, 24> results{};  // by result code + 3
    std::atomic<uint64_t> blocked{0};
    std::atomic<uint64_t> handled{0};
    std::atomic<uint64_t> moduleResets{0};
    std::atomic<uint64_t> relayResets{0};
    std::atomic<uint64_t> stopped{0};
    std::atomic<uint64_t> failed{0};
    std::atomic<uint64_t> holdOverflows{0};
    std::atomic<uint64_t> stopsClosed{0};     // result 9 closed by --fail-closed
    std::atomic<uint64_t> notHttpRefused{0};  // by --require-http
    std::atomic<uint64_t> upstreamFailures{0};
    std::atomic<uint64_t> badGateways{0};
    std::atomic<uint64_t> idleTimeouts{0};
    std::atomic<uint64_t> headTimeouts{0};
    std::atomic<uint64_t> aborted{0};  // ended by a reset or an error of either side
    std::atomic<uint64_t> bytesToServer{0};
    std::atomic<uint64_t> bytesToClient{0};
    std::atomic<uint64_t> bytesToModule{0};
    std::atomic<uint64_t> outputBytes{0};
    std::atomic<uint64_t> contextsOpened{0};
    std::atomic<uint64_t> contextsClosed{0};
    // The worker's host account as of its last connection's end, for the live summary.
    std::atomic<uint64_t> blocksAllocated{0};
    std::atomic<uint64_t> blocksFreed{0};
    std::atomic<uint64_t> blocksLeft{0};
    std::atomic<uint64_t> bytesLeft{0};
    std::atomic<uint64_t> peakBlocks{0};
    std::atomic<uint64_t> violations{0};
};

// Only the worker's thread writes its counters, so a plain store is enough.
void Add(std::atomic<uint64_t>& counter, uint64_t count = 1) {
    // A load and a store are cheaper than fetch_add, but two threads adding to one counter this
    // way would lose counts. Counters with several writers, such as notifiedErrors_, use
    // fetch_add.
    counter.store(counter.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
}

uint64_t Load(const std::atomic<uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

std::string EndpointText(const tcp::endpoint& endpoint) {
    const asio::ip::address address = endpoint.address();
    if (address.is_v6() && !address.to_v6().is_v4_mapped())
        return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
    const std::string text = address.is_v6()
                                 ? asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string()
                                 : address.to_string();
    return text + ":" + std::to_string(endpoint.port());
}

// The stops that --fail-closed lets through: the connection leaves HTTP as
// its peers agreed, or the host asked for the stop itself. Any other cause,
// or none named, is a stream the module could not follow.
bool StopPassesFailClosed(const std::optional<std::string>& cause) {
    return cause && (*cause == "tunnel" || *cause == "upgrade" || *cause == "verdict");
}

// True when the kernel no longer holds the connection: the module's reset destroyed it.
bool SocketDestroyed(tcp::socket& socket) {
    // The relay's descriptor is still open even when the connection behind it was killed, so the
    // state has to be asked of the kernel. A getsockopt that fails counts as destroyed.
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return true;
    return info.tcpi_state == TCP_CLOSE;
}

class Server;
class Connection;

// What happens inside one QuorScanData call, shown once its result is known.
struct CallEvent {
    // Names the member that is filled: scan for kScan, output for kOutput. Both kinds share one
    // list, so they are shown in the order in which they happened.
    enum Kind { kScan, kOutput } kind;
    ScanEvent scan;
    OutputEvent output;
};

// One thread with its own io_context and the connections that live on it. While the thread runs,
// nothing here but the counters and the two locked maps is read from outside; other threads reach
// a worker by posting to io.
struct Worker {
    Worker(Server& owner, size_t number);

    Server& server;
    size_t number;
    asio::io_context io{1};
    // Keeps io.run() from returning while the worker has no connection. Drain or Forget releases
    // it once draining has begun and the last connection is gone, and that is how the thread ends.
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    asio::steady_timer drainTimer;
    std::thread thread;
    // The one read buffer for all connections of the worker. Its bytes hold only until the handler
    // returns, so what has to wait is copied into a side's held or pending.
    std::vector<uint8_t> scratch;
    // The worker's own reference to each connection, beside those its handlers hold. The raw
    // pointer is the key, so Forget can find the entry from the connection itself.
    std::unordered_map<Connection*, std::shared_ptr<Connection>> connections;
    std::shared_ptr<const Policy> policy;
    bool draining = false;

    // State of the one QuorScanData, QuorIsSupport, QuorCreateCtx or QuorFreeContext call under way.
    Connection* calling = nullptr;
    Connection* probing = nullptr;
    Connection* creating = nullptr;
    Connection* freeing = nullptr;
    // What the module wrote during the call: 0 is meant for the server, 1 for the client. Feed
    // empties both before each call, and only Handled sends them.
    std::array<std::string, 2> output;
    std::vector<CallEvent> events;

    WorkerStats stats;
    // What the module named: results 9 and anomalies by their causes.
    // Written by the worker's thread, read by the summary; rare, so a lock.
    mutable std::mutex causesLock;
    std::map<std::string, uint64_t> stopCauses;
    std::map<std::string, uint64_t> anomalies;
    // The module's calls on this thread count here (HostEngine::Binding).
    HostAccount account;

    void Count(std::map<std::string, uint64_t>& byCause, const std::string& cause) {
        const std::lock_guard<std::mutex> lock(causesLock);
        ++byCause[cause];
    }

    void Adopt(tcp::socket socket, uint64_t id);
    void SnapshotAccount();
    void Forget(Connection* connection);
    void Drain();
};

// Set for the life of a worker's thread and null on the main thread, so callbacks made during
// QuorInit or QuorExit find no connection.
thread_local Worker* t_worker = nullptr;

// Owns the listener, the signals and the workers, and takes the module's callbacks. The callbacks
// arrive on whichever worker's thread is inside a module call and are passed to that worker's
// current connection; the private part runs on the main thread.
class Server : public HostEvents {
public:
    Server(const RelayOptions& options, ModuleLibrary& module, const Policy& policy, Report& report, std::FILE* out);
    int Run();

    uint64_t OnOpenContext(const ConnectionInfo* info) override;
    void OnCloseContext(uint64_t context) override;
    int32_t OnScan(uint64_t context, ScanRequest* request) override;
    void OnNotifyError(int32_t code) override;
    // The relay shows no trace: it reads only the module's causes.
    void OnTrace(const std::string&) override {}
    void OnModuleCause(const ModuleCause& cause) override;

    const RelayOptions& options;
    ModuleLibrary& module;
    std::unique_ptr<HostEngine> engine;
    std::unique_ptr<HostRecords> records;
    std::unique_ptr<TraceReader> tracer;
    // Set by Listen before any worker's thread exists and constant from then on, so the workers
    // read it without a lock.
    tcp::endpoint upstream;
    std::string upstreamText;
    // Raised by the main thread on accept and lowered by a worker in Forget. It includes
    // connections that were posted to a worker but not yet adopted.
    std::atomic<uint32_t> active{0};
    std::atomic<uint32_t> peakActive{0};

    int64_t NowUs() const {
        // Taken from the steady clock, so that setting the wall clock cannot put events out of
        // order.
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
    }
    // An event of the relay as a whole, not of one connection.
    EventPlace Here() const { return EventPlace{NowUs(), 0, nullptr}; }
    // Events of one connection leave together, not interleaved with another thread's.
    std::unique_lock<std::mutex> LockReport() { return std::unique_lock<std::mutex>(reportLock_); }
    Report& report() { return report_; }

private:
    bool Listen(std::string* error);
    void Accept();
    void OnSignal(int signal);
    void Reload();
    void PrintStart();
    // The host memory and violations of every account: exact once the
    // workers have stopped, else as of each worker's last connection end.
    struct HostTotals {
        MemoryStats memory;
        uint64_t violationCount = 0;
        std::vector<std::string> violations;
    };
    HostTotals Totals(bool stopped) const;
    void PrintSummary(const char* when, bool stopped = false);
    int Finish();

    // Run copies it into the policy the workers share. A reload replaces that copy and leaves this
    // object as it was.
    const Policy& initialPolicy_;
    Report& report_;
    std::FILE* out_;
    std::mutex reportLock_;
    Clock::time_point start_ = Clock::now();
    asio::io_context io_{1};
    tcp::acceptor acceptor_{io_};
    asio::signal_set signals_{io_};
    asio::steady_timer acceptRetry_{io_};
    std::vector<std::unique_ptr<Worker>> workers_;
    // This and the three counts below are plain integers because only the main thread touches
    // them; the summary is printed there too.
    size_t nextWorker_ = 0;
    uint64_t nextId_ = 0;
    uint64_t accepted_ = 0;
    uint64_t refused_ = 0;
    std::atomic<uint64_t> notifiedErrors_{0};
    std::atomic<uint64_t> unknownContexts_{0};
    bool draining_ = false;
};

// A client's socket, its upstream socket and what the module knows of the pair. It begins in
// Worker::Adopt, ends in Finish, and runs on its worker's thread throughout. Pending handlers hold
// shared pointers and may still run after Finish, which is why they test closed_ first.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Worker& worker, tcp::socket client, uint64_t id);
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
    // Begins as kUndecided. Decide moves it to kHttp or kOther; StopInspection and AnswerAndClose
    // move it to kStopped. Only kHttp feeds the module, and no state leads back to an earlier one.
    enum class State { kUndecided, kHttp, kOther, kStopped };
    // What Finish does to the sockets: kOrderly is a plain close, the others reset the named side
    // or both.
    enum class Close { kOrderly, kAbortClient, kAbortServer, kAbortBoth };

    // One direction: bytes read from `from`, written to `to`.
    struct Side {
        tcp::socket* from = nullptr;
        tcp::socket* to = nullptr;
        std::string pending;  // read, not yet written; while any is left, `from` is not read
        // Where the unwritten part of pending begins. Moving it spares copying the rest to the
        // front after each partial write; when it equals pending.size(), nothing is queued.
        size_t pendingStart = 0;
        std::string held;  // waiting for a verdict (and, undecided, the client's first bytes)
        // This and writing mark a wait under way, so that each direction has at most one of each
        // kind.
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
        Connection* connection;
    };

    const RelayOptions& options() const { return worker_.server.options; }
    WorkerStats& stats() { return worker_.stats; }
    bool ShowEvents() const { return options().showEvents; }

    void OnConnected(const asio::error_code& error);
    void WantRead(size_t index);
    void OnReadable(size_t index, const asio::error_code& error);
    void WantWrite(size_t index);
    void OnWritable(size_t index, const asio::error_code& error);
    // Direction 1 ends at the client, whose socket is open from the start. Direction 0 has to wait
    // for the upstream; until then its bytes gather in pending.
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
    int32_t Probe(const std::string& bytes);

    void OnEof(size_t index);
    void OnError(size_t index, const asio::error_code& error, bool writing);
    // Answers in the server's place when it failed before any byte of a response: 502 or 504.
    void BadGateway(const std::string& why, std::string_view answer = kBadGateway);
    // Answers the client in the server's place and closes both sides.
    void AnswerAndClose(std::string_view answer, const std::string& how);
    // Response bytes held for a verdict are an answer already: they go out.
    bool AnswerOwed() const {
        // An answer can stand in for the server's only while no response byte has gone out and the
        // client has sent something to be answered. A kOther client is owed none, since it would
        // not understand HTTP.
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

    Worker& worker_;
    uint64_t id_;
    tcp::socket client_;
    tcp::socket upstream_;
    asio::steady_timer timer_;
    // The time the running timer is set for. HeadStarted compares its own deadline with it, to
    // re-arm only when that comes sooner.
    Clock::time_point armedFor_ = Clock::time_point::max();
    Clock::time_point lastActivity_ = Clock::now();
    // When the client's unfinished head began; empty while none is waited for.
    std::optional<Clock::time_point> headSince_;
    std::optional<Clock::time_point> lingerUntil_;
    FlowRef flow_;
    // Points at flow_, so the result must not outlive the connection.
    EventPlace Place() const { return EventPlace{worker_.server.NowUs(), 0, &flow_}; }
    // info_ keeps c_str() pointers into these two strings, so they must not change or go away
    // while the module may read it.
    std::string localAddressText_;
    std::string remoteAddressText_;
    ConnectionInfo info_{};
    OutputContext output_{};
    std::array<Side, 2> sides_;
    State state_ = State::kUndecided;
    // The module's half of the context. contextOpen_ is the host's half, set by OnOpenContext and
    // cleared by OnCloseContext; FreeContext checks that both have ended.
    void* context_ = nullptr;
    bool contextOpen_ = false;
    bool connected_ = false;
    bool upstreamDown_ = false;
    // Set by the first bytes forwarded to the client, the relay's own answers included, so a
    // second answer can never follow.
    bool responseStarted_ = false;
    bool closing_ = false;  // writing what is left, then closing
    bool closed_ = false;
    std::string closeHow_;
    ScanHandler scans_{kMaxQueuedRequests};
    // What the module named when it stopped inspecting, or when QuorIsSupport answered 9.
    std::optional<ModuleCause> stopCause_;
    std::optional<std::string> notHttpCause_;
};

// ---- Worker ------------------------------------------------------------------------

Worker::Worker(Server& owner, size_t index)
    : server(owner), number(index), guard(asio::make_work_guard(io)), drainTimer(io), scratch(kReadChunk) {}

void Worker::Adopt(tcp::socket socket, uint64_t id) {
    auto connection = std::make_shared<Connection>(*this, std::move(socket), id);
    Connection* raw = connection.get();
    // The entry is made before Start, since shared_from_this needs an owner and Forget has to find
    // the connection when it ends. raw was taken above because this line moves the pointer away.
    connections.emplace(raw, std::move(connection));
    raw->Start();
}

void Worker::Forget(Connection* connection) {
    // The shared pointer may be the last one: the object lives on until this handler returns.
    auto found = connections.find(connection);
    // A second call finds nothing and returns, so active goes down once for each connection.
    if (found == connections.end()) return;
    std::shared_ptr<Connection> keep = std::move(found->second);
    connections.erase(found);
    server.active.fetch_sub(1);
    // The last connection of a draining worker has gone: with the timer cancelled and the guard
    // released, io.run() can return.
    if (draining && connections.empty()) {
        drainTimer.cancel();
        guard.reset();
    }
    asio::post(io, [keep] {});
}

// Copies the plain fields of the thread's account into atomics, so that a live summary on the main
// thread can read them. Only the worker's own thread may call it, since the account has no lock.
void Worker::SnapshotAccount() {
    const MemoryStats memory = server.engine->Memory();
    stats.blocksAllocated.store(memory.allocations, std::memory_order_relaxed);
    stats.blocksFreed.store(memory.frees, std::memory_order_relaxed);
    stats.blocksLeft.store(memory.liveBlocks, std::memory_order_relaxed);
    stats.bytesLeft.store(memory.liveBytes, std::memory_order_relaxed);
    stats.peakBlocks.store(memory.peakBlocks, std::memory_order_relaxed);
    stats.violations.store(account.violationCount, std::memory_order_relaxed);
}

void Worker::Drain() {
    draining = true;
    if (connections.empty()) {
        guard.reset();
        return;
    }
    // A copy, because OnDrain may finish a connection, and Forget would then erase it from the map
    // under the loop. The same holds for the list made when the grace time is over.
    std::vector<std::shared_ptr<Connection>> open;
    for (auto& [raw, connection] : connections) open.push_back(connection);
    for (auto& connection : open) connection->OnDrain();
    // All were at rest and have closed; Forget has then released the guard already.
    if (connections.empty()) return;
    drainTimer.expires_after(server.options.grace);
    drainTimer.async_wait([this](const asio::error_code& error) {
        // Cancelled by Forget: the last connection ended within the grace time.
        if (error) return;
        std::vector<std::shared_ptr<Connection>> left;
        for (auto& [raw, connection] : connections) left.push_back(connection);
        for (auto& connection : left) connection->Abort("drain: the grace time is over");
    });
}

// ---- Connection: start, reading and writing ---------------------------------------

Connection::Connection(Worker& worker, tcp::socket client, uint64_t id)
    : worker_(worker), id_(id), client_(std::move(client)), upstream_(worker.io), timer_(worker.io) {
    // Direction 0 carries the client's bytes to the server, direction 1 the server's to the
    // client. Each index below has this meaning.
    sides_[0].from = &client_;
    sides_[0].to = &upstream_;
    sides_[1].from = &upstream_;
    sides_[1].to = &client_;
    output_.connection = this;
}

void Connection::Start() {
    Add(stats().connections);
    asio::error_code ignored;
    client_.set_option(tcp::no_delay(true), ignored);
    // OnReadable reads after a readiness wait that may prove false. On a blocking socket such a
    // read would stop every connection of the worker.
    client_.non_blocking(true, ignored);
    const tcp::endpoint local = client_.local_endpoint(ignored);
    const tcp::endpoint remote = client_.remote_endpoint(ignored);
    flow_.connection = id_;
    flow_.flowId = id_;
    flow_.clientIp = remote.address().to_string();
    flow_.clientPort = remote.port();
    flow_.serverIp = worker_.server.upstream.address().to_string();
    flow_.serverPort = worker_.server.upstream.port();
    flow_.client = EndpointText(remote);
    flow_.server = worker_.server.upstreamText;

    // The module sees the client's socket: local is the relay's listening end,
    // so that a reset verdict destroys exactly this connection. Its address
    // texts are dotted IPv4 only; an IPv6 client has none and cannot be reset.
    auto plain = [](const asio::ip::address& address) -> std::optional<asio::ip::address_v4> {
        if (address.is_v4()) return address.to_v4();
        if (address.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        return std::nullopt;
    };
    const auto localV4 = plain(local.address());
    const auto remoteV4 = plain(remote.address());
    // Only the low 32 bits fit here: connection 4294967297 would appear as 1. hostTag1 carries the
    // whole id.
    info_.hostValue1 = static_cast<uint32_t>(id_);
    info_.localPort = local.port();
    info_.remotePort = remote.port();
    if (localV4 && remoteV4) {
        info_.addressFamily = QUOR_AF_INET;
        const auto localBytes = localV4->to_bytes();
        const auto remoteBytes = remoteV4->to_bytes();
        std::memcpy(info_.localAddress, localBytes.data(), localBytes.size());
        std::memcpy(info_.remoteAddress, remoteBytes.data(), remoteBytes.size());
        localAddressText_ = localV4->to_string();
        remoteAddressText_ = remoteV4->to_string();
        info_.localAddressText = localAddressText_.c_str();
        info_.remoteAddressText = remoteAddressText_.c_str();
    } else {
        info_.addressFamily = QUOR_AF_INET6;
        const auto localBytes = local.address().to_v6().to_bytes();
        const auto remoteBytes = remote.address().to_v6().to_bytes();
        std::memcpy(info_.localAddress, localBytes.data(), localBytes.size());
        std::memcpy(info_.remoteAddress, remoteBytes.data(), remoteBytes.size());
    }
    info_.hostTag1 = id_;

    // Without inspection the connection begins in kOther, so its bytes are forwarded from the
    // first one and neither QuorIsSupport nor QuorCreateCtx is called for it.
    if (!options().inspect) {
        state_ = State::kOther;
        Add(stats().other);
        if (ShowEvents()) {
            auto lock = worker_.server.LockReport();
            worker_.server.report().ConnectionOpened(Place(), "not inspected");
        }
    }

    auto self = shared_from_this();
    // Connecting and reading the client begin together, so the first bytes can be judged while the
    // upstream is still being reached. What is to be forwarded meanwhile waits in pending.
    upstream_.async_connect(worker_.server.upstream,
                            [self](const asio::error_code& error) { self->OnConnected(error); });
    ArmTimer();
    WantRead(0);
}

void Connection::OnConnected(const asio::error_code& error) {
    if (closed_) return;
    if (error && closing_) {
        // Given up while connecting: what was meant for the server is dropped.
        TryCloseFlushed();
        return;
    }
    if (error) {
        Add(stats().upstreamFailures);
        // Remembered for Decide, which settles how an undecided connection ends once its protocol
        // is known.
        upstreamDown_ = true;
        Note("the upstream refused the connection: " + error.message());
        if (state_ == State::kHttp) {
            BadGateway("the upstream is unreachable");
        } else if (state_ != State::kUndecided || sides_[0].eof) {
            Finish("upstream unreachable", Close::kOrderly);
        }
        // Undecided: the client's first bytes tell whether it gets a 502.
        return;
    }
    connected_ = true;
    asio::error_code ignored;
    upstream_.set_option(tcp::no_delay(true), ignored);
    upstream_.non_blocking(true, ignored);
    if (closing_) {
        TryCloseFlushed();
        return;
    }
    // Sends what gathered while connecting. AfterFlush returns at once if something is queued, and
    // OnWritable calls it again later; with nothing queued it passes on a half-close the client
    // has already made.
    if (sides_[0].pending.size() > sides_[0].pendingStart) WantWrite(0);
    AfterFlush(0);
    WantRead(1);
}

void Connection::WantRead(size_t index) {
    Side& side = sides_[index];
    // Unwritten bytes stop the reading of their source, so a slow receiver holds the sender back
    // through TCP instead of filling the relay's memory. AfterFlush starts the reading again.
    if (closed_ || side.reading || side.eof || side.pending.size() > side.pendingStart) return;
    if (index == 1 && !connected_) return;
    // While closing, only the client is read, and only during the linger time.
    if (closing_ && !(index == 0 && lingerUntil_)) return;
    side.reading = true;
    auto self = shared_from_this();
    side.from->async_wait(tcp::socket::wait_read,
                          [self, index](const asio::error_code& error) { self->OnReadable(index, error); });
}

void Connection::OnReadable(size_t index, const asio::error_code& error) {
    Side& side = sides_[index];
    side.reading = false;
    if (closed_) return;
    if (error) {
        OnError(index, error, false);
        return;
    }
    asio::error_code readError;
    const size_t length = side.from->read_some(asio::buffer(worker_.scratch), readError);
    // The readiness was false or the bytes are gone: wait again, without counting it as activity.
    if (readError == asio::error::would_block || readError == asio::error::try_again) {
        WantRead(index);
        return;
    }
    if (lingerUntil_) {
        // Closing: what the client still sends is read and dropped.
        if (readError) {
            Finish(closeHow_, Close::kOrderly);
        } else {
            WantRead(index);
        }
        return;
    }
    if (readError == asio::error::eof) {
        OnEof(index);
        return;
    }
    if (readError) {
        OnError(index, readError, false);
        return;
    }
    // Only reads count as activity. The timer is left as it is, which spares a re-arm for each
    // read; OnTimer works out the time left when it fires.
    lastActivity_ = Clock::now();
    Add(index == 0 ? stats().bytesToServer : stats().bytesToClient, length);
    side.bytes += length;
    Process(index, worker_.scratch.data(), length);
    // Process may have closed the connection; both calls that follow test for that themselves.
    DrainIfAtRest();
    WantRead(index);
}

void Connection::Forward(size_t index, const uint8_t* data, size_t length) {
    if (length == 0 || closed_) return;
    Side& side = sides_[index];
    if (index == 1) responseStarted_ = true;
    // Writes straight to the socket only when nothing is queued. Otherwise the new bytes would
    // overtake the older ones in pending.
    if (side.pending.size() == side.pendingStart && Writable(index)) {
        asio::error_code error;
        const size_t written = side.to->write_some(asio::buffer(data, length), error);
        if (error && error != asio::error::would_block && error != asio::error::try_again) {
            OnError(index, error, true);
            return;
        }
        if (!error && written == length) return;
        if (!error) {
            // A partial write: of 65536 bytes with 20000 taken, the last 45536 are queued. When
            // the socket would block, nothing was taken and the whole piece is queued.
            data += written;
            length -= written;
        }
    }
    side.pending.append(reinterpret_cast<const char*>(data), length);
    // Does nothing while the upstream is still connecting; OnConnected starts the write then.
    WantWrite(index);
}

void Connection::WantWrite(size_t index) {
    Side& side = sides_[index];
    if (closed_ || side.writing || !Writable(index)) return;
    side.writing = true;
    auto self = shared_from_this();
    side.to->async_wait(tcp::socket::wait_write,
                        [self, index](const asio::error_code& error) { self->OnWritable(index, error); });
}

// Writes the queue once for each readiness and waits again until it is empty. After a write that
// would block, pendingStart stays where it was and the same bytes are tried again.
void Connection::OnWritable(size_t index, const asio::error_code& error) {
    Side& side = sides_[index];
    side.writing = false;
    if (closed_) return;
    if (error) {
        OnError(index, error, true);
        return;
    }
    asio::error_code writeError;
    const size_t written = side.to->write_some(
        asio::buffer(side.pending.data() + side.pendingStart, side.pending.size() - side.pendingStart), writeError);
    if (writeError && writeError != asio::error::would_block && writeError != asio::error::try_again) {
        OnError(index, writeError, true);
        return;
    }
    if (!writeError) side.pendingStart += written;
    if (side.pendingStart < side.pending.size()) {
        WantWrite(index);
        return;
    }
    AfterFlush(index);
}

// Everything read from this side's source has been written: release the
// buffer, pass on a half-close and read again.
void Connection::AfterFlush(size_t index) {
    Side& side = sides_[index];
    if (side.pending.size() > side.pendingStart) return;
    // Swapping with an empty string releases the memory, where clear() may keep it.
    std::string().swap(side.pending);
    side.pendingStart = 0;
    if (closing_) {
        TryCloseFlushed();
        return;
    }
    // Bytes held for a verdict come before the end of the stream, so the half-close waits until
    // they are gone as well.
    if (side.eof && side.held.empty() && !side.shut && Writable(index)) {
        asio::error_code ignored;
        side.to->shutdown(tcp::socket::shutdown_send, ignored);
        side.shut = true;
        // Both streams have ended and been passed on, so nothing more can come from either side.
        if (sides_[0].shut && sides_[1].shut) {
            Finish("fin", Close::kOrderly);
            return;
        }
    }
    DrainIfAtRest();
    if (!side.eof) WantRead(index);
}

// ---- Connection: what the module says ----------------------------------------------

void Connection::Process(size_t index, const uint8_t* data, size_t length) {
    switch (state_) {
        case State::kHttp:
            Feed(index, data, length);
            return;
        case State::kOther:
        case State::kStopped:
            Forward(index, data, length);
            return;
        case State::kUndecided:
            break;
    }
    if (index == 1) {
        // HTTP is client-first: a server that speaks first is something else.
        Decide(QUOR_NOT_HTTP, "the server spoke first");
        // Decide may have refused or ended the connection. If not, it has already sent on what was
        // held of the client's bytes.
        if (closing_ || closed_) return;
        Forward(index, data, length);
        return;
    }
    Side& side = sides_[0];
    // QuorIsSupport is asked again about everything received so far, not only the new piece, so
    // the bytes have to gather here until it decides.
    side.held.append(reinterpret_cast<const char*>(data), length);
    const int32_t answer = Probe(side.held);
    // At 32 KiB the waiting ends. Decide takes an answer that still wants more as "not HTTP", like
    // any other that is not QUOR_OK.
    if (answer == QUOR_NEED_MORE_DATA && side.held.size() < kMaxProbeBytes) {
        HeadStarted();
        return;
    }
    Decide(answer, "on the client's first bytes");
}

int32_t Connection::Probe(const std::string& bytes) {
    // While this is set, OnModuleCause can tell whose first bytes a "not supported" cause belongs
    // to.
    worker_.probing = this;
    const int32_t answer = worker_.server.module.IsSupport(0, 0, reinterpret_cast<const uint8_t*>(bytes.data()),
                                                           std::min(bytes.size(), kMaxProbeBytes));
    worker_.probing = nullptr;
    return answer;
}

void Connection::Decide(int32_t answer, const char* why) {
    Server& server = worker_.server;
    std::string protocol = "HTTP";
    if (answer == QUOR_OK) {
        // The module calls OpenContext from inside QuorCreateCtx, and Server::OnOpenContext finds
        // the connection by this pointer.
        worker_.creating = this;
        context_ = server.module.CreateCtx(&info_, &Connection::OutputTrampoline, &output_);
        worker_.creating = nullptr;
        if (context_ == nullptr) {
            protocol = "HTTP, not inspected (QuorCreateCtx failed)";
            state_ = State::kOther;
        } else {
            state_ = State::kHttp;
        }
    } else {
        // The module's cause says more than "not HTTP" only when it recognised something (HTTP/2).
        const std::optional<std::string>& cause = notHttpCause_;
        protocol = "not HTTP (QuorIsSupport " + std::to_string(answer) + " " + why +
                   (cause && *cause != "not HTTP" ? ": " + *cause : "") + ")";
        state_ = State::kOther;
    }
    Add(state_ == State::kHttp ? stats().http : stats().other);
    if (ShowEvents()) {
        auto lock = server.LockReport();
        server.report().ConnectionOpened(Place(), protocol.c_str(), notHttpCause_);
    }
    if (answer != QUOR_OK && options().requireHttp) {
        // Nothing of it reaches the server. A cause the relay found itself
        // (the server spoke first, the client said nothing) is not HTTP too.
        Add(stats().notHttpRefused);
        sides_[0].held.clear();
        StopInspection(QUOR_STOP_INSPECTION, "not HTTP: refused (--require-http); both sides are closed",
                       notHttpCause_.value_or("not HTTP"));
        CloseAfterFlush("not HTTP, refused");
        return;
    }
    // The connect failed while the protocol was still unknown; OnConnected left the ending to this
    // place.
    if (upstreamDown_) {
        if (state_ == State::kHttp) {
            BadGateway("the upstream is unreachable");
        } else {
            Finish("upstream unreachable", Close::kOrderly);
        }
        return;
    }
    // Taken out of held before they are processed: if the module answers pending, Hold appends the
    // same bytes to held, and they would stand there twice.
    std::string first = std::move(sides_[0].held);
    sides_[0].held.clear();
    headSince_.reset();
    // state_ is settled by now, so this goes to Feed or Forward and cannot come back to Decide.
    Process(0, reinterpret_cast<const uint8_t*>(first.data()), first.size());
}

void Connection::Feed(size_t index, const uint8_t* data, size_t length) {
    Server& server = worker_.server;
    // The module calls OnScan and OutputTrampoline on this thread before QuorScanData returns.
    // They leave their results in the worker and in scans_, so what an earlier call left is
    // cleared first.
    worker_.calling = this;
    worker_.output[0].clear();
    worker_.output[1].clear();
    worker_.events.clear();
    scans_.ClearVerdict();
    const int32_t result = server.module.ScanData(context_, data, length, static_cast<int32_t>(DirectionAt(index)));
    worker_.calling = nullptr;
    Add(stats().scanDataCalls);
    Add(stats().bytesToModule, length);
    Add(stats().results[static_cast<size_t>(std::clamp(result + 3, 0, 23))]);
    if (ShowEvents() && !worker_.events.empty()) {
        auto lock = server.LockReport();
        const Result shown = NamedResult(result);
        for (CallEvent& event : worker_.events) {
            if (event.kind == CallEvent::kScan) {
                // The scans were made before the call's result was known, so each one gets the
                // same result filled in here.
                event.scan.result = shown;
                event.scan.callResult = shown;
                server.report().Scan(event.scan);
            } else {
                server.report().Output(event.output);
            }
        }
    }
    worker_.events.clear();
    // No body is under way any more, so a pending result in this direction is again taken as a
    // wait for a head, and Act holds the bytes.
    if (result == QUOR_PASS) sides_[index].inBody = false;
    Act(index, result, data, length);
}

// Decides what becomes of the chunk just fed. A case that returns has dealt with the bytes itself;
// a case that breaks lets them go on below. A result with no case of its own is forwarded.
void Connection::Act(size_t index, int32_t result, const uint8_t* data, size_t length) {
    switch (result) {
        case QUOR_BLOCKED:
            Add(stats().blocked);
            StopInspection(result, "result 17: blocked; both sides are closed");
            // Closes at once, so neither the held bytes nor this chunk reach the other side, nor
            // does what is still queued.
            Finish("blocked", Close::kOrderly);
            return;
        case QUOR_HANDLED:
            Handled();
            return;
        case QUOR_STOP_INSPECTION:
            Stopped(index, data, length);
            return;
        case QUOR_FAILED:
            Add(stats().failed);
            if (options().failClosed) {
                StopInspection(result, "result 20: failed; closed (fail-closed)");
                Finish("failed, fail-closed", Close::kOrderly);
                return;
            }
            break;
        case QUOR_PENDING:
            // Until a head has passed, its bytes are held whatever the options say. Within a body
            // they stream on while the verdict is open, unless hold asks for the whole message to
            // wait.
            if (options().hold || !sides_[index].inBody) {
                Hold(index, data, length);
                return;
            }
            break;
        default:
            break;
    }
    // The held bytes are older than the chunk and have to leave first.
    ForwardHeld(index);
    Forward(index, data, length);
}

void Connection::Stopped(size_t index, const uint8_t* data, size_t length) {
    const std::optional<std::string> cause = StopCause();
    worker_.Count(worker_.stopCauses, cause.value_or("unknown"));
    const std::string named = "result 9 (" + cause.value_or("no cause named") + ")";
    if (!options().failClosed || StopPassesFailClosed(cause)) {
        // The bytes at hand go on unchanged before inspection ends. Afterwards the state is
        // kStopped, and Process forwards the rest without asking the module.
        ForwardHeld(index);
        Forward(index, data, length);
        StopInspection(QUOR_STOP_INSPECTION,
                       named + ": the module stops inspecting this connection; the rest is relayed", cause);
        return;
    }
    // Nothing more of the chunk goes on. The side whose stream the module
    // could not follow decides what the client hears, if it may still hear anything.
    Add(stats().stopsClosed);
    StopInspection(QUOR_STOP_INSPECTION, named + ": closed (fail-closed)", cause);
    // A direction named by the module wins over that of the chunk: a cause in the request stream
    // that turns up while a response chunk is fed still gives the client a 400. With no direction
    // named, the chunk's own decides.
    const bool requestSide = stopCause_ && stopCause_->direction ? *stopCause_->direction == ModuleCause::kRequest
                                                                 : DirectionAt(index) == HostDirection::kToServer;
    const std::string how = "stopped (" + cause.value_or("no cause named") + "), fail-closed";
    // Part of a response is already out, and a second status line would be taken for more of it.
    // Closing is all that is left.
    if (responseStarted_) {
        Finish(how, Close::kOrderly);
        return;
    }
    AnswerAndClose(requestSide ? kRequestRefused : kResponseRefused, how);
}

void Connection::Hold(size_t index, const uint8_t* data, size_t length) {
    Side& side = sides_[index];
    side.held.append(reinterpret_cast<const char*>(data), length);
    // Only a client's head runs against the head timeout; a wait for the server is bounded by the
    // idle timeout.
    if (index == 0 && !side.inBody) HeadStarted();
    // Exactly the limit may still wait. With a limit of 1000, 600 and then 400 bytes are held, and
    // one byte more is an overflow.
    if (side.held.size() <= options().holdBytes) return;
    Add(stats().holdOverflows);
    if (options().failClosed) {
        StopInspection(QUOR_PENDING, "more than the hold limit waits for a verdict; closed (fail-closed)");
        Finish("hold limit, fail-closed", Close::kOrderly);
        return;
    }
    // Past the bound the message streams on; a verdict can still close the connection.
    Note("more than the hold limit waits for a verdict; the held bytes go on");
    // Later pending results then no longer hold this direction, unless the hold option is set; in
    // that case holding begins anew from an empty buffer.
    side.inBody = true;
    ForwardHeld(index);
}

void Connection::ForwardHeld(size_t index) {
    Side& side = sides_[index];
    // The client's head is no longer waited for, so its timeout stops, even when nothing was held.
    if (index == 0) headSince_.reset();
    if (side.held.empty()) return;
    std::string held;
    held.swap(side.held);
    Forward(index, held);
}

void Connection::Handled() {
    Add(stats().handled);
    // What is held, like the chunk itself, is dropped: the module's output takes its place.
    sides_[0].held.clear();
    sides_[1].held.clear();
    headSince_.reset();
    const bool reset = scans_.lastVerdict() == VERDICT_RESET || scans_.lastVerdict() == VERDICT_RESET_AND_REPLACE;
    if (reset) {
        // The module may have destroyed the client's connection by itself. Then only the server's
        // side is left to reset, and nothing can be sent to the client.
        if (SocketDestroyed(client_)) {
            Add(stats().moduleResets);
            StopInspection(QUOR_HANDLED, "result 18: the module reset the connection (the client socket is gone)");
            Finish("reset by the module", Close::kAbortServer);
            return;
        }
        Add(stats().relayResets);
        Note("the module's reset did not take (the client socket is still open); the relay resets it");
        // Only a plain reset ends here. A reset with a replacement goes on below, where the
        // module's output is sent before the close.
        if (scans_.lastVerdict() == VERDICT_RESET) {
            StopInspection(QUOR_HANDLED, "result 18: reset verdict; the relay resets the connection");
            Finish("reset by the relay", Close::kAbortBoth);
            return;
        }
    }
    StopInspection(QUOR_HANDLED,
                   "result 18: the module wrote into the connection; the relay sends it and closes both sides");
    std::array<std::string, 2> output;
    output.swap(worker_.output);
    FreeContext();
    // Written in place of the chunk: the module's request-stream output to the
    // server, its response-stream output to the client.
    if (connected_) Forward(0, output[0]);
    Forward(1, output[1]);
    CloseAfterFlush("handled by the module");
}

void Connection::StopInspection(int32_t result, const std::string& why, const std::optional<std::string>& cause) {
    // Counts only a connection that was being inspected. One refused as not HTTP, or ended while
    // undecided, comes through here as well and is not counted as stopped.
    if (state_ == State::kHttp) Add(stats().stopped);
    state_ = State::kStopped;
    // The context goes before the event is shown, because FreeContext may record a violation and
    // the report's lock is not yet held.
    FreeContext();
    if (ShowEvents()) {
        const Result shown = cause ? Result{result, "stopped: " + *cause} : Result{result, ResultName(result)};
        auto lock = worker_.server.LockReport();
        worker_.server.report().InspectionStopped(Place(), shown, why, cause);
    }
}

Result Connection::NamedResult(int32_t result) const {
    if (result == QUOR_STOP_INSPECTION && stopCause_) return {result, "stopped: " + stopCause_->cause};
    return {result, ResultName(result)};
}

void Connection::OnModuleCause(const ModuleCause& cause) {
    if (cause.kind == ModuleCause::kNotSupported) {
        // The bytes shown to QuorIsSupport grow from probe to probe, so the latest cause replaces
        // the earlier one.
        notHttpCause_ = cause.cause;
    } else if (!stopCause_) {
        // Named once, in the call that first answers 9.
        stopCause_ = cause;
    }
}

void Connection::HeadStarted() {
    // The clock runs from the first unfinished piece, so a client that sends one byte at a time
    // gains no extra time.
    if (headSince_) return;
    headSince_ = Clock::now();
    // Re-arms only when the head's deadline comes before the one the timer already has; otherwise
    // OnTimer looks at both when it fires.
    if (*headSince_ + options().headTimeout < armedFor_) ArmTimer();
}

void Connection::Note(const std::string& text) {
    if (!ShowEvents()) return;
    auto lock = worker_.server.LockReport();
    worker_.server.report().Note(Place(), text);
}

// ---- Connection: host callbacks --------------------------------------------------

uint64_t Connection::OnOpenContext(const ConnectionInfo* info) {
    HostEngine& engine = *worker_.server.engine;
    // The module has to pass on the very structure it got from QuorCreateCtx. A breach is
    // recorded, and the context is opened all the same.
    if (info != &info_) engine.Violation("OpenContext with another ConnectionInfo than the host's");
    if (contextOpen_) engine.Violation("OpenContext twice for one session");
    contextOpen_ = true;
    Add(stats().contextsOpened);
    // The connection's own address serves as the context's handle. The module gives it back in its
    // later callbacks, where Server compares it before use.
    return reinterpret_cast<uint64_t>(this);
}

void Connection::OnCloseContext() {
    // A second close is recorded and not counted, so the closed count cannot pass the opened one.
    if (!contextOpen_) {
        worker_.server.engine->Violation("CloseContext of a context that is not open");
        return;
    }
    contextOpen_ = false;
    Add(stats().contextsClosed);
}

int32_t Connection::OnScan(ScanRequest* request) {
    Server& server = worker_.server;
    HostRecords& records = *server.records;
    // A request that fails the checks is passed without being looked at further.
    if (!records.CheckRequest(request)) return VERDICT_PASS;
    ScanRecord* record = request->record;
    // Compared after the scan to see whether it began a new transaction, since the scan's answer
    // is not asked for that.
    const uint64_t before = scans_.transactions();
    ScanHandler::Answer answer = scans_.Scan(records, *worker_.policy, record);
    if (scans_.transactions() != before) Add(stats().transactions);

    Side& side = sides_[answer.request ? 0 : 1];
    // A head that passed tells whether a body follows, and a scan of the body ends it. Act reads
    // this flag to choose between holding and streaming when the result is pending.
    if (answer.head && answer.verdict == VERDICT_PASS) side.inBody = answer.bodyFollows;
    if (!answer.head && (record->flags & SCAN_FLAG_BODY_SCAN) != 0) side.inBody = false;
    if (ShowEvents()) {
        CallEvent event{};
        event.kind = CallEvent::kScan;
        event.scan = std::move(answer.event);
        event.scan.place = Place();
        worker_.events.push_back(std::move(event));
    }
    return answer.verdict;
}

int32_t Connection::OutputTrampoline(void* outputContext, uint32_t direction, const uint8_t* data, uint32_t length,
                                     uint32_t more, uint32_t kind) {
    // Only collects: the bytes are copied into the worker and leave when the call ends with result
    // 18. After any other result they are discarded at the next Feed. The module gets 0 back in
    // each case.
    auto* context = static_cast<OutputContext*>(outputContext);
    if (context == nullptr) return 0;
    Connection& connection = *context->connection;
    Worker& worker = connection.worker_;
    HostEngine& engine = *worker.server.engine;
    if (worker.calling != &connection) engine.Violation("output outside the connection's QuorScanData call");
    if (!ScanHandler::CheckOutput(engine, direction, data, length, kind)) return 0;
    std::string& out = worker.output[Index(static_cast<HostDirection>(direction))];
    // The limit holds for each direction. 4 << 20 is 4194304 bytes, and output that ends exactly
    // there still fits; a piece that would pass it is dropped whole, and earlier pieces stay.
    if (out.size() + length > kMaxOutputBytes) {
        engine.Violation("output beyond " + std::to_string(kMaxOutputBytes) + " bytes in one call");
        return 0;
    }
    if (length > 0) out.append(reinterpret_cast<const char*>(data), length);
    Add(worker.stats.outputBytes, length);
    if (!connection.ShowEvents()) return 0;

    CallEvent event{};
    event.kind = CallEvent::kOutput;
    event.output = connection.scans_.Output(direction, data, length, more, kind);
    event.output.place = connection.Place();
    worker.events.push_back(std::move(event));
    return 0;
}

void Connection::FreeContext() {
    // Several paths lead here for one connection, such as StopInspection and then Finish; context_
    // is null after the first, so the module is asked to free it once.
    if (context_ == nullptr) return;
    // Server::OnCloseContext accepts the module's CloseContext only while this names the
    // connection.
    worker_.freeing = this;
    worker_.server.module.FreeContext(context_);
    worker_.freeing = nullptr;
    context_ = nullptr;
    // The module has to call CloseContext before QuorFreeContext returns. If it did not, it still
    // holds a handle to a connection that is about to go.
    if (contextOpen_)
        worker_.server.engine->Violation("QuorFreeContext did not close the host context of connection " +
                                         std::to_string(id_));
}

// ---- Connection: ends, faults and timeouts --------------------------------------

void Connection::OnEof(size_t index) {
    Side& side = sides_[index];
    side.eof = true;
    if (index == 0 && state_ == State::kUndecided) {
        if (side.held.empty()) {
            Decide(QUOR_NOT_HTTP, "(the client sent nothing)");
        } else {
            // No more bytes will come, so an answer that asks for more is a no by now; only
            // QUOR_OK still makes it HTTP.
            const int32_t answer = Probe(side.held);
            Decide(answer == QUOR_OK ? answer : QUOR_NOT_HTTP, "on all the client sent");
        }
        // Decide may have answered, refused or closed; the half-close below is for a connection
        // that goes on.
        if (closed_ || closing_) return;
    }
    // The upstream ended without a word while the client waits for a response, so the client gets
    // a 502 instead of an empty close.
    if (index == 1 && AnswerOwed()) {
        BadGateway("the upstream closed before it answered");
        return;
    }
    if (!side.held.empty()) {
        // The stream ended before a verdict came.
        if (options().failClosed) {
            StopInspection(QUOR_PENDING, "the stream ended before a verdict; closed (fail-closed)");
            Finish("ended before a verdict, fail-closed", Close::kOrderly);
            return;
        }
        ForwardHeld(index);
    }
    // Passes the half-close on now if nothing is queued; otherwise OnWritable comes back to it
    // after the last byte.
    AfterFlush(index);
}

void Connection::OnError(size_t index, const asio::error_code& error, bool writing) {
    // index names the direction: reading its source or writing its destination failed.
    const bool clientFailed = (index == 0) != writing;
    if (closing_ && clientFailed) {
        Finish(closeHow_, Close::kAbortClient);
        return;
    }
    Add(stats().aborted);
    if (!clientFailed && AnswerOwed()) {
        BadGateway("the upstream failed before it answered: " + error.message());
        return;
    }
    const std::string who = clientFailed ? "client" : "upstream";
    // The other side is reset rather than closed in order, because a clean end could make a
    // message that was cut off look complete.
    Finish(who + " " + (writing ? "write" : "read") + " failed: " + error.message(),
           clientFailed ? Close::kAbortServer : Close::kAbortClient);
}

void Connection::BadGateway(const std::string& why, std::string_view answer) {
    // Counts the 504 of an idle timeout as well as the 502s.
    Add(stats().badGateways);
    // "HTTP/1.1 " is nine characters long, so the three from offset 9 are the status code.
    Note(why + "; the client gets a " + std::string(answer.substr(9, 3)));
    AnswerAndClose(answer, std::string(answer.substr(9, 3)) + ": " + why);
}

void Connection::AnswerAndClose(std::string_view answer, const std::string& how) {
    FreeContext();
    if (state_ == State::kHttp) state_ = State::kStopped;
    // Whatever waits for a verdict is dropped in both directions, so that neither the server nor
    // the client gets any of it beside the answer.
    sides_[0].held.clear();
    sides_[1].held.clear();
    Forward(1, answer);
    CloseAfterFlush(how);
}

void Connection::CloseAfterFlush(const std::string& how) {
    if (closed_) return;
    // From here on WantRead starts no ordinary reads, and AfterFlush leads to TryCloseFlushed
    // instead of reading on.
    closing_ = true;
    closeHow_ = how;
    TryCloseFlushed();
}

void Connection::TryCloseFlushed() {
    if (closed_ || lingerUntil_) return;
    if (sides_[1].pending.size() > sides_[1].pendingStart) return;
    // Bytes for a server that was never reached do not hold up the close; they are dropped below.
    if (connected_ && sides_[0].pending.size() > sides_[0].pendingStart) return;
    asio::error_code ignored;
    upstream_.close(ignored);
    std::string().swap(sides_[0].pending);
    sides_[0].pendingStart = 0;
    client_.shutdown(tcp::socket::shutdown_send, ignored);
    // The client has ended its stream, so there is nothing left to read from it and no reason to
    // linger.
    if (sides_[0].eof) {
        Finish(closeHow_, Close::kOrderly);
        return;
    }
    lingerUntil_ = Clock::now() + kLinger;
    ArmTimer();
    WantRead(0);
}

void Connection::Finish(const std::string& how, Close close) {
    // The one way out of a connection. Several handlers may arrive here for the same end; the
    // first one decides how it is closed and shown.
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    timer_.cancel();
    // Lingering with zero seconds makes close() discard unsent bytes and send a reset. It has to
    // be set before the sockets are closed.
    const asio::socket_base::linger abort(true, 0);
    if (close == Close::kAbortClient || close == Close::kAbortBoth) client_.set_option(abort, ignored);
    if ((close == Close::kAbortServer || close == Close::kAbortBoth) && connected_)
        upstream_.set_option(abort, ignored);
    client_.close(ignored);
    upstream_.close(ignored);
    // Freed before the snapshot, so that the account already shows what the module gave back with
    // this context.
    FreeContext();
    worker_.SnapshotAccount();
    // Its place under the connection limit is free before the end is shown.
    worker_.Forget(this);
    if (ShowEvents()) {
        auto lock = worker_.server.LockReport();
        worker_.server.report().ConnectionEnded(Place(), how, scans_.transactions(), Quality{});
    }
}

void Connection::Abort(const std::string& how) { Finish(how, Close::kAbortBoth); }

// True when closing now would cut no message: nothing is held or queued, no body is under way and
// no response is due.
bool Connection::AtRest() const {
    for (const Side& side : sides_)
        if (!side.held.empty() || side.pending.size() > side.pendingStart || side.inBody) return false;
    // A client that has sent nothing loses nothing. Once its first bytes are in, the connection is
    // busy until its protocol is decided.
    if (state_ == State::kUndecided) return sides_[0].bytes == 0;
    // Where messages begin and end is known only for inspected HTTP, so other connections run on
    // until they end or the grace time is over.
    if (state_ != State::kHttp) return false;
    // Each transaction needs its response head: with three transactions and two response heads,
    // one client request is still unanswered.
    return !scans_.RequestsWaiting() && scans_.responseHeads() == scans_.transactions();
}

void Connection::OnDrain() { DrainIfAtRest(); }

void Connection::DrainIfAtRest() {
    // Also called after each read and each flush, so a connection that was busy when draining
    // began closes at its first gap.
    if (!worker_.draining || closed_ || closing_ || !AtRest()) return;
    Finish("drain: closed between messages", Close::kOrderly);
}

void Connection::ArmTimer() {
    if (closed_) return;
    const RelayOptions& o = options();
    // The nearer of two deadlines counts. With an idle limit of 60 s and a head limit of 10 s, a
    // head begun 5 s after the last activity gives 15 s, not 60. A linger deadline replaces both.
    Clock::time_point deadline = lastActivity_ + o.idleTimeout;
    if (headSince_) deadline = std::min(deadline, *headSince_ + o.headTimeout);
    if (lingerUntil_) deadline = *lingerUntil_;
    armedFor_ = deadline;
    // A new expiry cancels the wait under way; its handler then arrives with an error and OnTimer
    // ignores it.
    timer_.expires_at(deadline);
    auto self = shared_from_this();
    timer_.async_wait([self](const asio::error_code& error) { self->OnTimer(error); });
}

void Connection::OnTimer(const asio::error_code& error) {
    // An error means that the timer was set anew or cancelled.
    if (error || closed_) return;
    const Clock::time_point now = Clock::now();
    if (lingerUntil_) {
        if (now >= *lingerUntil_) {
            Finish(closeHow_, Close::kOrderly);
            return;
        }
    } else if (headSince_ && now >= *headSince_ + options().headTimeout) {
        Add(stats().headTimeouts);
        StopInspection(QUOR_PENDING, "head timeout: the client did not complete its head in time");
        Finish("head timeout", Close::kAbortBoth);
        return;
    } else if (now >= lastActivity_ + options().idleTimeout) {
        Add(stats().idleTimeouts);
        if (AnswerOwed() && connected_) {
            BadGateway("idle timeout: the upstream did not answer", kGatewayTimeout);
        } else {
            Finish("idle timeout", Close::kOrderly);
        }
        return;
    }
    // Fired too early: a read has moved the idle deadline, or the head is complete. The timer is
    // set for what is left.
    ArmTimer();
}

// ---- Server --------------------------------------------------------------------------

Server::Server(const RelayOptions& relayOptions, ModuleLibrary& library, const Policy& policy, Report& report,
               std::FILE* out)
    : options(relayOptions), module(library), initialPolicy_(policy), report_(report), out_(out) {}

uint64_t Server::OnOpenContext(const ConnectionInfo* info) {
    Worker* worker = t_worker;
    if (worker == nullptr || worker->creating == nullptr) {
        engine->Violation("OpenContext outside QuorCreateCtx");
        // Matches no connection, so later callbacks with this handle are turned away as well.
        return 0;
    }
    return worker->creating->OnOpenContext(info);
}

void Server::OnCloseContext(uint64_t context) {
    Worker* worker = t_worker;
    if (worker == nullptr || worker->freeing == nullptr || reinterpret_cast<uint64_t>(worker->freeing) != context) {
        // Not dereferenced: only a context being freed on this thread is known to be alive.
        unknownContexts_.fetch_add(1, std::memory_order_relaxed);
        engine->Violation("CloseContext outside QuorFreeContext of that context");
        return;
    }
    worker->freeing->OnCloseContext();
}

int32_t Server::OnScan(uint64_t context, ScanRequest* request) {
    Worker* worker = t_worker;
    // The handle is compared and not followed: on a mismatch it could point to a connection that
    // is long gone.
    if (worker == nullptr || worker->calling == nullptr || reinterpret_cast<uint64_t>(worker->calling) != context) {
        engine->Violation("Scan outside the QuorScanData call of its context");
        return VERDICT_PASS;
    }
    return worker->calling->OnScan(request);
}

void Server::OnModuleCause(const ModuleCause& cause) {
    Worker* worker = t_worker;
    if (worker == nullptr) return;
    if (cause.kind == ModuleCause::kAnomaly) {
        worker->Count(worker->anomalies, cause.cause);
        return;
    }
    // A stop is named during QuorScanData and a refusal during QuorIsSupport, so each has its own
    // pointer. If that one is null, the cause is dropped.
    Connection* connection = cause.kind == ModuleCause::kStopped ? worker->calling : worker->probing;
    if (connection != nullptr) connection->OnModuleCause(cause);
}

void Server::OnNotifyError(int32_t code) {
    // More than one worker may report an error at the same time, so this cannot use Add.
    notifiedErrors_.fetch_add(1, std::memory_order_relaxed);
    if (!options.showEvents) return;
    auto lock = LockReport();
    report_.Note(Here(), "the module notified error " + std::to_string(code));
}

bool Server::Listen(std::string* error) {
    std::string host;
    uint16_t port = 0;
    if (!ParseHostPort(options.listen, true, &host, &port)) {
        *error = "--listen takes ADDR:PORT, not \"" + options.listen + "\"";
        return false;
    }
    asio::error_code failure;
    const asio::ip::address address = asio::ip::make_address(host, failure);
    if (failure) {
        *error = "--listen: \"" + host + "\" is not an IP address";
        return false;
    }
    const tcp::endpoint endpoint(address, port);
    acceptor_.open(endpoint.protocol(), failure);
    // Lets a restarted relay bind while connections of the one before are still in TIME_WAIT. Each
    // step runs only if those before it succeeded, so failure keeps the first error.
    if (!failure) acceptor_.set_option(tcp::acceptor::reuse_address(true), failure);
    if (!failure) acceptor_.bind(endpoint, failure);
    if (!failure) acceptor_.listen(kListenBacklog, failure);
    if (failure) {
        *error = "cannot listen on " + options.listen + ": " + failure.message();
        return false;
    }

    if (!ParseHostPort(options.upstream, false, &host, &port)) {
        *error = "--upstream takes ADDR:PORT, not \"" + options.upstream + "\"";
        return false;
    }
    tcp::resolver resolver(io_);
    // Blocks, which holds nothing up: neither the workers nor the main loop run yet.
    const auto found = resolver.resolve(host, std::to_string(port), failure);
    if (failure || found.empty()) {
        *error = "--upstream: cannot resolve \"" + host + "\": " + failure.message();
        return false;
    }
    // The first address only: the relay never connects anywhere else.
    upstream = found.begin()->endpoint();
    upstreamText = EndpointText(upstream);
    return true;
}

void Server::Accept() {
    // The worker is chosen before the client comes, because the accepted socket is created on that
    // worker's io_context. With three workers the turns go 0, 1, 2, 0; a failed or refused accept
    // uses up its turn.
    Worker& worker = *workers_[nextWorker_];
    nextWorker_ = (nextWorker_ + 1) % workers_.size();
    acceptor_.async_accept(worker.io, [this, &worker](const asio::error_code& error, tcp::socket socket) {
        // Closing the acceptor ends the outstanding accept too. A client that came in just then is
        // closed as its socket is destroyed.
        if (draining_ || !acceptor_.is_open()) return;
        if (error) {
            // Out of descriptors, for one: wait a moment instead of spinning.
            acceptRetry_.expires_after(kAcceptRetry);
            acceptRetry_.async_wait([this](const asio::error_code& timer) {
                if (!timer && !draining_) Accept();
            });
            return;
        }
        ++accepted_;
        // Counted first and checked afterwards: with a limit of 100, the 101st sees 101 and is
        // taken off again. Only the main thread raises the count, so the limit cannot be overrun.
        const uint32_t now = active.fetch_add(1, std::memory_order_relaxed) + 1;
        if (now > options.maxConnections) {
            active.fetch_sub(1, std::memory_order_relaxed);
            ++refused_;
            asio::error_code ignored;
            socket.close(ignored);
        } else {
            uint32_t peak = peakActive.load(std::memory_order_relaxed);
            // A failed exchange reloads peak, and the loop ends as soon as the stored peak is at
            // least now.
            while (now > peak && !peakActive.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
            }
            const uint64_t id = ++nextId_;
            // The connection is built on the worker's own thread, since its map, timers and
            // sockets have no lock. The lambda is mutable because the socket is moved on out of
            // it.
            asio::post(worker.io, [&worker, id, s = std::move(socket)]() mutable { worker.Adopt(std::move(s), id); });
        }
        // One accept is outstanding at a time, and each one starts the next.
        Accept();
    });
}

void Server::OnSignal(int signal) {
    switch (signal) {
        case SIGHUP:
            Reload();
            break;
        case SIGUSR1:
            PrintSummary("live");
            break;
        default:
            if (draining_) break;
            // Set before the acceptor closes, so that neither the accept handler nor the retry
            // timer starts another accept.
            draining_ = true;
            if (options.showEvents) {
                auto lock = LockReport();
                report_.Note(Here(), "draining: no new connections; open ones get " +
                                         std::to_string(options.grace.count()) + " ms");
            }
            acceptRetry_.cancel();
            acceptor_.close();
            // Connections accepted earlier were posted to their workers before this, so each
            // worker adopts them first and then drains them too.
            for (auto& worker : workers_) asio::post(worker->io, [w = worker.get()] { w->Drain(); });
            // With the acceptor, the retry timer and the signals cancelled, io_ has no work left
            // and its run() returns to Run.
            signals_.cancel();
            return;
    }
    // A wait serves one signal, so it has to be set again for the next.
    signals_.async_wait([this](const asio::error_code& error, int number) {
        if (!error) OnSignal(number);
    });
}

void Server::Reload() {
    std::string note;
    if (options.policyPath.empty()) {
        note = "SIGHUP: no policy file to reload";
    } else {
        // Loaded into an object of its own, so a file that fails halfway leaves the policy in use
        // untouched.
        auto fresh = std::make_shared<Policy>();
        std::string error;
        if (fresh->Load(options.policyPath, &error)) {
            // One constant policy serves all workers and goes away when the last reference to it
            // does. Workers change over at different moments, so for a while both policies may be
            // in use.
            std::shared_ptr<const Policy> shared = std::move(fresh);
            // Each worker swaps on its own thread, between two calls of its connections.
            for (auto& worker : workers_) asio::post(worker->io, [w = worker.get(), shared] { w->policy = shared; });
            note = "policy reloaded: " + std::to_string(shared->rules().size()) + " rules";
        } else {
            note = "policy not reloaded, the old one stays: " + error;
        }
    }
    std::fprintf(stderr, "quorhost: %s\n", note.c_str());
    if (options.showEvents) {
        auto lock = LockReport();
        report_.Note(Here(), note);
    }
}

void Server::PrintStart() {
    const std::string listen = EndpointText(acceptor_.local_endpoint());
    // Only the file's name is shown, not its path; a path without a slash is shown as it is.
    const size_t slash = options.policyPath.find_last_of('/');
    const std::string policy = slash == std::string::npos ? options.policyPath : options.policyPath.substr(slash + 1);
    auto lock = LockReport();
    if (options.format == Format::kJson) {
        Json line{{"event_type", "start"},
                  {"relay",
                   {{"listen", listen},
                    {"upstream", upstreamText},
                    {"policy", policy.empty() ? Json(nullptr) : Json(policy)},
                    {"module", options.moduleName},
                    {"threads", workers_.size()},
                    {"inspection", options.inspect},
                    {"hold", options.hold},
                    {"fail_closed", options.failClosed},
                    {"require_http", options.requireHttp}}}};
        std::fprintf(out_, "%s\n", line.dump().c_str());
    } else {
        std::fprintf(out_, "quorhost: relaying %s -> %s through %s, policy %s; %zu threads%s%s%s%s\n", listen.c_str(),
                     upstreamText.c_str(), options.moduleName.c_str(),
                     policy.empty() ? "(none: every scan passes)" : policy.c_str(), workers_.size(),
                     options.inspect ? "" : ", inspection off", options.hold ? ", hold" : "",
                     options.failClosed ? ", fail-closed" : "", options.requireHttp ? ", require-http" : "");
    }
    std::fflush(out_);
}

Server::HostTotals Server::Totals(bool stopped) const {
    HostTotals totals;
    // Adds one account, the texts of its violations included. Accounts have no lock, so each one
    // may be read only when no other thread is writing it.
    auto add = [&totals](const HostAccount& account) {
        const MemoryStats& m = account.memory;
        totals.memory.allocations += m.allocations;
        totals.memory.frees += m.frees;
        totals.memory.liveBlocks += m.liveBlocks;
        totals.memory.liveBytes += m.liveBytes;
        totals.memory.peakBlocks += m.peakBlocks;
        totals.memory.peakBytes += m.peakBytes;
        totals.violationCount += account.violationCount;
        for (const std::string& what : account.violations) totals.violations.push_back(what);
    };
    // The main thread's own: what the module did in QuorInit and QuorExit.
    add(engine->Unbound());
    for (const auto& worker : workers_) {
        // The threads have been joined, so the accounts themselves can be read.
        if (stopped) {
            add(worker->account);
            continue;
        }
        // The workers are still running, so only the atomics from SnapshotAccount are read. They
        // give the number of a worker's violations but not the texts.
        const WorkerStats& s = worker->stats;
        totals.memory.allocations += Load(s.blocksAllocated);
        totals.memory.frees += Load(s.blocksFreed);
        totals.memory.liveBlocks += Load(s.blocksLeft);
        totals.memory.liveBytes += Load(s.bytesLeft);
        totals.memory.peakBlocks += Load(s.peakBlocks);
        totals.violationCount += Load(s.violations);
    }
    // Peaks are summed over the threads: never less than what was live at once.
    return totals;
}

void Server::PrintSummary(const char* when, bool stopped) {
    uint64_t totals[32] = {};
    std::map<int32_t, uint64_t> results;
    // Indexes into totals. The order has to be that of the fields array below; a counter added to
    // one and not the other shifts every later figure. totals has 32 places, of which 25 are used.
    enum {
        kConnections,
        kHttp,
        kOther,
        kTransactions,
        kCalls,
        kBlocked,
        kHandled,
        kModuleResets,
        kRelayResets,
        kStopped,
        kFailed,
        kHoldOverflows,
        kUpstreamFailures,
        kBadGateways,
        kIdleTimeouts,
        kHeadTimeouts,
        kAborted,
        kToServer,
        kToClient,
        kToModule,
        kOutput,
        kOpened,
        kClosed,
        kStopsClosed,
        kNotHttpRefused
    };
    std::map<std::string, uint64_t> stopCauses;
    std::map<std::string, uint64_t> anomalies;
    for (const auto& worker : workers_) {
        const WorkerStats& s = worker->stats;
        const std::atomic<uint64_t>* fields[] = {
            &s.connections,      &s.http,           &s.other,          &s.transactions,
            &s.scanDataCalls,    &s.blocked,        &s.handled,        &s.moduleResets,
            &s.relayResets,      &s.stopped,        &s.failed,         &s.holdOverflows,
            &s.upstreamFailures, &s.badGateways,    &s.idleTimeouts,   &s.headTimeouts,
            &s.aborted,          &s.bytesToServer,  &s.bytesToClient,  &s.bytesToModule,
            &s.outputBytes,      &s.contextsOpened, &s.contextsClosed, &s.stopsClosed,
            &s.notHttpRefused};
        // The workers go on counting during a live summary, so the figures may be a few events
        // apart from one another.
        for (size_t i = 0; i < std::size(fields); ++i) totals[i] += Load(*fields[i]);
        {
            const std::lock_guard<std::mutex> causes(worker->causesLock);
            for (const auto& [cause, count] : worker->stopCauses) stopCauses[cause] += count;
            for (const auto& [cause, count] : worker->anomalies) anomalies[cause] += count;
        }
        for (size_t code = 0; code < s.results.size(); ++code)
            if (const uint64_t count = Load(s.results[code]); count != 0)
                results[static_cast<int32_t>(code) - 3] += count;
    }
    const HostTotals host = Totals(stopped);
    const MemoryStats& memory = host.memory;
    const uint32_t open = active.load(std::memory_order_relaxed);
    const uint32_t peak = peakActive.load(std::memory_order_relaxed);
    // Taken after the counting, so that workers are not kept from reporting while the totals are
    // added up.
    auto lock = LockReport();
    if (options.format == Format::kJson) {
        Json resultCounts = Json::object();
        for (const auto& [code, count] : results) resultCounts[std::to_string(code)] = count;
        Json summary{{"when", when},
                     {"connections",
                      {{"accepted", accepted_},
                       {"open", open},
                       {"peak", peak},
                       {"refused", refused_},
                       {"http", totals[kHttp]},
                       {"other", totals[kOther]},
                       {"refused_not_http", totals[kNotHttpRefused]},
                       {"aborted", totals[kAborted]}}},
                     {"transactions", totals[kTransactions]},
                     {"scan_data_calls", totals[kCalls]},
                     {"results", resultCounts},
                     {"blocked", totals[kBlocked]},
                     {"handled", totals[kHandled]},
                     {"resets", {{"module", totals[kModuleResets]}, {"relay", totals[kRelayResets]}}},
                     {"stopped", totals[kStopped]},
                     {"stop_causes", Json(stopCauses)},
                     {"closed_on_stop", totals[kStopsClosed]},
                     {"module_anomalies", Json(anomalies)},
                     {"failed", totals[kFailed]},
                     {"hold_overflows", totals[kHoldOverflows]},
                     {"upstream_failures", totals[kUpstreamFailures]},
                     {"bad_gateway", totals[kBadGateways]},
                     {"timeouts", {{"idle", totals[kIdleTimeouts]}, {"head", totals[kHeadTimeouts]}}},
                     {"bytes",
                      {{"client_to_server", totals[kToServer]},
                       {"server_to_client", totals[kToClient]},
                       {"to_module", totals[kToModule]},
                       {"output", totals[kOutput]}}},
                     {"contexts", {{"opened", totals[kOpened]}, {"closed", totals[kClosed]}}},
                     {"host_memory",
                      {{"allocated", memory.allocations},
                       {"freed", memory.frees},
                       {"left", memory.liveBlocks},
                       {"bytes_left", memory.liveBytes},
                       {"peak_blocks", memory.peakBlocks},
                       {"peak_bytes", memory.peakBytes}}},
                     {"notified_errors", notifiedErrors_.load(std::memory_order_relaxed)},
                     {"violations", host.violations},
                     {"violation_count", host.violationCount}};
        const Json line{{"event_type", "summary"}, {"summary", std::move(summary)}};
        // Causes and violations may hold bytes that are not valid UTF-8. A strict dump would throw
        // on them; this one puts the replacement character in their place.
        std::fprintf(out_, "%s\n", line.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    } else {
        std::string resultText;
        // The map is sorted by code. Three calls with result 17 after five with result 9 read "5x
        // 9, 3x 17".
        for (const auto& [code, count] : results)
            resultText += (resultText.empty() ? "" : ", ") + std::to_string(count) + "x " + std::to_string(code);
        // What only some runs have, only when they have it.
        std::string extra;
        auto byCause = [](const std::map<std::string, uint64_t>& counts) {
            std::string text;
            for (const auto& [cause, count] : counts)
                text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + cause;
            return text;
        };
        if (!stopCauses.empty()) extra += "; stops by cause: " + byCause(stopCauses);
        if (totals[kStopsClosed] != 0) extra += "; " + std::to_string(totals[kStopsClosed]) + " closed on a stop";
        if (!anomalies.empty()) extra += "; module anomalies: " + byCause(anomalies);
        if (totals[kNotHttpRefused] != 0)
            extra += "; " + std::to_string(totals[kNotHttpRefused]) + " not HTTP, refused";
        std::fprintf(
            out_,
            "summary (%s): %llu connections (%u open, peak %u, %llu refused; %llu HTTP, %llu other), "
            "%llu transactions, %llu QuorScanData calls (%s); %llu blocked, %llu handled, resets %llu by "
            "the module and %llu by the relay, %llu stopped, %llu failed; %llu upstream failures, %llu "
            "502s; timeouts %llu idle, %llu head; bytes %llu c>s, %llu s>c; contexts %llu opened, %llu "
            "closed; host memory %llu blocks left (%llu bytes), peak %llu blocks; %llu violations%s\n",
            when, static_cast<unsigned long long>(accepted_), open, peak, static_cast<unsigned long long>(refused_),
            static_cast<unsigned long long>(totals[kHttp]), static_cast<unsigned long long>(totals[kOther]),
            static_cast<unsigned long long>(totals[kTransactions]), static_cast<unsigned long long>(totals[kCalls]),
            resultText.empty() ? "none" : resultText.c_str(), static_cast<unsigned long long>(totals[kBlocked]),
            static_cast<unsigned long long>(totals[kHandled]), static_cast<unsigned long long>(totals[kModuleResets]),
            static_cast<unsigned long long>(totals[kRelayResets]), static_cast<unsigned long long>(totals[kStopped]),
            static_cast<unsigned long long>(totals[kFailed]),
            static_cast<unsigned long long>(totals[kUpstreamFailures]),
            static_cast<unsigned long long>(totals[kBadGateways]),
            static_cast<unsigned long long>(totals[kIdleTimeouts]),
            static_cast<unsigned long long>(totals[kHeadTimeouts]), static_cast<unsigned long long>(totals[kToServer]),
            static_cast<unsigned long long>(totals[kToClient]), static_cast<unsigned long long>(totals[kOpened]),
            static_cast<unsigned long long>(totals[kClosed]), static_cast<unsigned long long>(memory.liveBlocks),
            static_cast<unsigned long long>(memory.liveBytes), static_cast<unsigned long long>(memory.peakBlocks),
            static_cast<unsigned long long>(host.violationCount), extra.c_str());
        for (const auto& what : host.violations) std::fprintf(out_, "VIOLATION: %s\n", what.c_str());
    }
    std::fflush(out_);
}

int Server::Run() {
    std::string error;
    // Comes first, so that a bad address or a port in use ends the run before the module is
    // started.
    if (!Listen(&error)) {
        std::fprintf(stderr, "quorhost: %s\n", error.c_str());
        return kExitUsage;
    }
    // Two descriptors a connection: take what the hard limit allows.
    rlimit files{};
    // A failure here is no error: the relay then runs with the limit it was given.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // A peer that is gone shows as a write error, not as a signal.
    std::signal(SIGPIPE, SIG_IGN);

    // The engine has to exist before the records, which refer to it, and before QuorInit, which
    // gets its table.
    engine = std::make_unique<HostEngine>(options.config, this);
    records = std::make_unique<HostRecords>(*engine);
    if (options.inspect) {
        // The causes of stops and anomalies, which --fail-closed goes by.
        // Without a trace channel the relay still runs, and no stop has a
        // cause: --fail-closed then closes on every result 9.
        tracer = std::make_unique<TraceReader>(module);
        // Enabled before QuorInit, so that the module's causes are heard from its first call on.
        tracer->Enable(CauseTraceSetting(), [this](const TraceMessage& message) { engine->Trace(message, false); });
        // Runs on the main thread, so what the module allocates here belongs to the engine's
        // unbound account and not to a worker's.
        const int32_t init = module.Init(engine->Table(), engine->Registration());
        if (init != QUOR_OK) {
            std::fprintf(stderr, "quorhost: QuorInit returned %d\n", init);
            return kExitInput;
        }
    }
    // hardware_concurrency() may answer 0 when it does not know; one worker is the least, since
    // Accept takes a remainder by their number.
    const unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    auto policy = std::make_shared<const Policy>(initialPolicy_);
    // All workers are complete before the first thread starts, so workers_ does not change while
    // the threads run.
    for (unsigned i = 0; i < threads; ++i) {
        workers_.push_back(std::make_unique<Worker>(*this, i));
        workers_.back()->policy = policy;
    }
    // Event timestamps are the wall clock: the relay's start plus their offset.
    report_.SetCaptureStart(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() -
        NowUs());
    PrintStart();
    if (options.showEvents && options.format == Format::kText) {
        // The columns of the replay's scan lines, on a terminal of the default width.
        std::fprintf(out_, "\n%10s %4s  %-17s %-3s  %-7s %-40s %4s %7s  %s\n", "time", "conn", "event", "dir", "what",
                     "url", "hdrs", "body", "verdict -> result");
        std::fflush(out_);
    }

    // Registered before the threads start and the first client is accepted, so an early SIGTERM
    // already leads to an orderly drain.
    signals_.add(SIGTERM);
    signals_.add(SIGINT);
    signals_.add(SIGHUP);
    signals_.add(SIGUSR1);
    signals_.async_wait([this](const asio::error_code& failure, int number) {
        if (!failure) OnSignal(number);
    });
    for (auto& worker : workers_) {
        worker->thread = std::thread([this, w = worker.get()] {
            t_worker = w;
            // Has to outlive io.run(), because each module call on this thread, QuorFreeContext
            // included, is charged to the worker's account.
            const HostEngine::Binding binding(this, &w->account);
            w->io.run();
            t_worker = nullptr;
        });
    }
    Accept();
    io_.run();
    // A worker's thread ends when its last connection is gone. Finish needs that, as it reads the
    // accounts without a lock.
    for (auto& worker : workers_) worker->thread.join();
    return Finish();
}

int Server::Finish() {
    // Every context is freed by now, so QuorExit returns after its grace period.
    if (options.inspect) module.Exit();
    // Disabled only after QuorExit, so that what the module reports while shutting down is still
    // heard.
    if (tracer) tracer->Disable();
    PrintSummary("exit", true);
    const HostTotals host = Totals(true);
    const MemoryStats& memory = host.memory;
    uint64_t opened = 0;
    uint64_t closed = 0;
    for (const auto& worker : workers_) {
        opened += Load(worker->stats.contextsOpened);
        closed += Load(worker->stats.contextsClosed);
    }
    // The summary and the sums above have read the workers by now; host is a copy and stays
    // usable.
    workers_.clear();
    // Blocks still allocated after QuorExit, recorded violations or contexts left open each turn
    // the exit code into a failure, even if all traffic was relayed well.
    if (memory.liveBlocks != 0 || host.violationCount != 0 || opened != closed) {
        std::fprintf(stderr,
                     "quorhost: the module broke the host contract (%llu blocks left, %llu violations, %llu "
                     "contexts not closed)\n",
                     static_cast<unsigned long long>(memory.liveBlocks),
                     static_cast<unsigned long long>(host.violationCount),
                     static_cast<unsigned long long>(opened - closed));
        return kExitContract;
    }
    return kExitOk;
}

}  // namespace

bool ParseHostPort(const std::string& text, bool listen, std::string* host, uint16_t* port) {
    std::string portText;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        // The bracket has to be closed and followed by a colon. "[::1]:80" gives "::1" and "80",
        // while "[::1]" and "[::1]80" are refused.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        *host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        // The last colon divides host and port. An IPv6 address without brackets then leaves a
        // colon in the host and is refused below: "::1:80" would give "::1".
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            // A bare port such as "8080" is enough to listen on, but an upstream needs a host.
            if (!listen) return false;
            host->clear();
            portText = text;
        } else {
            *host = text.substr(0, colon);
            portText = text.substr(colon + 1);
            if (host->find(':') != std::string::npos) return false;  // IPv6 needs brackets
        }
    }
    // Reached for "8080" and ":8080" alike: both listen on the loopback address only, so listening
    // on every interface has to be asked for by address.
    if (host->empty()) {
        if (!listen) return false;
        *host = "127.0.0.1";
    }
    // Checked before std::stoul, which would accept a sign or leading blanks and throw on an empty
    // text. By this time *host may have been set, so the caller must not use it after a false.
    if (portText.empty() || portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const unsigned long value = std::stoul(portText);
    // Port 0 is allowed for listening, where the system then picks a free port, but it is nothing
    // one could connect to.
    if (value > 65535 || (!listen && value == 0)) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

// Runs until a signal has drained the relay and answers the process's exit code. The server keeps
// references to options, module, policy and report, which have to stay in place until it returns.
int RunRelay(const RelayOptions& options, ModuleLibrary& module, const Policy& policy, Report& report, std::FILE* out) {
    Server server(options, module, policy, report, out);
    return server.Run();
}

}  // namespace quorhost
