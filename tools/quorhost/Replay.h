// SPDX-License-Identifier: MIT
// Replays one capture through the module: reads it with libpcap, reassembles
// every TCP connection with libtins' stream follower, asks the module which
// connections are HTTP and plays the host for those. What the capture lacks
// (cut frames, holes, streams without a handshake, messages cut short) is
// reported, and the module is never fed bytes that were not captured.
#pragma once

#include <quorhttp/quorhttp.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "BodyExtractor.h"
#include "CaptureSource.h"
#include "HostContext.h"
#include "HostEngine.h"
#include "HostRecords.h"
#include "HostTypes.h"
#include "HttpLog.h"
#include "MessageTracker.h"
#include "ModuleLibrary.h"
#include "Policy.h"
#include "Report.h"
#include "ScanHandler.h"
#include "TraceReader.h"

namespace Tins {
class PDU;
namespace TCPIP {
class Stream;
}
}  // namespace Tins

namespace quorhost {

struct ReplayOptions {
    std::string policyPath;
    std::string moduleName;  // as the header line shows it
    std::string filter;      // BPF, applied by libpcap; empty for every frame
    // A capture is replayed once: bodies are kept whole up to 64 MiB.
    ConfigBlock config = MakeConfigBlock(65536, 0);
    bool timing = true;
    bool followPartialStreams = false;
    // The module resets a connection through the system's TCP table; replayed
    // traffic must not reach live connections of this machine unless asked.
    bool liveReset = false;
    // --extract: each message body as a file there (and --decode: its content coding undone).
    std::string extractFolder;
    bool decodeBodies = false;
    bool tracing = false;
    bool strict = false;   // any capture anomaly fails the replay
    bool progress = true;  // still only when stderr is a terminal and the capture is large
    bool brief = false;    // a one-line summary: a run of several captures sums them up after the last
    // JSON: scan events, EVE's http and fileinfo events (with the heads'
    // lines, with the bodies' SHA-1 and SHA-256) and flow events.
    bool scanEvents = true;
    bool httpEvents = true;
    bool headers = false;
    bool hashes = false;
};

class Replay : public HostEvents {
public:
    // Undecided connections keep at most this much before they are judged on what they have.
    static constexpr size_t kMaxUndecidedBytes = 64 * 1024;
    // Bytes of a direction's start shown to QuorIsSupport: the module decides
    // within its bounds on empty lines and a request line, well inside this.
    static constexpr size_t kMaxProbeBytes = 32 * 1024;
    static constexpr size_t kMaxQueuedRequests = 1024;
    static constexpr uint64_t kProgressMinBytes = 8 * 1024 * 1024;
    // Data past a gap that no acknowledgement explains is waited for up to this
    // much (reordering); beyond it the gap counts as a hole.
    static constexpr uint32_t kMaxBytesPastGap = 1024 * 1024;
    // Capture time a closed connection's flow counts the acknowledgements that follow its close.
    static constexpr int64_t kFlowLingerUs = 2 * 1000000;

    // events and warnings: the streams of this capture's lines and of its warnings and errors.
    Replay(const ReplayOptions& options, const CaptureInput& input, ModuleLibrary& module, HostEngine& engine,
           const Policy& policy, Report& report, std::FILE* warnings);
    ~Replay() override;

    // Messages of the module's trace channel from before the replay (QuorInit),
    // shown after the header.
    void Preface(std::vector<std::string> traces) { preface_ = std::move(traces); }
    // Replays the capture and prints its summary; returns its exit status.
    ExitStatus Run() { return Play() ? Finish() : kExitInput; }
    // The two halves of Run, for a host that has more to show before the
    // summary: false when the capture cannot be read.
    bool Play();
    ExitStatus Finish();
    const Summary& summary() const { return summary_; }

    uint64_t OnOpenContext(const ConnectionInfo* info) override;
    void OnCloseContext(uint64_t context) override;
    int32_t OnScan(uint64_t context, ScanRequest* request) override;
    void OnNotifyError(int32_t code) override;
    void OnTrace(const std::string& text) override;
    void OnModuleCause(const ModuleCause& cause) override;

private:
    struct Connection;

