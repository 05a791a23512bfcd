// SPDX-License-Identifier: MIT
// What the replay shows: one line per scan, per output write, per connection
// and per capture anomaly, then a summary; readable text, or JSON lines in
// the shape of EVE events (docs/quorhost-events.schema.json).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "EventWriter.h"
#include "HostEngine.h"
#include "MessageTracker.h"
#include "Policy.h"
#include "RelayStats.h"

namespace quorhost {

struct HttpTransaction;
struct FlowCounts;

enum class Format { kText, kJson };

// How a text line tells an event's time: seconds since the capture's first
// packet, or the packet's own date and time in UTC, as tcpdump -tttt does.
enum class TimeShown { kRelative, kAbsolute };

struct TextLayout {
    static constexpr unsigned kDefaultColumns = 120;
    unsigned columns = kDefaultColumns;  // of the terminal, else $COLUMNS, else the default
    bool wide = false;                   // URLs and methods in full
    TimeShown time = TimeShown::kRelative;
};

// The connection an event belongs to.
struct FlowRef {
    uint64_t connection = 0;  // the replay's number, from 1 in the order of first packets
    uint64_t flowId = 0;      // from the 4-tuple and the first packet's time: the same in every replay
    std::string clientIp;
    uint16_t clientPort = 0;
    std::string serverIp;
    uint16_t serverPort = 0;
    std::string client;  // "address:port", "[v6]:port"
    std::string server;
};

// When and where in the capture an event happened.
struct EventPlace {
    int64_t timeUs = 0;   // since the capture's first packet
    uint64_t packet = 0;  // the number of the packet that brought it, from 1 (tshark's frame number)
    const FlowRef* flow = nullptr;
};

// A result of QuorScanData with the name of what it meant for the connection
// ("20 no-body" after a 204 or 304, "9 stopped: limit").
struct Result {
    int32_t code = 0;
    std::string name;
};

struct ScanEvent {
    EventPlace place;
    uint32_t point = 0;
    uint32_t direction = 0;  // the record's: 1 request, 2 response
    uint32_t flags = 0;      // the record's flags as the host saw them
    std::string method;
    int status = -1;
    std::string url;
    std::string hostname;  // the request's Host
    std::string protocol;  // of the request or status line
    std::string userAgent;
    std::string referer;
    std::string location;
    uint32_t headerLines = 0;
    bool hasBody = false;
    uint64_t bodyLength = 0;
    std::optional<Sha1> digest;         // the record's bodyDigest when not zero
    std::optional<bool> digestMatches;  // against the host's SHA-1 of the body item
    bool askedDigest = false;           // the host set 0x80 on this scan
    int32_t verdict = 0;
    std::string rule;
    Result result;      // what this scan's verdict makes of the call
    Result callResult;  // what QuorScanData returned for the call that made it
    uint64_t txId = 0;  // the transaction, from 0 in the connection's order of requests
};

// What the module named of the traffic itself: an anomaly it read past, or
// the cause it stopped inspecting for (a tunnel, an upgrade, the HTTP/2 preface).
struct ModuleAnomaly {
    EventPlace place;
    std::string cause;             // the module's name for it: "ambiguous framing", "upgrade"
    uint32_t direction = 0;        // the record's: 1 request, 2 response
    Result result;                 // what the module answered the call with
    bool stopped = false;          // the module inspects no more of the connection
    std::optional<uint64_t> txId;  // the message's transaction, where a scan of it came first
};

struct OutputEvent {
    EventPlace place;
    uint32_t direction = 0;
    uint32_t length = 0;
    uint32_t more = 0;
    uint32_t kind = 0;
    bool continued = false;  // a later piece of the same data
    std::string firstLine;
    std::optional<bool> matchesReplacement;  // on the last piece, when the host knows what to expect
};

// Something the capture did not show of the traffic.
struct Anomaly {
    enum Kind { kSnapLength, kHole, kNoHandshake, kUnfinishedMessage, kUndecoded } kind = kHole;
    EventPlace place;
    std::optional<HostDirection> direction;
    std::string text;  // the warning, a sentence
    // kSnapLength
    uint32_t snapLength = 0;
    // kHole: bytes lost at offset of the stream, and why; whether the session ended there
    uint64_t bytes = 0;
    uint64_t offset = 0;
    bool cutBySnapLength = false;
    bool sessionEnded = false;
    // kNoHandshake
    bool followed = false;
    // kHole, kUnfinishedMessage: the message in progress
    std::optional<MessageTracker::Unfinished> message;
    std::string how;     // kUnfinishedMessage: how the connection ended
    std::string reason;  // kUndecoded: what the summary counts the frame as
};

// What the capture lacked, per connection and per capture.
struct Quality {
    uint64_t cutFrames = 0;
    uint64_t holes = 0;
    uint64_t lostBytes = 0;
    uint64_t partialStreams = 0;  // captured without their handshake
    uint64_t partialBytes = 0;    // of those not followed: payload not replayed
    uint64_t unfinishedMessages = 0;
    uint64_t resynchronised = 0;  // sessions begun afresh after a hole
    uint64_t Anomalies() const { return cutFrames + holes + partialStreams + unfinishedMessages; }
    void Add(const Quality& other);
};

struct Summary {
    std::string capture;
    std::string captureFormat;
    std::string compression;  // "gzip", ...; empty for none
    std::string linkType;
    std::optional<uint64_t> captureBytes;  // none for a pipe
    uint32_t snapLength = 0;
    uint64_t packets = 0;
    uint64_t filteredPackets = 0;  // read but not matched by the filter
    uint64_t undecodedPackets = 0;
    std::map<std::string, uint64_t> undecodedReasons;  // "not_ip", "cut_headers", ...
    uint32_t cutLength = 0;                            // the longest frame cut by the snap length
    int64_t firstPacketUs = 0;                         // absolute, since the epoch
    int64_t durationUs = 0;
    std::string error;  // the capture ended in an error
    uint64_t files = 1;

