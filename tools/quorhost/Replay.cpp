// SPDX-License-Identifier: MIT
#include "Replay.h"

#include <arpa/inet.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <tins/dot1q.h>
#include <tins/exceptions.h>
#include <tins/ip.h>
#include <tins/ip_reassembler.h>
#include <tins/ipv6.h>
#include <tins/packet.h>
#include <tins/rawpdu.h>
#include <tins/tcp.h>
#include <tins/tcp_ip/stream_follower.h>
#include <algorithm>
#include <cstring>
#include <tuple>

namespace quorhost {
namespace {

using Tins::TCPIP::Stream;
using Tins::TCPIP::StreamFollower;

// The seconds are widened before the multiplication, so the product is computed in 64 bits. 2 s
// and 5 us give 2000005.
int64_t Microseconds(const timeval& ts) {
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + static_cast<int64_t>(ts.tv_usec);
}

// TCP sequence numbers compare modulo 2^32.
bool SeqAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// An endpoint as a key: the address's bytes and the port's, with no text made per packet.
std::string Endpoint(const Tins::IPv4Address& address, uint16_t port) {
    // The integer's raw memory goes into the key, 4 bytes plus 2 for the port. Keys are compared
    // only within one run, so the byte order of either number does not matter.
    const uint32_t bytes = address;
    std::string endpoint(reinterpret_cast<const char*>(&bytes), sizeof(bytes));
    endpoint.append(reinterpret_cast<const char*>(&port), sizeof(port));
    return endpoint;
}

// 16 address bytes and 2 port bytes, against 6 bytes in all for IPv4. The fixed lengths keep the
// two families apart and make Key unambiguous even when an address byte equals its "/" separator.
std::string Endpoint(const Tins::IPv6Address& address, uint16_t port) {
    std::string endpoint(address.begin(), address.end());
    endpoint.append(reinterpret_cast<const char*>(&port), sizeof(port));
    return endpoint;
}

// Both endpoints of a connection in either order, as one key.
std::string Key(const std::string& a, const std::string& b) { return a < b ? a + "/" + b : b + "/" + a; }

// The same number for a connection in every replay of it: FNV-1a over its
// endpoints and first packet's time, kept within the 53 bits that a JSON
// reader's double holds exactly.
uint64_t FlowId(const FlowRef& flow, int64_t firstUs) {
    // The 64-bit FNV-1a offset basis. The products below wrap modulo 2^64, which unsigned
    // arithmetic defines and the hash needs.
    uint64_t hash = 14695981039346656037ULL;
    auto mix = [&hash](const std::string& text) {
        for (unsigned char c : text) {
            hash ^= c;
            hash *= 1099511628211ULL;
        }
    };
    // Client and server are hashed in that order, so swapped roles give another number: the roles
    // must be settled before this is called. The absolute packet time tells apart two connections
    // that use the same ports one after the other.
    mix(flow.client + ">" + flow.server + "@" + std::to_string(firstUs));
    // Keeps the low 53 bits, so the largest possible id is 9007199254740991.
    return hash & ((1ULL << 53) - 1);
}

// Zero takes the plural too: "0 bytes", "1 byte", "2 bytes".
std::string Plural(uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Names the sender of a direction, not its target: bytes on their way to the server belong to the
// client's stream.
const char* SideName(HostDirection direction) { return direction == HostDirection::kToServer ? "client" : "server"; }

// The TCP payload as sent: what the IP header says, whatever the capture kept.
uint32_t WirePayload(const Tins::PDU& pdu, const Tins::TCP& tcp) {
    // Stays 0 when the packet has neither IP header, which makes the result 0. For IPv4, a total
    // length of 1500 with a 20-byte IP header and a 32-byte TCP header gives 1448.
    uint32_t ipPayload = 0;
    if (const auto* ip = pdu.find_pdu<Tins::IP>()) {
        ipPayload = ip->tot_len() > ip->header_size() ? ip->tot_len() - ip->header_size() : 0;
    } else if (const auto* ip6 = pdu.find_pdu<Tins::IPv6>()) {
        // The fixed IPv6 header is 40 bytes, and what header_size() has beyond that is extension
        // headers, which the payload length counts as well. With 8 bytes of extensions, a payload
        // length of 1028 leaves 1020 for TCP.
        const uint32_t extensions = ip6->header_size() - 40;
        ipPayload = ip6->payload_length() > extensions ? ip6->payload_length() - extensions : 0;
    }
    // The comparison before the subtraction gives 0 for lengths that contradict each other, where
    // the unsigned difference would wrap to a number near 2^32.
    return ipPayload > tcp.header_size() ? ipPayload - tcp.header_size() : 0;
}

}  // namespace

Replay::Replay(const ReplayOptions& options, const CaptureInput& input, ModuleLibrary& module, HostEngine& engine,
               const Policy& policy, Report& report, std::FILE* warnings)
    : options_(options),
      input_(input),
      module_(module),
      engine_(engine),
      records_(engine),
      policy_(policy),
      report_(report),
      warnings_(warnings) {}

Replay::~Replay() = default;

bool Replay::Play() {
    CaptureSource source;
    std::string error;
    summary_.capture = input_.name;
    summary_.files = 1;
    summary_.timing = options_.timing;
    summary_.tracing = options_.tracing;
    if (!source.Open(input_.path, options_.filter, &error)) {
        std::fprintf(warnings_, "quorhost: %s\n", error.c_str());
        summary_.error = error;
        return false;
    }
    summary_.captureBytes = source.size();
    summary_.captureFormat = source.format();
    summary_.compression = source.compression();
    summary_.linkType = source.linkTypeName();
    summary_.snapLength = source.snapLength();
    // File names without their folders, so that the output is the same wherever the files are.
    auto baseName = [](const std::string& path) {
        const size_t slash = path.find_last_of('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    };
    report_.Header(input_.name, baseName(options_.policyPath), options_.moduleName);
    for (const std::string& text : preface_) OnTrace(text);
    showProgress_ = options_.progress && isatty(STDERR_FILENO) && source.size().value_or(0) >= kProgressMinBytes;

    const HostEngine::Binding binding(this, &account_);
    const auto wallStart = std::chrono::steady_clock::now();
    lastProgress_ = wallStart;
    ReadPackets(source);
    const auto wallEnd = std::chrono::steady_clock::now();
    summary_.linkType = source.linkTypeName();  // a pcapng file's interfaces come as its frames do
    if (showProgress_) Progress(source, true);

    const MemoryStats memory = engine_.Memory();
    summary_.wallSeconds = std::chrono::duration<double>(wallEnd - wallStart).count();
    summary_.moduleSeconds = std::chrono::duration<double>(moduleTime_).count();
    summary_.memory = memory;
    summary_.violations = account_.violations;
    summary_.violationCount = account_.violationCount;
    if (summary_.contextsOpened != summary_.contextsClosed) {
        summary_.violations.push_back(std::to_string(summary_.contextsOpened - summary_.contextsClosed) +
                                      " host contexts were never closed");
        ++summary_.violationCount;
    }
    return true;
}

ExitStatus Replay::Finish() {
    if (options_.brief)
        report_.FinishBrief(summary_);
    else
        report_.Finish(summary_);

    if (!summary_.error.empty()) {
        std::fprintf(warnings_, "quorhost: capture %s is damaged after packet %llu: %s\n", input_.name.c_str(),
                     static_cast<unsigned long long>(summary_.packets), summary_.error.c_str());
        return kExitInput;
    }
    if (summary_.memory.liveBlocks != 0 || summary_.violationCount != 0) {
        std::fprintf(warnings_, "quorhost: the module broke the host contract (%llu blocks left, %llu violations)\n",
                     static_cast<unsigned long long>(summary_.memory.liveBlocks),
                     static_cast<unsigned long long>(summary_.violationCount));
        return kExitContract;
    }
    if (options_.strict && summary_.quality.Anomalies() > 0) {
        std::fprintf(warnings_, "quorhost: %s: %llu capture anomalies (--strict)\n", input_.name.c_str(),
                     static_cast<unsigned long long>(summary_.quality.Anomalies()));
        return kExitQuality;
    }
    return kExitOk;
}

void Replay::ReadPackets(CaptureSource& source) {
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

    Tins::IPv4Reassembler reassembler;
    // The fragments held, by datagram: the first one's packet and how many.
    using Fragments = std::tuple<uint32_t, uint32_t, uint16_t>;
    std::map<Fragments, uint64_t> heldFragments;
    std::map<Fragments, uint64_t> heldCounts;

    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int rc = 0;
    int64_t lastUs = 0;
    while ((rc = source.Next(&header, &data)) == 1) {
        ++summary_.packets;
        packet_ = summary_.packets;
        if (!source.Matches(header, data)) {
            ++summary_.filteredPackets;
            continue;
        }
        const int64_t us = Microseconds(header->ts);
        if (baseUs_ < 0) {
            baseUs_ = us;
            summary_.firstPacketUs = us;
            report_.SetCaptureStart(us);
        }
        lastUs = us;
        nowUs_ = us - baseUs_;
        CaptureSource::Decoded decoded = source.Decode(*header, data);
        if (decoded.pdu == nullptr) {
            Undecoded(decoded, *header);
            continue;
        }
        try {
            Tins::Packet packet(decoded.pdu, Tins::Timestamp(header->ts), Tins::Packet::own_pdu());
            // IPv4 fragments wait for the rest of their datagram, which comes
            // as one packet with the last of them (as tshark reassembles them).
            if (const auto* ip = packet.pdu()->find_pdu<Tins::IP>(); ip != nullptr && ip->is_fragmented()) {
                const Fragments key{ip->src_addr(), ip->dst_addr(), ip->id()};
                if (reassembler.process(*packet.pdu()) == Tins::IPv4Reassembler::FRAGMENTED) {
                    heldFragments.try_emplace(key, packet_);
                    ++heldCounts[key];
                    continue;
                }
                heldFragments.erase(key);
                heldCounts.erase(key);
            }
            const std::string key = Inspect(*packet.pdu(), *header);
            // Counted before the packet can close its connection, or after it opened one.
            auto known = key.empty() ? byKey_.end() : byKey_.find(key);
            if (known != byKey_.end())
                CountFrame(known->second->counts, known->second->tinsClient, *packet.pdu(), header->len);
            auto closed = known != byKey_.end() || key.empty() ? closedByKey_.end() : closedByKey_.find(key);
            if (closed != closedByKey_.end()) {
                const auto* tcp = packet.pdu()->find_pdu<Tins::TCP>();
                // A new connection on the same ports ends the old one's flow.
                if (tcp != nullptr && (tcp->flags() & Tins::TCP::SYN) != 0 && (tcp->flags() & Tins::TCP::ACK) == 0) {
                    FlushFlows(true);
                } else {
                    CountFrame(closed->second->counts, closed->second->tinsClient, *packet.pdu(), header->len);
                    closed->second->lastPacket = packet_;
                }
            }
            follower.process_packet(packet);
            // The packet may have opened, advanced or closed its connection.
            auto found = key.empty() ? byKey_.end() : byKey_.find(key);
            if (found != byKey_.end() && known == byKey_.end())
                CountFrame(found->second->counts, found->second->tinsClient, *packet.pdu(), header->len);
            if (found != byKey_.end()) CheckHoles(*found->second, false);
            if (!closedFlows_.empty()) FlushFlows(false);
        } catch (const Tins::exception_base& e) {
            // A frame libtins cannot follow (a TCP option it does not know, ...).
            Undecoded(
                {nullptr, CaptureSource::kMalformed, std::string("headers libtins cannot follow (") + e.what() + ")"},
                *header);
        }
        if (showProgress_ && (summary_.packets & 63) == 0) Progress(source, false);
    }
    if (rc == -1) summary_.error = source.error();
    if (summary_.packets > 0) summary_.durationUs = lastUs - summary_.firstPacketUs;

    // Datagrams the capture never completed: their fragments reach no connection.
    for (const auto& [key, first] : heldFragments) {
        const uint64_t count = heldCounts[key];
        const uint64_t savedPacket = packet_;
        packet_ = first;
        summary_.undecodedPackets += count - 1;
        summary_.undecodedReasons[CaptureSource::kFragment] += count - 1;
        Undecoded({nullptr, CaptureSource::kFragment,
                   "an IPv4 fragment of a datagram whose other fragments the capture lacks (" +
                       Plural(count, "fragment", "fragments") + " of it captured)"},
                  pcap_pkthdr{});
        packet_ = savedPacket;
    }

    // Connections still open when the capture ends, in the order they began.
    FlushFlows(true);
    while (!connections_.empty()) EndConnection(*connections_.begin()->second, "end of capture");
    for (const auto& [key, bytes] : partialStreams_) summary_.quality.partialBytes += bytes;
}

void Replay::CutFrame(const pcap_pkthdr& header) {
    ++summary_.quality.cutFrames;
    // The frames tell the length they were cut to; a file header's snap
    // length may be 0 (pcapng: none) or not what the capturing tool applied.
    summary_.cutLength = std::max(summary_.cutLength, header.caplen);
    if (snapLengthReported_) return;
    snapLengthReported_ = true;
    Anomaly anomaly;
    anomaly.kind = Anomaly::kSnapLength;
    anomaly.place = Place(nullptr);
    anomaly.snapLength = header.caplen;
    std::string headerSays;
    if (summary_.snapLength == 0)
        headerSays = "; the capture's header names none";
    else if (summary_.snapLength != header.caplen)
        headerSays = "; the capture's header says " + std::to_string(summary_.snapLength);
    anomaly.text = "frames are cut by a snap length of " + std::to_string(header.caplen) + " bytes (first: packet " +
                   std::to_string(packet_) + ", " + std::to_string(header.len) + " bytes on the wire" + headerSays +
                   "); what they carried beyond it is missing";
    Warn(anomaly);
}

void Replay::Undecoded(const CaptureSource::Decoded& decoded, const pcap_pkthdr& header) {
    ++summary_.undecodedPackets;
    // A frame cut inside its headers lost its payload, whichever stream it was of.
    if (std::string_view(decoded.reason) == CaptureSource::kCutHeaders) CutFrame(header);
    // The first frame of each reason is named; the summary counts them all.
    if (summary_.undecodedReasons[decoded.reason]++ > 0) return;
    Anomaly anomaly;
    anomaly.kind = Anomaly::kUndecoded;
    anomaly.place = Place(nullptr);
    anomaly.reason = decoded.reason;
    anomaly.text = "packet " + std::to_string(packet_) + " is not decoded: " + decoded.detail +
                   "; the summary counts such frames as " + decoded.reason;
    Warn(anomaly);
}

std::string Replay::Inspect(Tins::PDU& pdu, const pcap_pkthdr& header) {
    const bool frameCut = header.caplen < header.len;
    auto* tcp = pdu.find_pdu<Tins::TCP>();
    if (tcp == nullptr) return {};
    std::string from, to;
    const auto* ip = pdu.find_pdu<Tins::IP>();
    const auto* ip6 = ip == nullptr ? pdu.find_pdu<Tins::IPv6>() : nullptr;
    if (ip != nullptr) {
        from = Endpoint(ip->src_addr(), tcp->sport());
        to = Endpoint(ip->dst_addr(), tcp->dport());
    } else if (ip6 != nullptr) {
        from = Endpoint(ip6->src_addr(), tcp->sport());
        to = Endpoint(ip6->dst_addr(), tcp->dport());
    } else {
        return {};
    }
    const std::string key = Key(from, to);
    const auto* raw = tcp->find_pdu<Tins::RawPDU>();
    const uint32_t captured = raw != nullptr ? raw->payload_size() : 0;
    // A frame cut inside its TCP payload keeps what was captured of it, and
    // the rest becomes a hole of its stream; one cut only in a trailer lost nothing.
    const bool payloadCut = frameCut && WirePayload(pdu, *tcp) > captured;
    const uint32_t wire = payloadCut ? WirePayload(pdu, *tcp) : captured;
    if (payloadCut) {
        CutFrame(header);
    }
    const bool syn = (tcp->flags() & Tins::TCP::SYN) != 0;
    auto found = byKey_.find(key);
    if (found == byKey_.end()) {
        if (syn) {
            partialStreams_.erase(key);
        } else if (wire > 0 && !options_.followPartialStreams) {
            auto [partial, added] = partialStreams_.emplace(key, 0);
            partial->second += wire;
            if (added) {
                ++summary_.quality.partialStreams;
                // Its sides as a reader would guess them: a status line comes
                // from the server, else the lower port serves.
                const std::string_view start =
                    raw != nullptr
                        ? std::string_view(reinterpret_cast<const char*>(raw->payload().data()), raw->payload().size())
                        : std::string_view();
                const bool fromServer =
                    MessageTracker::Classify(start) == MessageTracker::Start::kResponse ||
                    (MessageTracker::Classify(start) != MessageTracker::Start::kRequest && tcp->sport() < tcp->dport());
                FlowRef flow;
                const std::string source = ip != nullptr ? ip->src_addr().to_string() : ip6->src_addr().to_string();
                const std::string destination =
                    ip != nullptr ? ip->dst_addr().to_string() : ip6->dst_addr().to_string();
                flow.clientIp = fromServer ? destination : source;
                flow.serverIp = fromServer ? source : destination;
                flow.clientPort = fromServer ? tcp->dport() : tcp->sport();
                flow.serverPort = fromServer ? tcp->sport() : tcp->dport();
                const bool v6 = flow.clientIp.find(':') != std::string::npos;
                flow.client = (v6 ? "[" + flow.clientIp + "]" : flow.clientIp) + ":" + std::to_string(flow.clientPort);
                flow.server = (v6 ? "[" + flow.serverIp + "]" : flow.serverIp) + ":" + std::to_string(flow.serverPort);
                flow.flowId = FlowId(flow, baseUs_ + nowUs_);
                Anomaly anomaly;
                anomaly.kind = Anomaly::kNoHandshake;
                anomaly.place = {nowUs_, packet_, &flow};
                anomaly.text = "no handshake captured: the stream is not replayed (--follow-partial follows it)";
                Warn(anomaly);
            }
        }
        return key;
    }
    Connection& connection = *found->second;
    Side& side = connection.sides[from == connection.tinsClient ? kTinsClient : kTinsServer];
    side.sawPacket = true;
    if (payloadCut) {
        ++connection.quality.cutFrames;
        ++side.cutSinceHole;
    }
    if ((tcp->flags() & Tins::TCP::ACK) != 0 && (!side.ackSeen || SeqAfter(tcp->ack_seq(), side.ack))) {
        side.ack = tcp->ack_seq();
        side.ackSeen = true;
    }
    if ((tcp->flags() & Tins::TCP::FIN) != 0) {
        side.finSeen = true;
        side.finEnd = tcp->seq() + wire;
    }
    // An acknowledgement that proves a hole ends the session before this
    // packet's own data reaches the module.
    CheckHoles(connection, false);
    return key;
}

void Replay::Progress(const CaptureSource& source, bool final) {
    const auto now = std::chrono::steady_clock::now();
    // At most four updates a second; the final call is exempt, as it has to clear the line.
    if (!final && now - lastProgress_ < std::chrono::milliseconds(250)) return;
    lastProgress_ = now;
    if (final) {
        // Overwrites the progress line with 70 blanks and returns to its start, so that later
        // messages begin on a clean line. Nothing is written if no progress was ever due.
        if (progressShown_) std::fprintf(stderr, "\r%70s\r", "");
        return;
    }
    progressShown_ = true;
    const std::optional<uint64_t> position = source.position();
    if (!position || !source.size()) return;
    std::fprintf(stderr, "\rquorhost: %3d%% of %.1f MB, %llu packets, %llu connections",
                 static_cast<int>(100.0 * static_cast<double>(*position) / static_cast<double>(*source.size())),
                 static_cast<double>(*source.size()) / 1e6, static_cast<unsigned long long>(summary_.packets),
                 static_cast<unsigned long long>(summary_.connections));
}

void Replay::OnTrace(const std::string& text) {
    ++summary_.traceMessages;
    // Inside QuorScanData the message waits with the scans of that call, to keep their order.
    if (feeding_ != nullptr) {
        CallEvent event{};
        event.kind = CallEvent::kTrace;
        event.trace = text;
        callEvents_.push_back(std::move(event));
        return;
    }
    report_.Trace(Place(nullptr), text);
}

void Replay::OnModuleCause(const ModuleCause& cause) {
    switch (cause.kind) {
        case ModuleCause::kAnomaly:
            ++summary_.moduleAnomalies[cause.cause];
            if (feeding_ == nullptr) return;
            NoteModuleAnomaly(*feeding_, cause);
            // Where the module framed a message otherwise than http-parser does, only it can say where it ended.
            if (feeding_->tracker != nullptr && (cause.cause == "HTTP/0.9" || cause.cause == "bad line" ||
                                                 cause.cause == "ambiguous framing" || cause.cause == "bad chunk size"))
                feeding_->tracker->Yield(cause.direction == ModuleCause::kResponse ? HostDirection::kToClient
                                                                                   : HostDirection::kToServer);
            return;
        case ModuleCause::kStopped:
            // Named once, in the call that first answers 9.
            if (feeding_ != nullptr && !feeding_->stopCause) {
                feeding_->stopCause = cause;
                // A stop the host's own verdict asked for is no anomaly of the traffic.
                if (cause.cause != "verdict") NoteModuleAnomaly(*feeding_, cause);
            }
            return;
        case ModuleCause::kNotSupported:
            if (probing_ != nullptr) probing_->notHttpCause = cause.cause;
            return;
    }
}

void Replay::NoteModuleAnomaly(Connection& connection, const ModuleCause& cause) {
    CallEvent event{};
    event.kind = CallEvent::kAnomaly;
    event.anomaly = AnomalyOf(cause, callEvents_, connection.lastTx, Place(&connection));
    const ModuleAnomaly& anomaly = event.anomaly;
    if (options_.httpEvents && anomaly.txId) {
        // The scan may have completed its transaction already, in this very call.
        HttpTransaction* tx = connection.http.Find(*anomaly.txId);
        for (auto it = completed_.rbegin(); it != completed_.rend() && tx == nullptr; ++it)
            if (it->txId == *anomaly.txId) tx = &*it;
        if (tx != nullptr) MarkCut(*tx, anomaly.direction, anomaly.cause);
    }
    callEvents_.push_back(std::move(event));
}

void Replay::Warn(const Anomaly& anomaly) { report_.CaptureAnomaly(anomaly); }

void Replay::ReportFlow(const ClosedFlow& closed) {
    // Counted by libtins' sides, before the host knew which one serves.
    FlowCounts counts = closed.counts;
    if (closed.swapped) {
        std::swap(counts.packets[0], counts.packets[1]);
        std::swap(counts.bytes[0], counts.bytes[1]);
    }
    report_.Flow({counts.lastUs, closed.lastPacket, &closed.flow}, counts, closed.how, closed.http);
}

void Replay::FlushFlows(bool all) {
    while (!closedFlows_.empty() && (all || nowUs_ - closedFlows_.front()->closedUs > kFlowLingerUs)) {
        ReportFlow(*closedFlows_.front());
        closedByKey_.erase(closedFlows_.front()->key);
        closedFlows_.pop_front();
    }
}

void Replay::CountFrame(FlowCounts& counts, const std::string& tinsClient, const Tins::PDU& pdu, uint32_t wireLength) {
    if (!options_.httpEvents) return;
    const auto* tcp = pdu.find_pdu<Tins::TCP>();
    if (tcp == nullptr) return;
    if (counts.packets[0] + counts.packets[1] == 0) {
        counts.firstUs = nowUs_;
        for (const Tins::PDU* layer = &pdu; layer != nullptr; layer = layer->inner_pdu())
            if (const auto* tag =
                    layer->pdu_type() == Tins::PDU::DOT1Q ? static_cast<const Tins::Dot1Q*>(layer) : nullptr)
                counts.vlans.push_back(tag->id());
    }
    counts.lastUs = nowUs_;
    std::string from;
    if (const auto* ip = pdu.find_pdu<Tins::IP>())
        from = Endpoint(ip->src_addr(), tcp->sport());
    else if (const auto* ip6 = pdu.find_pdu<Tins::IPv6>())
        from = Endpoint(ip6->src_addr(), tcp->sport());
    const size_t side = from == tinsClient ? kTinsClient : kTinsServer;
    ++counts.packets[side];
    counts.bytes[side] += wireLength;
}

// ---- Connections -------------------------------------------------------------

void Replay::OnNewStream(Stream& stream) {
    // Allocated on the heap because the stream callbacks, both lookup maps and the output context
    // keep its address, which must not change when the owning pointer moves into connections_
    // below.
    auto owned = std::make_unique<Connection>();
    Connection& connection = *owned;
    // Also the handle that OnOpenContext gives the module and that OnScan and OnCloseContext look
    // up. The rising ids are what lets the end of the capture close connections in the order they
    // began.
    connection.id = ++nextId_;
    connection.firstUs = baseUs_ + nowUs_;
    connection.partial = stream.is_partial_stream();
    ++summary_.connections;

    const bool v6 = stream.is_v6();
    connection.clientAddressText = v6 ? stream.client_addr_v6().to_string() : stream.client_addr_v4().to_string();
    connection.serverAddressText = v6 ? stream.server_addr_v6().to_string() : stream.server_addr_v4().to_string();
    connection.tinsClient = v6 ? Endpoint(stream.client_addr_v6(), stream.client_port())
                               : Endpoint(stream.client_addr_v4(), stream.client_port());
    // Built from the same Endpoint and Key functions as in Inspect; the two must agree, or packets
    // would not find their connection.
    connection.key = Key(connection.tinsClient, v6 ? Endpoint(stream.server_addr_v6(), stream.server_port())
                                                   : Endpoint(stream.server_addr_v4(), stream.server_port()));
    // The module receives a pointer to this member as its output context. It lives inside the
    // connection, so it stays valid until after the context is freed.
    connection.output.connection = &connection;
    connection.output.replay = this;

    Connection* raw = owned.get();
    // libtins discards a payload once its callback returns, so whatever is needed later has to be
    // copied, as Deliver does for pending chunks.
    stream.auto_cleanup_payloads(true);
    stream.client_data_callback([this, raw](Stream& s) { OnData(*raw, kTinsClient, s.client_payload()); });
    stream.server_data_callback([this, raw](Stream& s) { OnData(*raw, kTinsServer, s.server_payload()); });
    // A reset from either side makes the close a "reset", otherwise it is a "fin". EndConnection
    // destroys the connection, so raw must not be used after it.
    stream.stream_closed_callback([this, raw](Stream& s) {
        const bool reset = s.client_flow().state() == Tins::TCPIP::Flow::RST_SENT ||
                           s.server_flow().state() == Tins::TCPIP::Flow::RST_SENT;
        EndConnection(*raw, reset ? "reset" : "fin");
    });
    // A stream joined midway may start with gaps. Within the first 10 * 1024 = 10240 bytes of
    // sequence, libtins moves past a missing segment instead of waiting for it.
    if (connection.partial) stream.enable_recovery_mode(10 * 1024);
    connection.stream = &stream;
    byStream_[&stream] = raw;
    byKey_[connection.key] = raw;
    // The packet that opened the stream is not inspected again: its side saw a packet.
    connection.sides[kTinsClient].sawPacket = true;
    connections_.emplace(connection.id, std::move(owned));
}

// Valid once the roles are decided; until then swapped has no meaning. Unswapped, libtins' client
// sends to the server; swapped, its bytes go to the client and those of libtins' server go to the
// server.
HostDirection Replay::ToHost(const Connection& connection, TinsSide side) const {
    return (side == kTinsClient) != connection.swapped ? HostDirection::kToServer : HostDirection::kToClient;
}

// Settles once who is the client and fills the flow and the ConnectionInfo accordingly. Returns
// false while the bytes seen so far could still become a readable start; force takes the best
// guess instead. Later calls change nothing, so what the module and the report were told stays
// true.
bool Replay::DecideRoles(Connection& connection, bool force) {
    if (connection.rolesDecided) return true;
    using Start = MessageTracker::Start;
    const Start first = MessageTracker::Classify(connection.sides[kTinsClient].probe);
    const Start second = MessageTracker::Classify(connection.sides[kTinsServer].probe);
    // Who sends a request line is the client, who sends a status line the
    // server; libtins' client only sent the first SYN or the first packet seen.
    bool swapped = false;
    // Either piece of evidence is enough, and this order wins over the opposite one. If libtins'
    // client sent "HTTP/1.1 200 OK" and the other side nothing readable yet, the next branch swaps
    // the roles.
    if (first == Start::kRequest || second == Start::kResponse) {
        swapped = false;
    } else if (first == Start::kResponse || second == Start::kRequest) {
        swapped = true;
    } else if (force || (first == Start::kNeither && second == Start::kNeither) ||
               connection.pendingBytes > kMaxUndecidedBytes) {
        // Failing that, the handshake; without one, the lower port serves.
        swapped = connection.partial && connection.stream->client_port() < connection.stream->server_port();
    } else {
        // Nothing is decided or changed; Deliver asks again when the next chunk has lengthened a
        // probe.
        return false;
    }
    connection.rolesDecided = true;
    connection.swapped = swapped;

    const Stream& stream = *connection.stream;
    // Has to happen before the flow copies these texts and before info takes pointers to them, or
    // the two would name the wrong ends.
    if (swapped) std::swap(connection.clientAddressText, connection.serverAddressText);
    const uint16_t clientPort = swapped ? stream.server_port() : stream.client_port();
    const uint16_t serverPort = swapped ? stream.client_port() : stream.server_port();
    const bool v6 = stream.is_v6();
    FlowRef& flow = connection.flow;
    flow.connection = connection.id;
    flow.clientIp = connection.clientAddressText;
    flow.serverIp = connection.serverAddressText;
    flow.clientPort = clientPort;
    flow.serverPort = serverPort;
    flow.client = (v6 ? "[" + flow.clientIp + "]" : flow.clientIp) + ":" + std::to_string(clientPort);
    flow.server = (v6 ? "[" + flow.serverIp + "]" : flow.serverIp) + ":" + std::to_string(serverPort);
    // Uses the time at which the stream opened, not the current one, so the id does not depend on
    // how many packets the decision took.
    flow.flowId = FlowId(flow, connection.firstUs);

    // The host sits on the server's side: local is the server end.
    ConnectionInfo& info = connection.info;
    // Holds just the low 32 bits of the id; hostTag1 below carries it whole.
    info.hostValue1 = static_cast<uint32_t>(connection.id);
    info.hostValue2 = 0;
    info.localPort = serverPort;
    info.remotePort = clientPort;
    info.addressFamily = v6 ? QUOR_AF_INET6 : QUOR_AF_INET;
    const int family = v6 ? AF_INET6 : AF_INET;
    // Writes the address in network byte order, 4 bytes for IPv4 or 16 for IPv6. The texts come
    // from libtins' own formatting, so they are in a form inet_pton reads.
    inet_pton(family, connection.serverAddressText.c_str(), info.localAddress);
    inet_pton(family, connection.clientAddressText.c_str(), info.remoteAddress);
    // The texts are dotted IPv4 only; an IPv6 connection has none. The module
    // uses them only to reset the connection, which a replay does for real
    // only with --live-reset.
    const bool texts = !v6 && options_.liveReset;
    // These point into the connection's own strings, which therefore must not change or go away
    // while the module has the context.
    info.localAddressText = texts ? connection.serverAddressText.c_str() : nullptr;
    info.remoteAddressText = texts ? connection.clientAddressText.c_str() : nullptr;
    info.hostTag1 = connection.id;
    info.hostTag2 = 0;
    info.secure = 0;

    // A stream that carried nothing lacks nothing.
    if (connection.partial &&
        connection.pendingBytes + connection.sides[kTinsClient].lostBytes + connection.sides[kTinsServer].lostBytes >
            0) {
        ++summary_.quality.partialStreams;
        ++connection.quality.partialStreams;
        Anomaly anomaly;
        anomaly.kind = Anomaly::kNoHandshake;
        anomaly.place = Place(&connection);
        anomaly.followed = true;
        anomaly.text = "no handshake captured: followed from its first captured packet, which may be inside a message";
        Warn(anomaly);
    }
    return true;
}

void Replay::OnData(Connection& connection, TinsSide side, const std::vector<uint8_t>& payload) {
    if (payload.empty()) return;
    // Counted here and not in Deliver, because pending chunks pass through Deliver twice. Lose
    // relies on this number for the position of a hole.
    connection.sides[side].delivered += payload.size();
    Deliver(connection, side, payload.data(), payload.size(), nowUs_, packet_);
}

void Replay::Deliver(Connection& connection, TinsSide side, const uint8_t* data, size_t length, int64_t timeUs,
                     uint64_t packet) {
    if (connection.state == State::kUndecided) {
        connection.pending.push_back({side, std::vector<uint8_t>(data, data + length), timeUs, packet});
        connection.pendingBytes += length;
        std::string& probe = connection.sides[side].probe;
        if (probe.size() < kMaxProbeBytes)
            probe.append(reinterpret_cast<const char*>(data), std::min(length, kMaxProbeBytes - probe.size()));
        if (DecideRoles(connection, false)) DecideHttp(connection, false);
        return;
    }
    const HostDirection direction = ToHost(connection, side);
    (direction == HostDirection::kToServer ? summary_.bytesClientToServer : summary_.bytesServerToClient) += length;
    if (connection.sides[side].awaitingStart && !Resynchronises(connection, side, data, length)) {
        summary_.bytesNotInspected += length;
        return;
    }
    if (connection.tracker != nullptr && !connection.sides[side].lost)
        connection.tracker->Feed(direction, data, length);
    if (connection.state == State::kHttp) {
        Feed(connection, direction, data, length, timeUs, packet);
        return;
    }
    summary_.bytesNotInspected += length;
}

void Replay::DecideHttp(Connection& connection, bool force) {
    const std::string& clientProbe = connection.sides[connection.swapped ? kTinsServer : kTinsClient].probe;
    const std::string& serverProbe = connection.sides[connection.swapped ? kTinsClient : kTinsServer].probe;
    // HTTP is client-first: the client's bytes decide. The server's are
    // asked only when the client has said nothing for too long.
    const bool tooLong = force || connection.pendingBytes > kMaxUndecidedBytes;
    const std::string* decisive = !clientProbe.empty() ? &clientProbe : tooLong ? &serverProbe : nullptr;
    if (decisive == nullptr || decisive->empty()) {
        if (!force) return;
        ++summary_.otherConnections;
        connection.state = State::kOther;
        report_.ConnectionOpened(Place(&connection), "no payload");
        return;
    }
    probing_ = &connection;
    const int32_t answer =
        module_.IsSupport(0, 0, reinterpret_cast<const uint8_t*>(decisive->data()), decisive->size());
    probing_ = nullptr;
    if (answer == QUOR_NEED_MORE_DATA && !tooLong) return;
    Judge(connection, answer, decisive == &clientProbe ? "client" : "server");
}

void Replay::Judge(Connection& connection, int32_t answer, const char* side) {
    EventPlace place = Place(&connection);
    if (!connection.pending.empty()) {
        place.timeUs = connection.pending.front().timeUs;
        place.packet = connection.pending.front().packet;
    }
    if (answer == QUOR_OK) {
        report_.ConnectionOpened(place, "HTTP");
        StartHttp(connection);
        return;
    }
    ++summary_.otherConnections;
    // The module's cause says more than "not HTTP" only when it recognised something (HTTP/2).
    const std::optional<std::string>& cause = connection.notHttpCause;
    const std::string protocol = std::string("not HTTP (QuorIsSupport ") + std::to_string(answer) + " on the " + side +
                                 "'s first bytes" + (cause && *cause != "not HTTP" ? ": " + *cause : "") + ")";
    report_.ConnectionOpened(place, protocol.c_str(), cause);
    connection.state = State::kOther;
    for (const Pending& chunk : connection.pending)
        (ToHost(connection, chunk.side) == HostDirection::kToServer ? summary_.bytesClientToServer
                                                                    : summary_.bytesServerToClient) +=
            chunk.bytes.size();
    summary_.bytesNotInspected += connection.pendingBytes;
    connection.pending.clear();
    connection.pendingBytes = 0;
}

void Replay::NewTracker(Connection& connection) {
    if (connection.tracker != nullptr) connection.tracker->EndBodies();
    connection.tracker = std::make_unique<MessageTracker>();
    if (options_.extractFolder.empty()) return;
    if (connection.extractor == nullptr) {
        connection.extractor = std::make_unique<BodyExtractor>(options_.extractFolder, options_.decodeBodies,
                                                               [this, &connection](nlohmann::ordered_json& line) {
                                                                   line["timestamp"] = report_.Timestamp(nowUs_);
                                                                   line["pcap_cnt"] = packet_;
                                                                   line["flow_id"] = connection.flow.flowId;
                                                                   line["src_ip"] = connection.flow.clientIp;
                                                                   line["src_port"] = connection.flow.clientPort;
                                                                   line["dest_ip"] = connection.flow.serverIp;
                                                                   line["dest_port"] = connection.flow.serverPort;
                                                               });
    }
    connection.tracker->SetBodySink(connection.extractor.get());
}

void Replay::StartHttp(Connection& connection) {
    ++summary_.httpConnections;
    NewTracker(connection);
    connection.http.PartialBodies(options_.config.partialResponseScan != 0);
    creating_ = &connection;
    connection.context = module_.CreateCtx(&connection.info, &Replay::OutputTrampoline, &connection.output);
    creating_ = nullptr;
    connection.state = State::kHttp;
    if (connection.context == nullptr) {
        report_.Note(Place(&connection), "QuorCreateCtx failed; the connection is not inspected");
        connection.state = State::kOther;
    }
    std::vector<Pending> pending = std::move(connection.pending);
    connection.pending.clear();
    connection.pendingBytes = 0;
    const int64_t savedNow = nowUs_;
    const uint64_t savedPacket = packet_;
    for (const Pending& chunk : pending) {
        nowUs_ = chunk.timeUs;
        packet_ = chunk.packet;
        Deliver(connection, chunk.side, chunk.bytes.data(), chunk.bytes.size(), chunk.timeUs, chunk.packet);
    }
    nowUs_ = savedNow;
    packet_ = savedPacket;
}

void Replay::Feed(Connection& connection, HostDirection direction, const uint8_t* data, size_t length, int64_t timeUs,
                  uint64_t packet) {
    const int64_t savedNow = nowUs_;
    const uint64_t savedPacket = packet_;
    nowUs_ = timeUs;
    packet_ = packet;
    feeding_ = &connection;
    callEvents_.clear();
    const auto start = std::chrono::steady_clock::now();
    const int32_t code =
        module_.ScanData(connection.context, data, static_cast<uint32_t>(length), static_cast<int32_t>(direction));
    moduleTime_ += std::chrono::steady_clock::now() - start;
    feeding_ = nullptr;
    ++summary_.scanDataCalls;
    summary_.bytesToModule += length;

    const Result result = NameResult(connection, code);
    ++summary_.results[code];
    ++summary_.resultNames[{code, result.name}];
    const ScanEvent* lastScan = nullptr;
    for (CallEvent& event : callEvents_) {
        switch (event.kind) {
            case CallEvent::kScan:
                event.scan.callResult = result;
                if (options_.scanEvents) report_.Scan(event.scan);
                lastScan = &event.scan;
                break;
            case CallEvent::kOutput:
                report_.Output(event.output);
                break;
            case CallEvent::kTrace:
                report_.Trace(Place(&connection), event.trace);
                break;
            case CallEvent::kAnomaly:
                report_.AppAnomaly(event.anomaly);
                break;
        }
    }
    if (options_.scanEvents && lastScan != nullptr && lastScan->result.code != code)
        report_.CallResult(Place(&connection), result);
    callEvents_.clear();
    for (const HttpTransaction& tx : completed_) report_.Http(tx, options_.headers);
    completed_.clear();

    // What a host does next: a rewritten head lets the rest through; any
    // other action of the module, a block or a stop ends the inspection.
    std::string why;
    const std::string said = "result " + std::to_string(code) + " " + result.name;
    if (code == QUOR_STOP_INSPECTION) {
        why = said + " (the module stops inspecting this connection)";
    } else if (code == QUOR_BLOCKED) {
        why = said + ": the host drops the connection";
    } else if (code == QUOR_HANDLED && connection.scans.lastVerdict() != VERDICT_REWRITE_HEAD) {
        switch (connection.scans.lastVerdict()) {
            case VERDICT_REPLACE_MESSAGE:
                why = said + ": the module answered in the server's place";
                break;
            case VERDICT_RESET:
                why = said + ": the module reset the connection";
                break;
            case VERDICT_RESET_AND_REPLACE:
                why = said + ": the module reset the connection and answered in the server's place";
                break;
            default:
                why = said + ": the module handled the connection";
        }
    }
    if (!why.empty()) {
        connection.state = State::kStopped;
        ++summary_.stoppedConnections;
        std::optional<std::string> cause;
        if (code == QUOR_STOP_INSPECTION) {
            if (connection.stopCause) cause = connection.stopCause->cause;
            ++summary_.stopCauses[cause.value_or("unknown")];
        }
        report_.InspectionStopped(Place(&connection), result, why + "; the rest is not inspected", cause);
    }
    nowUs_ = savedNow;
    packet_ = savedPacket;
}

Result Replay::NameResult(const Connection& connection, int32_t code) const {
    bool stopVerdict = false;
    for (const CallEvent& event : callEvents_)
        stopVerdict = stopVerdict || (event.kind == CallEvent::kScan && event.scan.verdict == VERDICT_STOP_INSPECTION);
    const MessageTracker* tracker = connection.tracker.get();
    // The module's cause of a 20 says more than the host's guesses below.
    if (code == QUOR_FAILED)
        for (const CallEvent& event : callEvents_)
            if (event.kind == CallEvent::kAnomaly && event.anomaly.result.code == QUOR_FAILED)
                return {code, event.anomaly.result.name};
    switch (code) {
        case QUOR_STOP_INSPECTION: {
            if (connection.stopCause) return {code, "stopped: " + connection.stopCause->cause};
            // A module that named no cause: the host's own reading.
            if (stopVerdict) return {code, "stopped: verdict"};
            if (tracker != nullptr && tracker->Tunnelled()) return {code, "stopped: tunnel"};
            if (tracker != nullptr && tracker->Upgraded()) return {code, "stopped: upgrade"};
            // The module stops at a limit or at a head line it cannot read.
            const ConfigBlock& config = options_.config;
            constexpr uint32_t kUnlimitedKiB = 4194303;
            auto over = [](uint64_t bytes, uint32_t kib) {
                return kib <= kUnlimitedKiB && bytes > uint64_t{kib} * 1024;
            };
            if (tracker != nullptr && (over(tracker->BodyBytes(HostDirection::kToServer), config.maxRequestBodyKiB) ||
                                       over(tracker->BodyBytes(HostDirection::kToClient), config.maxResponseBodyKiB) ||
                                       tracker->HeaderLines(HostDirection::kToServer) > config.maxHeaderLines ||
                                       tracker->HeaderLines(HostDirection::kToClient) > config.maxHeaderLines))
                return {code, "stopped: limit"};
            return {code, "stopped: invalid"};
        }
        case QUOR_FAILED:
            // The module answers a 204 or 304 without framing with 20 as well.
            if (connection.scans.lastStatus() == 204 || connection.scans.lastStatus() == 304) return {code, "no-body"};
            return {code, "invalid"};
        default:
            return {code, ResultName(code)};
    }
}

// Looks in both directions for bytes that will not come. A gap counts as lost when the receiver
// acknowledged it, when too much has piled up behind it or, with atEnd, in any case. Each loss
// goes to Lose, and the libtins flow is then moved past it so that reassembly can go on.
void Replay::CheckHoles(Connection& connection, bool atEnd) {
    for (const TinsSide tinsSide : {kTinsClient, kTinsServer}) {
        Side& me = connection.sides[tinsSide];
        // Acknowledgements travel the other way: the peer's ack says how much of this side's
        // stream has arrived.
        const Side& peer = connection.sides[1 - tinsSide];
        // Without a packet from this side, the flow's sequence number has nothing to be compared
        // with.
        if (!me.sawPacket) continue;
        Tins::TCPIP::Flow& flow =
            tinsSide == kTinsClient ? connection.stream->client_flow() : connection.stream->server_flow();
        // Until nothing is missing: each pass skips one gap.
        for (int guard = 0; guard < 1 << 16; ++guard) {
            const uint32_t expected = flow.sequence_number();
            auto& buffered = flow.buffered_payload();
            // The receiver acknowledged bytes that the capture does not have;
            // a FIN takes a sequence number of its own, which is no byte.
            uint32_t acked = peer.ack;
            // With the FIN at 1200 and an acknowledgement of 1201, this gives 1200. Without it, a
            // complete stream would seem to lack one byte.
            if (me.finSeen && SeqAfter(acked, me.finEnd)) acked = me.finEnd;
            const bool acknowledged = peer.ackSeen && SeqAfter(acked, expected);
            if (buffered.empty()) {
                // With nothing buffered, a loss shows only in the acknowledgement or, at the end,
                // in the FIN's position. Expecting 1000 with 1500 acknowledged means 500 lost
                // bytes. If neither lies beyond the expected number, this side is complete.
                uint32_t end = expected;
                if (acknowledged) end = acked;
                if (atEnd && me.finSeen && SeqAfter(me.finEnd, end)) end = me.finEnd;
                if (end == expected) break;
                Lose(connection, tinsSide, end - expected);
                flow.advance_sequence(end);
                break;
            }
            // The missing segment may just be late, so the gap is left open while nothing proves
            // the loss and the data behind it is within kMaxBytesPastGap.
            if (!acknowledged && !atEnd && flow.total_buffered_bytes() <= kMaxBytesPastGap) break;
            // The nearest segment past the gap and the run that follows it without one.
            uint32_t first = buffered.begin()->first;
            // Compares distances from the expected number, not the numbers themselves, to survive
            // the wrap. Expecting 4294967290, the segments at 4294967295 and 10 are 5 and 16 bytes
            // away, so the first is nearer.
            for (const auto& [seq, bytes] : buffered)
                if (static_cast<uint32_t>(seq - expected) < static_cast<uint32_t>(first - expected)) first = seq;
            if (acknowledged && SeqAfter(first, acked)) {
                // Only what the receiver acknowledged is surely lost; the rest may still come.
                Lose(connection, tinsSide, acked - expected);
                // Expecting 1000, with 1400 acknowledged and the next segment at 2000, 400 bytes
                // are lost now. The next pass starts at 1400 and decides about the other 600
                // without that proof.
                flow.advance_sequence(acked);
                continue;
            }
            uint32_t runEnd = first;
            // Repeated until a pass adds nothing, because the map's order need not be stream order
            // once numbers wrap. Segments 2000 to 2500 and 2500 to 2800 make one run ending at
            // 2800; one at 3000 waits behind a gap of its own. Overlapping segments merge as well.
            for (bool grew = true; grew;) {
                grew = false;
                for (const auto& [seq, bytes] : buffered) {
                    const uint32_t end = seq + static_cast<uint32_t>(bytes.size());
                    if (!SeqAfter(seq, runEnd) && SeqAfter(end, runEnd)) {
                        runEnd = end;
                        grew = true;
                    }
                }
            }
            // Has to precede the growth of delivered below, because Lose derives the hole's
            // position from it.
            Lose(connection, tinsSide, first - expected);
            // Past a hole the bytes reach neither the module nor the tracker.
            const uint32_t run = runEnd - first;
            me.delivered += run;
            (ToHost(connection, tinsSide) == HostDirection::kToServer ? summary_.bytesClientToServer
                                                                      : summary_.bytesServerToClient) += run;
            summary_.bytesNotInspected += run;
            // libtins drops the buffered segments up to the new sequence number.
            flow.advance_sequence(runEnd);
        }
    }
}

void Replay::Lose(Connection& connection, TinsSide tinsSide, uint32_t bytes) {
    if (bytes == 0) return;
    Side& side = connection.sides[tinsSide];
    if (!connection.rolesDecided) DecideRoles(connection, true);
    const HostDirection direction = ToHost(connection, tinsSide);
    const uint64_t offset = side.delivered + side.lostBytes;
    side.lostBytes += bytes;
    ++connection.quality.holes;
    connection.quality.lostBytes += bytes;
    ++summary_.quality.holes;
    summary_.quality.lostBytes += bytes;
    const bool cut = side.cutSinceHole > 0;
    side.cutSinceHole = 0;
    if (side.lost) return;  // the first hole of a stream is reported; the close line sums up the rest

    // What came before the hole is all the module gets.
    if (connection.state == State::kUndecided) DecideHttp(connection, true);
    Anomaly anomaly;
    anomaly.kind = Anomaly::kHole;
    anomaly.place = Place(&connection);
    anomaly.direction = direction;
    anomaly.bytes = bytes;
    anomaly.offset = offset;
    anomaly.cutBySnapLength = cut;
    if (connection.tracker != nullptr) anomaly.message = connection.tracker->InProgress(direction);
    side.lost = true;
    if (connection.tracker != nullptr) connection.tracker->Lose(direction);
    anomaly.sessionEnded = connection.state == State::kHttp;
    std::string text = Plural(bytes, "byte", "bytes") + " of the " + SideName(direction) +
                       "'s stream missing at byte " + std::to_string(offset) +
                       (cut ? " (frames cut by the snap length)" : " (not captured)");
    if (anomaly.message) {
        text += ", inside " + std::string(anomaly.message->inBody ? "the body of " : "the head of ") +
                anomaly.message->message;
    } else if (const std::optional<std::string> due =
                   connection.tracker != nullptr && direction == HostDirection::kToClient
                       ? connection.tracker->ResponseDue()
                       : std::nullopt) {
        text += ", where " + *due + " was to begin";
    }
    if (anomaly.sessionEnded) {
        BeginResync(connection);
        text += "; the session ends there, and a new one begins at the next message start of either direction";
    }
    anomaly.text = text;
    Warn(anomaly);
}

void Replay::BeginResync(Connection& connection) {
    FreeContext(connection);
    connection.state = State::kResync;
    for (Side& side : connection.sides) side.awaitingStart = true;
}

bool Replay::Resynchronises(Connection& connection, TinsSide side, const uint8_t* data, size_t length) {
    const HostDirection direction = ToHost(connection, side);
    const MessageTracker::Start start =
        MessageTracker::Classify(std::string_view(reinterpret_cast<const char*>(data), length));
    if (start !=
        (direction == HostDirection::kToServer ? MessageTracker::Start::kRequest : MessageTracker::Start::kResponse)) {
        return false;
    }
    Side& me = connection.sides[side];
    me.awaitingStart = false;
    me.lost = false;
    if (connection.state == State::kResync) {
        // The requests that waited for answers at the hole get none.
        NewTracker(connection);
        for (const uint64_t txId : connection.scans.ForgetRequests())
            if (HttpTransaction* tx = connection.http.Find(txId)) tx->responseLost = true;
        creating_ = &connection;
        connection.context = module_.CreateCtx(&connection.info, &Replay::OutputTrampoline, &connection.output);
        creating_ = nullptr;
        connection.state = connection.context != nullptr ? State::kHttp : State::kOther;
        ++summary_.quality.resynchronised;
        ++connection.quality.resynchronised;
    }
    report_.Note(Place(&connection),
                 std::string("the ") + SideName(direction) + "'s stream goes on at a new " +
                     (direction == HostDirection::kToServer ? "request" : "response") +
                     (connection.state == State::kHttp ? ", in a new session" : "; QuorCreateCtx failed"));
    return connection.state == State::kHttp;
}

void Replay::EndConnection(Connection& connection, const std::string& how) {
    CheckHoles(connection, true);
    if (connection.state == State::kUndecided) {
        // Too little to go on with while the connection lived: judge what there is.
        DecideRoles(connection, true);
        DecideHttp(connection, true);
    }
    if (MessageTracker* tracker = connection.tracker.get()) {
        // An end of capture is no close: a body read until the close is cut short too.
        if (how == "fin" || how == "reset") tracker->Close();
        // A body read to the close ended with it; any other is cut short.
        tracker->EndBodies();
        if (connection.extractor != nullptr && !connection.extractor->error().empty())
            report_.Note(Place(&connection), "bodies not extracted: " + connection.extractor->error());
        for (const HostDirection direction : {HostDirection::kToServer, HostDirection::kToClient}) {
            const TinsSide side = ToHost(connection, kTinsClient) == direction ? kTinsClient : kTinsServer;
            if (connection.sides[side].lost) continue;
            const std::optional<MessageTracker::Unfinished> message = tracker->InProgress(direction);
            if (!message) continue;
            ++summary_.quality.unfinishedMessages;
            ++connection.quality.unfinishedMessages;
            Anomaly anomaly;
            anomaly.kind = Anomaly::kUnfinishedMessage;
            anomaly.place = Place(&connection);
            anomaly.direction = direction;
            anomaly.message = message;
            anomaly.how = how;
            std::string text = (how == "end of capture" ? "the capture ends" : "the connection ends (" + how + ")") +
                               std::string(" inside the ") + (message->inBody ? "body" : "head") + " of " +
                               message->message;
            if (message->missing)
                text += ": " + std::to_string(*message->missing) + " of its " +
                        std::to_string(*message->missing + message->bodyBytes) + " body bytes missing";
            else if (message->inBody)
                text += " after " + std::to_string(message->bodyBytes) + " body bytes";
            anomaly.text = text;
            Warn(anomaly);
        }
    }
    FreeContext(connection);
    for (const HttpTransaction& tx : connection.http.Rest()) report_.Http(tx, options_.headers);
    report_.ConnectionEnded(Place(&connection), how, connection.scans.transactions(), connection.quality);
    if (options_.httpEvents && connection.rolesDecided) {
        auto closed = std::make_unique<ClosedFlow>();
        closed->flow = connection.flow;
        closed->key = connection.key;
        closed->tinsClient = connection.tinsClient;
        closed->swapped = connection.swapped;
        closed->counts = connection.counts;
        closed->how = how;
        closed->http = connection.tracker != nullptr;
        closed->closedUs = nowUs_;
        closed->lastPacket = packet_;
        if (how == "fin" || how == "reset") {
            closedByKey_[closed->key] = closed.get();
            closedFlows_.push_back(std::move(closed));
        } else {
            ReportFlow(*closed);
        }
    }
    // The follower forgets the stream right after this; so does the host.
    byStream_.erase(connection.stream);
    byKey_.erase(connection.key);
    connections_.erase(connection.id);
}

void Replay::FreeContext(Connection& connection) {
    if (connection.context == nullptr) return;
    module_.FreeContext(connection.context);
    connection.context = nullptr;
    connection.hostContext.CheckFreed(engine_, connection.id);
}

// ---- Host callbacks ------------------------------------------------------------

uint64_t Replay::OnOpenContext(const ConnectionInfo* info) {
    if (creating_ == nullptr) {
        engine_.Violation("OpenContext outside QuorCreateCtx");
        return 0;
    }
    creating_->hostContext.Open(engine_, info, &creating_->info);
    ++summary_.contextsOpened;
    return creating_->id;
}

void Replay::OnCloseContext(uint64_t context) {
    auto found = connections_.find(context);
    if (found == connections_.end()) {
        engine_.Violation("CloseContext of a context that is not open");
        return;
    }
    if (found->second->hostContext.Close(engine_)) ++summary_.contextsClosed;
}

void Replay::OnNotifyError(int32_t code) {
    ++summary_.notifiedErrors;
    report_.Note(Place(feeding_), "the module notified error " + std::to_string(code));
}

// The plain function the module calls; outputContext leads back to the replay and the connection.
// Standard exceptions are caught here so that they do not unwind through the module's frames, and
// the module gets 0 regardless.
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
    if (feeding_ != &connection) engine_.Violation("output outside the connection's QuorScanData call");
    if (!ScanHandler::CheckOutput(engine_, direction, data, length, kind)) return;
    ++summary_.outputWrites;
    summary_.outputBytes += length;

    CallEvent event{};
    event.kind = CallEvent::kOutput;
    event.output = connection.scans.Output(direction, data, length, more, kind);
    event.output.place = Place(&connection);
    callEvents_.push_back(std::move(event));
}

// ---- Scans ---------------------------------------------------------------------

bool Replay::CheckRequest(Connection& connection, ScanRequest* request) {
    // A scan at the wrong time is recorded but still answered; the return value depends on the
    // record's own check.
    if (feeding_ != &connection) engine_.Violation("Scan outside the connection's QuorScanData call");
    return records_.CheckRequest(request);
}

int32_t Replay::OnScan(uint64_t context, ScanRequest* request) {
    auto found = connections_.find(context);
    if (found == connections_.end()) {
        engine_.Violation("Scan with an unknown host context");
        return VERDICT_PASS;
    }
    Connection& connection = *found->second;
    if (!CheckRequest(connection, request)) return VERDICT_PASS;
    ScanRecord* record = request->record;
    // Before the verdict can replace what the record holds.
    RecordContents contents = records_.Read(record);
    std::optional<RecordFacts> facts;
    if (options_.httpEvents) facts = ReadRecordFacts(contents, *record, options_.hashes, true, options_.headers);
    const uint64_t before = connection.scans.transactions();
    ScanHandler::Answer answer = connection.scans.Scan(records_, policy_, record, contents);
    summary_.transactions += connection.scans.transactions() - before;

    CallEvent event{};
    event.kind = CallEvent::kScan;
    event.scan = std::move(answer.event);
    event.scan.place = Place(&connection);
    connection.lastTx = event.scan.txId;
    if (facts) {
        for (HttpTransaction& done : connection.http.Add(event.scan, std::move(*facts), answer.bodyFollows))
            completed_.push_back(std::move(done));
    }
    summary_.CountScan(record->scanPoint, answer.verdict);
    callEvents_.push_back(std::move(event));
    return answer.verdict;
}

}  // namespace quorhost