    // The module reads byte 12 of what outputContext points to (the HTTPS mark).
    struct OutputContext {
        uint8_t marks[16];
        Connection* connection;
        Replay* replay;
    };

    // kResync: a hole ended the session; the next message start of either
    // direction opens a new one.
    enum class State { kUndecided, kHttp, kOther, kStopped, kResync };
    // libtins' two sides of a stream: its client sent the first SYN (or the
    // first captured packet), which need not be the HTTP client.
    enum TinsSide { kTinsClient = 0, kTinsServer = 1 };

    struct Pending {
        TinsSide side;
        std::vector<uint8_t> bytes;
        int64_t timeUs;
        uint64_t packet;
    };

    // What the host learns of one TCP direction beside what libtins reassembles.
    struct Side {
        bool sawPacket = false;
        bool ackSeen = false;
        uint32_t ack = 0;  // the highest acknowledgement this side sent of the other's data
        bool finSeen = false;
        uint32_t finEnd = 0;  // sequence number after the FIN's payload
        uint64_t cutSinceHole = 0;
        uint64_t delivered = 0;  // reassembled bytes
        uint64_t lostBytes = 0;
        bool lost = false;  // a hole: nothing of it reaches the module until it resynchronises
        // After a hole: the direction's bytes wait for a segment that begins a message.
        bool awaitingStart = false;
        std::string probe;
    };

    struct Connection {
        uint64_t id = 0;
        Tins::TCPIP::Stream* stream = nullptr;
        std::string key;         // both endpoints, as Key() makes it
        std::string tinsClient;  // libtins' client endpoint, as Endpoint() makes it
        bool partial = false;
        bool rolesDecided = false;
        bool swapped = false;  // libtins' client is the HTTP server
        int64_t firstUs = 0;
        FlowRef flow;
        std::string clientAddressText;
        std::string serverAddressText;
        ConnectionInfo info{};
        State state = State::kUndecided;
        Side sides[2];
        std::vector<Pending> pending;
        size_t pendingBytes = 0;
        void* context = nullptr;
        HostContext hostContext;
        OutputContext output{};
        // Declared before the tracker, which reports to it.
        std::unique_ptr<BodyExtractor> extractor;
        std::unique_ptr<MessageTracker> tracker;
        ScanHandler scans{kMaxQueuedRequests};
        // What the module named when it stopped inspecting, or when QuorIsSupport answered 9.
        std::optional<ModuleCause> stopCause;
        std::optional<std::string> notHttpCause;
        std::optional<uint64_t> lastTx;  // of the last scan
        Quality quality;
        HttpLog http;
        FlowCounts counts;
    };

