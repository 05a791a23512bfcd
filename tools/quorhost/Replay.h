// Replays a capture through the module: reads pcap or pcapng with libpcap,
// reassembles every TCP connection with libtins' stream follower, asks the
// module which connections are HTTP and plays the host for those.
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

#include "HostEngine.h"
#include "ModuleLibrary.h"
#include "Policy.h"
#include "Report.h"
#include "TraceReader.h"

namespace Tins::TCPIP {
class Stream;
}

namespace quorhost {

struct ReplayOptions {
    std::string capture;
    std::string policyPath;
    std::string moduleName;  // as the header line shows it
    ConfigBlock config{};
    bool timing = true;
    bool followPartialStreams = false;
    // The module resets a connection through the system's TCP table; replayed
    // traffic must not reach live connections of this machine unless asked.
    bool liveReset = false;
    std::optional<TraceSetting> trace;
    bool progress = true;  // still only when stderr is a terminal and the capture is large
};

enum ExitStatus { kExitOk = 0, kExitUsage = 1, kExitInput = 2, kExitContract = 3 };

class Replay : public HostEvents {
public:
    // Undecided connections keep at most this much before they are judged on what they have.
    static constexpr size_t kMaxUndecidedBytes = 64 * 1024;
    // Bytes of a direction's start shown to QuorIsSupport; far more than the longest keyword.
    static constexpr size_t kMaxProbeBytes = 256;
    static constexpr size_t kMaxItemsPerRecord = 65536;
    static constexpr size_t kMaxQueuedRequests = 1024;
    static constexpr uint64_t kProgressMinBytes = 8 * 1024 * 1024;

    Replay(const ReplayOptions& options, ModuleLibrary& module, const Policy& policy, Report& report);
    ~Replay() override;

    // Runs the whole replay and prints the summary; returns the exit status.
    int Run();

    uint64_t OnOpenContext(const ConnectionInfo* info) override;
    void OnCloseContext(uint64_t context) override;
    int32_t OnScan(uint64_t context, ScanRequest* request) override;
    void OnNotifyError(int32_t code) override;

private:
    struct Connection;
    struct RequestInfo {
        std::string method;
        std::string host;
    };

    // The module reads byte 12 of what outputContext points to (the HTTPS mark).
    struct OutputContext {
        uint8_t marks[16];
        Connection* connection;
        Replay* replay;
    };

    enum class State { kUndecided, kHttp, kOther, kStopped };

    struct Pending {
        uint32_t direction;
        std::vector<uint8_t> bytes;
        int64_t timeUs;
    };

    struct Connection {
        uint64_t id = 0;
        const Tins::TCPIP::Stream* stream = nullptr;
        Endpoints endpoints;
        std::string clientAddressText;
        std::string serverAddressText;
        ConnectionInfo info{};
        State state = State::kUndecided;
        std::string clientProbe;
        std::string serverProbe;
        std::vector<Pending> pending;
        size_t pendingBytes = 0;
        void* context = nullptr;
        bool contextOpen = false;
        OutputContext output{};
        std::deque<RequestInfo> requests;
        RequestInfo response;  // the request the current response answers
        uint64_t transactions = 0;
        int32_t lastVerdict = 0;
        std::optional<std::string> expectedOutput;
        std::string outputSoFar;
        bool outputInProgress = false;
        bool sawData = false;
    };

    // What happens inside one QuorScanData call, shown once its result is known.
    struct CallEvent {
        enum Kind { kScan, kOutput, kTrace } kind;
        ScanEvent scan;
        OutputEvent output;
        std::string trace;
    };

    bool OpenCapture(std::string* error);
    void OnNewStream(Tins::TCPIP::Stream& stream);
    void OnData(Connection& connection, uint32_t direction, const std::vector<uint8_t>& payload);
    void Decide(Connection& connection, int32_t answer, const char* why);
    void StartHttp(Connection& connection);
    void Feed(Connection& connection, uint32_t direction, const uint8_t* data, size_t length, int64_t timeUs);
    void EndConnection(Connection& connection, const std::string& how);
    void FreeContext(Connection& connection);
    void Output(Connection& connection, uint32_t direction, const uint8_t* data, uint32_t length, uint32_t more,
                uint32_t kind);
    static int32_t OutputTrampoline(void* outputContext, uint32_t direction, const uint8_t* data, uint32_t length,
                                    uint32_t more, uint32_t kind);

    // Scan helpers.
    bool CheckRequest(Connection& connection, ScanRequest* request);
    std::vector<ScanItem*> Items(ScanRecord* record);
    ScanItem* NewTextItem(uint32_t kind, std::string_view text);
    void FreeItem(ScanItem* item);
    void ReplaceMessage(ScanRecord* record, const Replacement& replacement);
    void RewriteHead(ScanRecord* record, const HeadRewrite& rewrite);
    std::string HeadText(ScanRecord* record);
    void Progress(bool final);
    void OnTrace(const std::string& text);

    const ReplayOptions& options_;
    ModuleLibrary& module_;
    const Policy& policy_;
    Report& report_;
    std::unique_ptr<HostEngine> engine_;

    void* pcap_ = nullptr;
    int linkType_ = 0;
    std::map<uint64_t, std::unique_ptr<Connection>> connections_;
    std::unordered_map<const Tins::TCPIP::Stream*, Connection*> byStream_;
    uint64_t nextId_ = 0;
    Connection* creating_ = nullptr;
    Connection* feeding_ = nullptr;
    std::vector<CallEvent> callEvents_;
    int64_t baseUs_ = -1;
    int64_t nowUs_ = 0;

    Summary summary_;
    std::chrono::steady_clock::duration moduleTime_{};
    std::chrono::steady_clock::time_point lastProgress_{};
    bool showProgress_ = false;
    bool progressShown_ = false;
};

}  // namespace quorhost