    uint64_t connections = 0;
    uint64_t httpConnections = 0;
    uint64_t otherConnections = 0;
    uint64_t transactions = 0;
    std::map<std::string, uint64_t> scansByPoint;
    std::map<std::string, uint64_t> verdicts;
    std::map<int32_t, uint64_t> results;
    std::map<std::pair<int32_t, std::string>, uint64_t> resultNames;  // (20, "no-body")
    uint64_t scanDataCalls = 0;
    uint64_t outputWrites = 0;
    uint64_t outputBytes = 0;
    uint64_t stoppedConnections = 0;
    // What the module named on its trace channel: each result 9 by its cause
    // ("unknown" where it named none), each anomaly that did not stop it by its own.
    std::map<std::string, uint64_t> stopCauses;
    std::map<std::string, uint64_t> moduleAnomalies;
    Quality quality;

    uint64_t bytesClientToServer = 0;
    uint64_t bytesServerToClient = 0;
    uint64_t bytesToModule = 0;
    uint64_t bytesNotInspected = 0;

    uint64_t contextsOpened = 0;
    uint64_t contextsClosed = 0;
    MemoryStats memory;  // the host's blocks; of a total, the peaks are the highest capture's
    uint64_t notifiedErrors = 0;
    std::vector<std::string> violations;
    uint64_t violationCount = 0;

    bool tracing = false;
    uint64_t traceMessages = 0;

    bool timing = true;
    double wallSeconds = 0;
    double moduleSeconds = 0;

    // One scan, by its point and its verdict.
    void CountScan(uint32_t point, int32_t verdict);
    // Sums another capture's figures into these (the total of a run).
    void Add(const Summary& other);
};

class Report {
public:
    // Events go to out, warnings (text only) to warnings.
    Report(Format format, std::FILE* out, std::FILE* warnings, bool showEvents, TextLayout layout = {})
        : format_(format), out_(out), warnings_(warnings), showEvents_(showEvents), layout_(layout) {}

