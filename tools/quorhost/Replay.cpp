#include "Replay.h"

#include <arpa/inet.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tins/ethernetII.h>
#include <tins/exceptions.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/loopback.h>
#include <tins/packet.h>
#include <tins/sll.h>
#include <tins/tcp_ip/stream_follower.h>
#include <cstring>
#include <fstream>

namespace quorhost {
namespace {

using Tins::TCPIP::Stream;
using Tins::TCPIP::StreamFollower;

int64_t Microseconds(const timeval& ts) {
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + static_cast<int64_t>(ts.tv_usec);
}

// One captured frame as a libtins packet, or null for a link type or frame it cannot read.
Tins::PDU* Decode(int linkType, const uint8_t* data, uint32_t length) {
    switch (linkType) {
        case DLT_EN10MB:
            return new Tins::EthernetII(data, length);
        case DLT_LINUX_SLL:
            return new Tins::SLL(data, length);
        case DLT_NULL:
        case DLT_LOOP:
            return new Tins::Loopback(data, length);
        case DLT_RAW:
        case DLT_IPV4:
        case DLT_IPV6:
            if (length == 0) return nullptr;
            if ((data[0] >> 4) == 4) return new Tins::IP(data, length);
            if ((data[0] >> 4) == 6) return new Tins::IPv6(data, length);
            return nullptr;
        default:
            return nullptr;
    }
}

bool SupportedLinkType(int linkType) {
    switch (linkType) {
        case DLT_EN10MB:
        case DLT_LINUX_SLL:
        case DLT_NULL:
        case DLT_LOOP:
        case DLT_RAW:
        case DLT_IPV4:
        case DLT_IPV6:
            return true;
        default:
            return false;
    }
}

std::string CaptureFormat(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    uint8_t magic[4] = {};
    in.read(reinterpret_cast<char*>(magic), 4);
    uint32_t value = 0;
    std::memcpy(&value, magic, 4);
    if (value == 0x0A0D0D0A) return "pcapng";
    return "pcap";
}

std::string FirstLine(const uint8_t* data, uint32_t length) {
    std::string_view text(reinterpret_cast<const char*>(data), length);
    const size_t end = text.find("\r\n");
    return std::string(text.substr(0, end));
}

bool IsZero(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

std::string_view HeaderName(std::string_view line) {
    const size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    return name;
}

std::string_view HeaderValue(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
}

bool SameName(std::string_view name, std::string_view lowerName) {
    if (name.size() != lowerName.size()) return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != lowerName[i]) return false;
    return true;
}

std::string_view ItemText(const ScanItem* item) {
    if (item->storage != SCAN_STORAGE_MEMORY || item->data == nullptr) return {};
    return {static_cast<const char*>(item->data), item->length};
}

}  // namespace

Replay::Replay(const ReplayOptions& options, ModuleLibrary& module, const Policy& policy, Report& report)
    : options_(options), module_(module), policy_(policy), report_(report) {}

Replay::~Replay() {
    if (pcap_ != nullptr) pcap_close(static_cast<pcap_t*>(pcap_));
}

bool Replay::OpenCapture(std::string* error) {
    struct stat info {};
    if (stat(options_.capture.c_str(), &info) != 0) {
        *error = "cannot read capture " + options_.capture + ": " + std::strerror(errno);
        return false;
    }
    summary_.captureBytes = static_cast<uint64_t>(info.st_size);
    char message[PCAP_ERRBUF_SIZE] = {};
    pcap_t* handle =
        pcap_open_offline_with_tstamp_precision(options_.capture.c_str(), PCAP_TSTAMP_PRECISION_MICRO, message);
    if (handle == nullptr) {
        *error = "cannot read capture " + options_.capture + ": " + message;
        return false;
    }
    pcap_ = handle;
    linkType_ = pcap_datalink(handle);
    const char* name = pcap_datalink_val_to_name(linkType_);
    summary_.linkType = name != nullptr ? name : "link type " + std::to_string(linkType_);
    summary_.captureFormat = CaptureFormat(options_.capture);
    if (!SupportedLinkType(linkType_)) {
        *error = "capture " + options_.capture + " has link type " + summary_.linkType +
                 "; quorhost reads EN10MB, LINUX_SLL, NULL, LOOP and RAW captures";
        return false;
    }
    return true;
}

int Replay::Run() {
    std::string error;
    if (!OpenCapture(&error)) {
        std::fprintf(stderr, "quorhost: %s\n", error.c_str());
        return kExitInput;
    }
    // File names without their folders, so that the output is the same wherever the files are.
    auto baseName = [](const std::string& path) {
        const size_t slash = path.find_last_of('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    };
    summary_.capture = baseName(options_.capture);
    report_.Header(summary_.capture, baseName(options_.policyPath), options_.moduleName);
    summary_.timing = options_.timing;
    showProgress_ = options_.progress && isatty(STDERR_FILENO) && summary_.captureBytes >= kProgressMinBytes;

    engine_ = std::make_unique<HostEngine>(options_.config, this);
    TraceReader tracer(module_);
    // Without a trace channel the replay still runs: the trace is an extra.
    if (options_.trace && !tracer.Enable(*options_.trace, [this](const std::string& text) { OnTrace(text); }))
        std::fprintf(stderr, "quorhost: --trace: %s\n", tracer.error().c_str());
    const int32_t init = module_.Init(engine_->Table(), engine_->Registration());
    if (init != QUOR_OK) {
        std::fprintf(stderr, "quorhost: QuorInit returned %d\n", init);
        return kExitInput;
    }

    StreamFollower follower;
    follower.new_stream_callback([this](Stream& stream) { OnNewStream(stream); });
    follower.stream_termination_callback([this](Stream& stream, StreamFollower::TerminationReason reason) {
        auto found = byStream_.find(&stream);
        if (found == byStream_.end()) return;
        const char* how = reason == StreamFollower::TIMEOUT         ? "idle timeout"
                          : reason == StreamFollower::BUFFERED_DATA ? "dropped: too much out-of-order data"
                                                                    : "dropped: too many SACKed segments";
        EndConnection(*found->second, how);
    });
    follower.follow_partial_streams(options_.followPartialStreams);

    auto* handle = static_cast<pcap_t*>(pcap_);
    const auto wallStart = std::chrono::steady_clock::now();
    lastProgress_ = wallStart;
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int rc = 0;
    int64_t lastUs = 0;
    while ((rc = pcap_next_ex(handle, &header, &data)) == 1) {
        ++summary_.packets;
        const int64_t us = Microseconds(header->ts);
        if (baseUs_ < 0) {
            baseUs_ = us;
            summary_.firstPacketUs = us;
        }
        lastUs = us;
        nowUs_ = us - baseUs_;
        // A frame cut by the snap length would feed the reassembler a payload
        // that is not what was sent.
        if (header->caplen < header->len) {
            ++summary_.undecodedPackets;
            continue;
        }
        try {
            Tins::PDU* pdu = Decode(linkType_, data, header->caplen);
            if (pdu == nullptr) {
                ++summary_.undecodedPackets;
                continue;
            }
            Tins::Packet packet(pdu, Tins::Timestamp(header->ts), Tins::Packet::own_pdu());
            follower.process_packet(packet);
        } catch (const Tins::exception_base&) {
            // A frame libtins cannot read (malformed, an option it does not know, ...).
            ++summary_.undecodedPackets;
        }
        if (showProgress_ && (summary_.packets & 63) == 0) Progress(false);
    }
    if (rc == -1) summary_.error = pcap_geterr(handle);
    if (summary_.packets > 0) summary_.durationUs = lastUs - summary_.firstPacketUs;

    // Connections still open when the capture ends, in the order they began.
    while (!connections_.empty()) EndConnection(*connections_.begin()->second, "end of capture");
    const auto wallEnd = std::chrono::steady_clock::now();
    if (showProgress_) Progress(true);

    // Every context is freed by now, so QuorExit returns after its grace period.
    const MemoryStats memory = engine_->Memory();
    module_.Exit();
    tracer.Disable();
    summary_.traceMessages = tracer.messages();
    summary_.tracing = options_.trace.has_value();

    summary_.wallSeconds = std::chrono::duration<double>(wallEnd - wallStart).count();
    summary_.moduleSeconds = std::chrono::duration<double>(moduleTime_).count();
    summary_.blocksAllocated = memory.allocations;
    summary_.blocksFreed = memory.frees;
    summary_.blocksLeft = memory.liveBlocks;
    summary_.bytesLeft = memory.liveBytes;
    summary_.peakBlocks = memory.peakBlocks;
    summary_.peakBytes = memory.peakBytes;
    summary_.violations = engine_->Violations();
    summary_.violationCount = engine_->ViolationCount();
    if (summary_.contextsOpened != summary_.contextsClosed) {
        summary_.violations.push_back(std::to_string(summary_.contextsOpened - summary_.contextsClosed) +
                                      " host contexts were never closed");
        ++summary_.violationCount;
    }
    report_.Finish(summary_);

    if (!summary_.error.empty()) {
        std::fprintf(stderr, "quorhost: capture %s is damaged after packet %llu: %s\n", options_.capture.c_str(),
                     static_cast<unsigned long long>(summary_.packets), summary_.error.c_str());
        return kExitInput;
    }
    if (summary_.blocksLeft != 0 || summary_.violationCount != 0) {
        std::fprintf(stderr, "quorhost: the module broke the host contract (%llu blocks left, %llu violations)\n",
                     static_cast<unsigned long long>(summary_.blocksLeft),
                     static_cast<unsigned long long>(summary_.violationCount));
        return kExitContract;
    }
    return kExitOk;
}

void Replay::OnTrace(const std::string& text) {
    // Inside QuorScanData the message waits with the scans of that call, to keep their order.
    if (feeding_ != nullptr) {
        CallEvent event{};
        event.kind = CallEvent::kTrace;
        event.trace = text;
        callEvents_.push_back(std::move(event));
        return;
    }
    report_.Trace(nowUs_, 0, text);
}

void Replay::Progress(bool final) {
    const auto now = std::chrono::steady_clock::now();
    if (!final && now - lastProgress_ < std::chrono::milliseconds(250)) return;
    lastProgress_ = now;
    if (final) {
        if (progressShown_) std::fprintf(stderr, "\r%70s\r", "");
        return;
    }
    progressShown_ = true;
    const long position = std::ftell(pcap_file(static_cast<pcap_t*>(pcap_)));
    if (position < 0) return;
    std::fprintf(stderr, "\rquorhost: %3d%% of %.1f MB, %llu packets, %llu connections",
                 static_cast<int>(100.0 * static_cast<double>(position) / static_cast<double>(summary_.captureBytes)),
                 static_cast<double>(summary_.captureBytes) / 1e6, static_cast<unsigned long long>(summary_.packets),
                 static_cast<unsigned long long>(summary_.connections));
}

// ---- Connections -------------------------------------------------------------

void Replay::OnNewStream(Stream& stream) {
    auto owned = std::make_unique<Connection>();
    Connection& connection = *owned;
    connection.id = ++nextId_;
    ++summary_.connections;

    const bool v6 = stream.is_v6();
    connection.clientAddressText = v6 ? stream.client_addr_v6().to_string() : stream.client_addr_v4().to_string();
    connection.serverAddressText = v6 ? stream.server_addr_v6().to_string() : stream.server_addr_v4().to_string();
    const std::string clientPort = std::to_string(stream.client_port());
    const std::string serverPort = std::to_string(stream.server_port());
    connection.endpoints.client =
        v6 ? "[" + connection.clientAddressText + "]:" + clientPort : connection.clientAddressText + ":" + clientPort;
    connection.endpoints.server =
        v6 ? "[" + connection.serverAddressText + "]:" + serverPort : connection.serverAddressText + ":" + serverPort;

    // The host sits on the server's side: local is the server end.
    ConnectionInfo& info = connection.info;
    info.hostValue1 = static_cast<uint32_t>(connection.id);
    info.hostValue2 = 0;
    info.localPort = stream.server_port();
    info.remotePort = stream.client_port();
    info.addressFamily = v6 ? QUOR_AF_INET6 : QUOR_AF_INET;
    const int family = v6 ? AF_INET6 : AF_INET;
    inet_pton(family, connection.serverAddressText.c_str(), info.localAddress);
    inet_pton(family, connection.clientAddressText.c_str(), info.remoteAddress);
    // The texts are dotted IPv4 only; an IPv6 connection has none. The module
    // uses them only to reset the connection, which a replay does for real
    // only with --live-reset.
    const bool texts = !v6 && options_.liveReset;
    info.localAddressText = texts ? connection.serverAddressText.c_str() : nullptr;
    info.remoteAddressText = texts ? connection.clientAddressText.c_str() : nullptr;
    info.hostTag1 = connection.id;
    info.hostTag2 = 0;
    info.secure = 0;
    connection.output.connection = &connection;
    connection.output.replay = this;

    Connection* raw = owned.get();
    stream.client_data_callback([this, raw](Stream& s) { OnData(*raw, 1, s.client_payload()); });
    stream.server_data_callback([this, raw](Stream& s) { OnData(*raw, 2, s.server_payload()); });
    stream.stream_closed_callback([this, raw](Stream& s) {
        const bool reset = s.client_flow().state() == Tins::TCPIP::Flow::RST_SENT ||
                           s.server_flow().state() == Tins::TCPIP::Flow::RST_SENT;
        EndConnection(*raw, reset ? "reset" : "fin");
    });
    if (stream.is_partial_stream()) stream.enable_recovery_mode(10 * 1024);
    connection.stream = &stream;
    byStream_[&stream] = raw;
    connections_.emplace(connection.id, std::move(owned));
}

void Replay::OnData(Connection& connection, uint32_t direction, const std::vector<uint8_t>& payload) {
    if (payload.empty()) return;
    connection.sawData = true;
    (direction == 1 ? summary_.bytesClientToServer : summary_.bytesServerToClient) += payload.size();
    switch (connection.state) {
        case State::kHttp:
            Feed(connection, direction, payload.data(), payload.size(), nowUs_);
            return;
        case State::kOther:
        case State::kStopped:
            summary_.bytesNotInspected += payload.size();
            return;
        case State::kUndecided:
            break;
    }
    connection.pending.push_back({direction, payload, nowUs_});
    connection.pendingBytes += payload.size();
    std::string& probe = direction == 1 ? connection.clientProbe : connection.serverProbe;
    if (probe.size() < kMaxProbeBytes)
        probe.append(reinterpret_cast<const char*>(payload.data()),
                     std::min(payload.size(), kMaxProbeBytes - probe.size()));
    // HTTP is client-first: the client's bytes decide. The server's are
    // asked only when the client has said nothing for too long.
    const std::string* decisive = nullptr;
    if (!connection.clientProbe.empty())
        decisive = &connection.clientProbe;
    else if (connection.pendingBytes > kMaxUndecidedBytes)
        decisive = &connection.serverProbe;
    if (decisive == nullptr) return;
    const int32_t answer =
        module_.IsSupport(0, 0, reinterpret_cast<const uint8_t*>(decisive->data()), decisive->size());
    if (answer == QUOR_NEED_MORE_DATA && connection.pendingBytes <= kMaxUndecidedBytes) return;
    Decide(connection, answer, decisive == &connection.clientProbe ? "client" : "server");
}

void Replay::Decide(Connection& connection, int32_t answer, const char* side) {
    if (answer == QUOR_OK) {
        report_.ConnectionOpened(connection.pending.empty() ? nowUs_ : connection.pending.front().timeUs, connection.id,
                                 connection.endpoints, "HTTP");
        StartHttp(connection);
        return;
    }
    connection.state = State::kOther;
    ++summary_.otherConnections;
    std::string protocol =
        std::string("not HTTP (QuorIsSupport ") + std::to_string(answer) + " on the " + side + "'s first bytes)";
    report_.ConnectionOpened(connection.pending.empty() ? nowUs_ : connection.pending.front().timeUs, connection.id,
                             connection.endpoints, protocol.c_str());
    summary_.bytesNotInspected += connection.pendingBytes;
    connection.pending.clear();
    connection.pendingBytes = 0;
}

void Replay::StartHttp(Connection& connection) {
    ++summary_.httpConnections;
    creating_ = &connection;
    connection.context = module_.CreateCtx(&connection.info, &Replay::OutputTrampoline, &connection.output);
    creating_ = nullptr;
    if (connection.context == nullptr) {
        report_.Note(nowUs_, connection.id, "QuorCreateCtx failed; the connection is not inspected");
        connection.state = State::kOther;
        summary_.bytesNotInspected += connection.pendingBytes;
        connection.pending.clear();
        connection.pendingBytes = 0;
        return;
    }
    connection.state = State::kHttp;
    std::vector<Pending> pending = std::move(connection.pending);
    connection.pending.clear();
    connection.pendingBytes = 0;
    for (const Pending& chunk : pending) {
        if (connection.state != State::kHttp) {
            summary_.bytesNotInspected += chunk.bytes.size();
            continue;
        }
        Feed(connection, chunk.direction, chunk.bytes.data(), chunk.bytes.size(), chunk.timeUs);
    }
}

void Replay::Feed(Connection& connection, uint32_t direction, const uint8_t* data, size_t length, int64_t timeUs) {
    const int64_t savedNow = nowUs_;
    nowUs_ = timeUs;
    feeding_ = &connection;
    callEvents_.clear();
    const auto start = std::chrono::steady_clock::now();
    const int32_t result = module_.ScanData(connection.context, data, length, static_cast<int32_t>(direction));
    moduleTime_ += std::chrono::steady_clock::now() - start;
    feeding_ = nullptr;
    ++summary_.scanDataCalls;
    ++summary_.results[result];
    summary_.bytesToModule += length;

    for (const CallEvent& event : callEvents_) {
        switch (event.kind) {
            case CallEvent::kScan:
                report_.Scan(event.scan, result);
                break;
            case CallEvent::kOutput:
                report_.Output(event.output);
                break;
            case CallEvent::kTrace:
                report_.Trace(nowUs_, connection.id, event.trace);
                break;
        }
    }
    callEvents_.clear();

    // What a host does next: a rewritten head lets the rest through; any
    // other action of the module, a block or a stop ends the inspection.
    std::string why;
    if (result == QUOR_STOP_INSPECTION) {
        why = "result 9: the module stops inspecting this connection";
    } else if (result == QUOR_BLOCKED) {
        why = "result 17: blocked; the host drops the connection";
    } else if (result == QUOR_HANDLED && connection.lastVerdict != VERDICT_REWRITE_HEAD) {
        switch (connection.lastVerdict) {
            case VERDICT_REPLACE_MESSAGE:
                why = "result 18: the module answered in the server's place";
                break;
            case VERDICT_RESET:
                why = "result 18: the module reset the connection";
                break;
            case VERDICT_RESET_AND_REPLACE:
                why = "result 18: the module reset the connection and answered in the server's place";
                break;
            default:
                why = "result 18: the module handled the connection";
        }
    }
    if (!why.empty()) {
        connection.state = State::kStopped;
        ++summary_.stoppedConnections;
        report_.InspectionStopped(nowUs_, connection.id, result, why + "; the rest is not inspected");
    }
    nowUs_ = savedNow;
}

void Replay::EndConnection(Connection& connection, const std::string& how) {
    if (connection.state == State::kUndecided) {
        // Too little to go on with while the connection lived: judge what there is.
        if (!connection.sawData) {
            ++summary_.otherConnections;
            report_.ConnectionOpened(nowUs_, connection.id, connection.endpoints, "no payload");
        } else {
            const bool client = !connection.clientProbe.empty();
            const std::string& probe = client ? connection.clientProbe : connection.serverProbe;
            const int32_t answer =
                module_.IsSupport(0, 0, reinterpret_cast<const uint8_t*>(probe.data()), probe.size());
            Decide(connection, answer, client ? "client" : "server");
        }
    }
    FreeContext(connection);
    report_.ConnectionEnded(nowUs_, connection.id, how, connection.transactions);
    // The follower forgets the stream right after this; so does the host.
    byStream_.erase(connection.stream);
    connections_.erase(connection.id);
}

void Replay::FreeContext(Connection& connection) {
    if (connection.context == nullptr) return;
    module_.FreeContext(connection.context);
    connection.context = nullptr;
    if (connection.contextOpen) {
        engine_->Violation("QuorFreeContext did not close the host context of connection " +
                           std::to_string(connection.id));
    }
}

// ---- Host callbacks ------------------------------------------------------------

uint64_t Replay::OnOpenContext(const ConnectionInfo* info) {
    if (creating_ == nullptr) {
        engine_->Violation("OpenContext outside QuorCreateCtx");
        return 0;
    }
    if (info != &creating_->info) engine_->Violation("OpenContext with another ConnectionInfo than the host's");
    if (creating_->contextOpen) engine_->Violation("OpenContext twice for one session");
    creating_->contextOpen = true;
    ++summary_.contextsOpened;
    return creating_->id;
}

void Replay::OnCloseContext(uint64_t context) {
    auto found = connections_.find(context);
    if (found == connections_.end() || !found->second->contextOpen) {
        engine_->Violation("CloseContext of a context that is not open");
        return;
    }
    found->second->contextOpen = false;
    ++summary_.contextsClosed;
}

void Replay::OnNotifyError(int32_t code) {
    ++summary_.notifiedErrors;
    report_.Note(nowUs_, 0, "the module notified error " + std::to_string(code));
}

int32_t Replay::OutputTrampoline(void* outputContext, uint32_t direction, const uint8_t* data, uint32_t length,
                                 uint32_t more, uint32_t kind) {
    auto* context = static_cast<OutputContext*>(outputContext);
    if (context == nullptr) return 0;
    try {
        context->replay->Output(*context->connection, direction, data, length, more, kind);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorhost: internal error in the output callback: %s\n", e.what());
    }
    return 0;
}

void Replay::Output(Connection& connection, uint32_t direction, const uint8_t* data, uint32_t length, uint32_t more,
                    uint32_t kind) {
    if (feeding_ != &connection) engine_->Violation("output outside the connection's QuorScanData call");
    if (data == nullptr && length != 0) {
        engine_->Violation("output of a null buffer");
        return;
    }
    if (direction != 1 && direction != 2) engine_->Violation("output in direction " + std::to_string(direction));
    if (kind != QUOR_OUTPUT_HEAD && kind != QUOR_OUTPUT_MESSAGE)
        engine_->Violation("output of kind " + std::to_string(kind));
    ++summary_.outputWrites;
    summary_.outputBytes += length;

    CallEvent event{};
    event.kind = CallEvent::kOutput;
    OutputEvent& out = event.output;
    out.timeUs = nowUs_;
    out.connection = connection.id;
    out.direction = direction;
    out.length = length;
    out.more = more;
    out.kind = kind;
    out.continued = connection.outputInProgress;
    if (!out.continued && length > 0) out.firstLine = FirstLine(data, length);
    if (length > 0) connection.outputSoFar.append(reinterpret_cast<const char*>(data), length);
    connection.outputInProgress = more != 0;
    if (more == 0) {
        if (connection.expectedOutput) out.matchesReplacement = *connection.expectedOutput == connection.outputSoFar;
        connection.expectedOutput.reset();
        connection.outputSoFar.clear();
    }
    callEvents_.push_back(std::move(event));
}

// ---- Scans ---------------------------------------------------------------------

bool Replay::CheckRequest(Connection& connection, ScanRequest* request) {
    if (feeding_ != &connection) engine_->Violation("Scan outside the connection's QuorScanData call");
    if (request == nullptr) {
        engine_->Violation("Scan without a request");
        return false;
    }
    if (request->requestKind != SCAN_REQUEST_KIND || request->requestVariant != SCAN_REQUEST_VARIANT ||
        request->recordSize != SCAN_RECORD_SIZE || request->reserved12 != 0)
        engine_->Violation("Scan request with unexpected kind, variant or size");
    if (!IsZero(request->reserved24, sizeof(request->reserved24)))
        engine_->Violation("Scan request with non-zero reserved bytes");
    size_t size = 0;
    if (request->record == nullptr) return false;
    if (!engine_->IsLiveBlock(request->record, &size) || size != SCAN_RECORD_SIZE) {
        engine_->Violation("Scan with a record that is not a live host block of 7192 bytes");
        return false;
    }
    return true;
}

std::vector<ScanItem*> Replay::Items(ScanRecord* record) {
    std::vector<ScanItem*> items;
    for (ScanItem* item = record->itemList; item != nullptr; item = item->next) {
        size_t size = 0;
        if (items.size() >= kMaxItemsPerRecord || !engine_->IsLiveBlock(item, &size) || size < sizeof(ScanItem)) {
            engine_->Violation("a record's item chain holds a block that is not a live item");
            break;
        }
        if (item->storage == SCAN_STORAGE_MEMORY && item->data != nullptr &&
            (!engine_->IsLiveBlock(item->data, &size) || size < item->length)) {
            engine_->Violation("an item's data is not a live host block of its length");
            break;
        }
        items.push_back(item);
    }
    return items;
}

ScanItem* Replay::NewTextItem(uint32_t kind, std::string_view text) {
    auto* item = static_cast<ScanItem*>(engine_->Allocate(sizeof(ScanItem)));
    auto* data = static_cast<char*>(engine_->Allocate(text.size() + 1));
    if (item == nullptr || data == nullptr) {
        engine_->Release(item);
        engine_->Release(data);
        return nullptr;
    }
    std::memset(item, 0, sizeof(ScanItem));
    std::memcpy(data, text.data(), text.size());
    data[text.size()] = '\0';
    item->kind = kind;
    item->storage = SCAN_STORAGE_MEMORY;
    item->data = data;
    item->length = static_cast<uint32_t>(text.size());
    return item;
}

void Replay::FreeItem(ScanItem* item) {
    // The host never deletes a file behind a storage-2 item: only the module
    // creates such paths on its side, and it deletes them itself.
    engine_->Release(item->data);
    engine_->Release(item);
}

void Replay::ReplaceMessage(ScanRecord* record, const Replacement& replacement) {
    for (ScanItem* item : Items(record)) FreeItem(item);
    record->itemList = nullptr;
    ScanItem* head = NewTextItem(SCAN_ITEM_STATUS_LINE, replacement.head);
    ScanItem* body = replacement.body.empty() ? nullptr : NewTextItem(SCAN_ITEM_BODY, replacement.body);
    if (head == nullptr) return;
    head->next = body;
    record->itemList = head;
}

void Replay::RewriteHead(ScanRecord* record, const HeadRewrite& rewrite) {
    std::vector<ScanItem*> kept;
    ScanItem* body = nullptr;
    for (ScanItem* item : Items(record)) {
        if (item->kind == SCAN_ITEM_BODY) {
            body = item;
            continue;
        }
        if (item->kind == SCAN_ITEM_HEADER_LINE) {
            const std::string_view name = HeaderName(ItemText(item));
            bool removed = false;
            for (const auto& lower : rewrite.removeHeaders) removed = removed || SameName(name, lower);
            if (removed) {
                FreeItem(item);
                continue;
            }
        }
        if ((item->kind == SCAN_ITEM_REQUEST_LINE || item->kind == SCAN_ITEM_STATUS_LINE) && rewrite.line) {
            ScanItem* replaced = NewTextItem(item->kind, *rewrite.line);
            if (replaced != nullptr) {
                FreeItem(item);
                item = replaced;
            }
        }
        kept.push_back(item);
    }
    for (const auto& line : rewrite.addHeaders) {
        ScanItem* added = NewTextItem(SCAN_ITEM_HEADER_LINE, line);
        if (added != nullptr) kept.push_back(added);
    }
    if (body != nullptr) kept.push_back(body);
    record->itemList = kept.empty() ? nullptr : kept.front();
    for (size_t i = 0; i < kept.size(); ++i) kept[i]->next = i + 1 < kept.size() ? kept[i + 1] : nullptr;
}

std::string Replay::HeadText(ScanRecord* record) {
    std::string text;
    for (ScanItem* item : Items(record)) {
        if (item->kind == SCAN_ITEM_BODY || item->storage != SCAN_STORAGE_MEMORY) continue;
        text += ItemText(item);
        text += "\r\n";
    }
    return text + "\r\n";
}

int32_t Replay::OnScan(uint64_t context, ScanRequest* request) {
    auto found = connections_.find(context);
    if (found == connections_.end()) {
        engine_->Violation("Scan with an unknown host context");
        return VERDICT_PASS;
    }
    Connection& connection = *found->second;
    if (!CheckRequest(connection, request)) return VERDICT_PASS;
    ScanRecord* record = request->record;

    ScanView view;
    view.point = record->scanPoint;
    const size_t urlLength = strnlen(record->url, SCAN_URL_SIZE);
    view.url = std::string_view(record->url, urlLength);
    std::string requestMethod;
    std::string requestHost;
    const ScanItem* bodyItem = nullptr;
    for (ScanItem* item : Items(record)) {
        const std::string_view text = ItemText(item);
        switch (item->kind) {
            case SCAN_ITEM_REQUEST_LINE:
                requestMethod = std::string(text.substr(0, text.find(' ')));
                break;
            case SCAN_ITEM_STATUS_LINE: {
                const size_t space = text.find(' ');
                if (space != std::string_view::npos && space + 4 <= text.size()) {
                    const std::string_view code = text.substr(space + 1, 3);
                    if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
                        view.status = std::stoi(std::string(code));
                }
                break;
            }
            case SCAN_ITEM_HEADER_LINE:
                view.headerLines.push_back(text);
                if (SameName(HeaderName(text), "host")) requestHost = std::string(HeaderValue(text));
                break;
            case SCAN_ITEM_BODY:
                bodyItem = item;
                break;
            default:
                break;
        }
    }
    if (bodyItem != nullptr) {
        view.hasBody = true;
        view.body = ItemText(bodyItem);
    }

    // The record of a response names no method or Host: the host pairs
    // responses with the requests it saw, as the module does.
    switch (record->scanPoint) {
        case SCAN_REQUEST_HEAD:
            ++summary_.transactions;
            ++connection.transactions;
            if (connection.requests.size() >= kMaxQueuedRequests) connection.requests.pop_front();
            connection.requests.push_back({requestMethod, requestHost});
            view.method = connection.requests.back().method;
            view.host = connection.requests.back().host;
            break;
        case SCAN_REQUEST_BODY:
            if (!connection.requests.empty()) {
                view.method = connection.requests.back().method;
                view.host = connection.requests.back().host;
            }
            break;
        case SCAN_RESPONSE_PRE_HEAD:
        case SCAN_RESPONSE_HEAD:
            if (!connection.requests.empty()) {
                connection.response = connection.requests.front();
                if (record->scanPoint == SCAN_RESPONSE_HEAD) connection.requests.pop_front();
            }
            [[fallthrough]];
        default:
            view.method = connection.response.method;
            view.host = connection.response.host;
            break;
    }

    CallEvent event{};
    event.kind = CallEvent::kScan;
    ScanEvent& scan = event.scan;
    scan.timeUs = nowUs_;
    scan.connection = connection.id;
    scan.point = record->scanPoint;
    scan.direction = record->direction;
    scan.flags = record->flags;
    scan.method = std::string(view.method);
    scan.status = view.status;
    scan.url = std::string(view.url);
    scan.headerLines = static_cast<uint32_t>(view.headerLines.size());
    scan.hasBody = view.hasBody;
    scan.bodyLength = view.hasBody ? bodyItem->length : 0;
    if (!IsZero(record->bodyDigest, SCAN_DIGEST_SIZE)) {
        Sha1 digest{};
        std::memcpy(digest.data(), record->bodyDigest, digest.size());
        scan.digest = digest;
        // The digest belongs to this body only while the module kept 0x80 set.
        if (view.hasBody && (record->flags & SCAN_FLAG_WANT_DIGEST) != 0 &&
            (record->scanPoint == SCAN_RESPONSE_BODY || record->scanPoint == SCAN_REQUEST_BODY))
            scan.digestMatches = ComputeSha1(view.body) == digest;
    }

    const Decision decision = policy_.Evaluate(view);
    if (decision.wantDigest) {
        record->flags |= SCAN_FLAG_WANT_DIGEST;
        scan.askedDigest = true;
    }
    if (decision.rule != nullptr) {
        scan.rule = decision.rule->name;
        if (decision.rule->replace) {
            ReplaceMessage(record, *decision.rule->replace);
            connection.expectedOutput = decision.rule->replace->head + "\r\n" + decision.rule->replace->body;
        }
        if (decision.verdict == VERDICT_REWRITE_HEAD) {
            if (decision.rule->rewrite) RewriteHead(record, *decision.rule->rewrite);
            connection.expectedOutput = HeadText(record);
        }
    }
    scan.verdict = decision.verdict;
    connection.lastVerdict = decision.verdict;

    const char* pointName = ScanPointName(record->scanPoint);
    ++summary_.scansByPoint[pointName != nullptr ? pointName : "point " + std::to_string(record->scanPoint)];
    const char* verdictName = VerdictName(decision.verdict);
    ++summary_.verdicts[verdictName != nullptr ? verdictName : "verdict " + std::to_string(decision.verdict)];
    callEvents_.push_back(std::move(event));
    return decision.verdict;
}

}  // namespace quorhost