    void ReadPackets(CaptureSource& source);
    // Notes what the host tracks itself of a packet (acknowledgements, FINs, cut
    // frames, streams without a handshake); returns its connection's key, or
    // nothing for a packet without TCP.
    std::string Inspect(Tins::PDU& pdu, const pcap_pkthdr& header);
    // Counts a frame that reaches no connection, warning of the first of its reason.
    void Undecoded(const CaptureSource::Decoded& decoded, const pcap_pkthdr& header);
    // Counts a frame cut by the snap length, warning of the first.
    void CutFrame(const pcap_pkthdr& header);
    void OnNewStream(Tins::TCPIP::Stream& stream);
    void OnData(Connection& connection, TinsSide side, const std::vector<uint8_t>& payload);
    bool DecideRoles(Connection& connection, bool force);
    void DecideHttp(Connection& connection, bool force);
    void Judge(Connection& connection, int32_t answer, const char* side);
    void StartHttp(Connection& connection);
    // A fresh reading of the connection's messages, which tells its bodies to
    // the extractor when the replay extracts them.
    void NewTracker(Connection& connection);
    void Deliver(Connection& connection, TinsSide side, const uint8_t* data, size_t length, int64_t timeUs,
                 uint64_t packet);
    void Feed(Connection& connection, HostDirection direction, const uint8_t* data, size_t length, int64_t timeUs,
              uint64_t packet);
    Result NameResult(const Connection& connection, int32_t result) const;
    // An anomaly or a stop the module named inside the call being fed.
    void NoteModuleAnomaly(Connection& connection, const ModuleCause& cause);
    void CheckHoles(Connection& connection, bool atEnd);
    void Lose(Connection& connection, TinsSide side, uint32_t bytes);
    // Frees the session at a hole; each direction waits for its next message start.
    void BeginResync(Connection& connection);
    // Whether the bytes of a direction waiting after a hole begin a message,
    // and then goes on with it (a new session for the first of them).
    bool Resynchronises(Connection& connection, TinsSide side, const uint8_t* data, size_t length);
    void EndConnection(Connection& connection, const std::string& how);
    void FreeContext(Connection& connection);
    void Warn(const Anomaly& anomaly);
    // A frame of a connection, for its flow event, by libtins' sides.
    void CountFrame(FlowCounts& counts, const std::string& tinsClient, const Tins::PDU& pdu, uint32_t wireLength);
    // A closed connection's flow event waits for its last acknowledgements.
    struct ClosedFlow {
        FlowRef flow;
        std::string key;
        std::string tinsClient;
        bool swapped = false;
        FlowCounts counts;
        std::string how;
        bool http = false;
        int64_t closedUs = 0;
        uint64_t lastPacket = 0;
    };
    void ReportFlow(const ClosedFlow& closed);
    // Those closed longer ago than kFlowLingerUs, or all.
    void FlushFlows(bool all);
    HostDirection ToHost(const Connection& connection, TinsSide side) const;
    EventPlace Place(const Connection* connection) const {
        return {nowUs_, packet_, connection ? &connection->flow : nullptr};
    }
    void Output(Connection& connection, uint32_t direction, const uint8_t* data, uint32_t length, uint32_t more,
                uint32_t kind);
    static int32_t OutputTrampoline(void* outputContext, uint32_t direction, const uint8_t* data, uint32_t length,
                                    uint32_t more, uint32_t kind);

    // Scan helpers.
    bool CheckRequest(Connection& connection, ScanRequest* request);
    void Progress(const CaptureSource& source, bool final);

    const ReplayOptions& options_;
    CaptureInput input_;
    ModuleLibrary& module_;
    HostEngine& engine_;
    HostRecords records_;
    const Policy& policy_;
    Report& report_;
    std::FILE* warnings_;
    HostAccount account_;

    std::map<uint64_t, std::unique_ptr<Connection>> connections_;
    std::unordered_map<const Tins::TCPIP::Stream*, Connection*> byStream_;
    std::unordered_map<std::string, Connection*> byKey_;
    // Streams seen without their handshake and not followed: their payload bytes.
    std::unordered_map<std::string, uint64_t> partialStreams_;
    uint64_t nextId_ = 0;
    Connection* creating_ = nullptr;
    Connection* feeding_ = nullptr;
    Connection* probing_ = nullptr;  // inside QuorIsSupport for its first bytes
    std::vector<CallEvent> callEvents_;
    std::vector<HttpTransaction> completed_;               // by the scans of the call being fed
    std::deque<std::unique_ptr<ClosedFlow>> closedFlows_;  // in the order they closed
    std::unordered_map<std::string, ClosedFlow*> closedByKey_;
    int64_t baseUs_ = -1;
    int64_t nowUs_ = 0;
    uint64_t packet_ = 0;
    bool snapLengthReported_ = false;
    std::vector<std::string> preface_;

    Summary summary_;
    std::chrono::steady_clock::duration moduleTime_{};
    std::chrono::steady_clock::time_point lastProgress_{};
    bool showProgress_ = false;
    bool progressShown_ = false;
};

}  // namespace quorhost