    void Header(const std::string& capture, const std::string& policy, const std::string& module);
    // The first packet's time: event timestamps are this plus their offset.
    void SetCaptureStart(int64_t firstPacketUs) {
        startUs_ = firstPacketUs;
        started_ = true;
    }
    // cause: what the module named when QuorIsSupport answered 9.
    void ConnectionOpened(const EventPlace& place, const char* protocol,
                          const std::optional<std::string>& cause = std::nullopt);
    void ConnectionEnded(const EventPlace& place, const std::string& how, uint64_t transactions,
                         const Quality& quality);
    // The inspection of a connection stopped after a result of the module;
    // cause is what the module named for a result 9, none where it named nothing.
    void InspectionStopped(const EventPlace& place, const Result& result, const std::string& why,
                           const std::optional<std::string>& cause = std::nullopt);
    void Scan(const ScanEvent& event);
    // The call's result, when its last scan's own result does not say it.
    void CallResult(const EventPlace& place, const Result& result);
    void Output(const OutputEvent& event);
    void CaptureAnomaly(const Anomaly& anomaly);
    void AppAnomaly(const ModuleAnomaly& anomaly);
    // EVE's http event of a transaction and a fileinfo event per body (JSON only).
    void Http(const HttpTransaction& tx, bool headers);
    // EVE's flow event at the connection's end (JSON only); how it ended, as the close event says.
    void Flow(const EventPlace& place, const FlowCounts& counts, const std::string& how, bool http);
    void Note(const EventPlace& place, const std::string& text);
    void Trace(const EventPlace& place, const std::string& text);
    void Finish(const Summary& summary);
    // One line for a capture of several: the total follows them all.
    void FinishBrief(const Summary& summary);
    // The relay's summary line; when: "live" or "exit".
    void RelaySummary(const RelayTotals& totals, const char* when);

    // EVE's timestamp of a time since the capture's first packet.
    std::string Timestamp(int64_t timeUs) const;
    // A time since the capture's first packet, since the epoch.
    int64_t Absolute(int64_t timeUs) const { return startUs_ + timeUs; }

    // The relay's: lines go to output of writer instead of out, so that
    // every thread may report at once, each formatting its own events.
    void WriteTo(EventWriter& writer, EventWriter::Output output) {
        writer_ = &writer;
        output_ = output;
    }
    // A line of the host's own, its newline included.
    void Line(std::string_view text);

private:
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Emit(const nlohmann::ordered_json& line);
    // The time column of text lines, as wide as its heading.
    std::string TimeText(int64_t timeUs) const;
    int TimeWidth() const;
    std::string Lead(const EventPlace& place, const char* event) const;
    // An event that carries one text: a note or a trace message.
    void TextEvent(const EventPlace& place, const char* type, const std::string& text);

    Format format_;
    std::FILE* out_;
    std::FILE* warnings_;
    bool showEvents_;
    TextLayout layout_;
    EventWriter* writer_ = nullptr;
    EventWriter::Output output_ = 0;
    std::string capture_;
    int64_t startUs_ = 0;
    bool started_ = false;  // before the first packet an event has no time
};

// The fields every event carries; those of a connection when it has one.
nlohmann::ordered_json EventJson(const char* type, const std::string& capture, const std::string& timestamp,
                                 const EventPlace& place);
// One event's JSON text: invalid UTF-8 becomes U+FFFD instead of an exception.
std::string JsonText(const nlohmann::ordered_json& value);

const char* ResultName(int32_t result);
// Bytes as a printable, bounded text: control bytes escaped, cut at max.
std::string Printable(std::string_view bytes, size_t max);
// Fits text into width columns, cutting out its middle: a URL keeps its
// scheme and host and the end of its path, where the extension is.
std::string FitWidth(const std::string& text, size_t width);

}  // namespace quorhost
