// What the replay shows: one line per scan, per output write and per
// connection, then a summary; readable text or JSON lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Policy.h"

namespace quorhost {

enum class Format { kText, kJson };

struct Endpoints {
    std::string client;  // "address:port"
    std::string server;
};

struct ScanEvent {
    int64_t timeUs = 0;  // capture time since the first packet
    uint64_t connection = 0;
    uint32_t point = 0;
    uint32_t direction = 0;  // the record's: 1 request, 2 response
    uint32_t flags = 0;      // the record's flags as the host saw them
    std::string method;
    int status = -1;
    std::string url;
    uint32_t headerLines = 0;
    bool hasBody = false;
    uint64_t bodyLength = 0;
    std::optional<Sha1> digest;         // the record's bodyDigest when not zero
    std::optional<bool> digestMatches;  // against the host's SHA-1 of the body item
    bool askedDigest = false;           // the host set 0x80 on this scan
    int32_t verdict = 0;
    std::string rule;
};

struct OutputEvent {
    int64_t timeUs = 0;
    uint64_t connection = 0;
    uint32_t direction = 0;
    uint32_t length = 0;
    uint32_t more = 0;
    uint32_t kind = 0;
    bool continued = false;  // a later piece of the same data
    std::string firstLine;
    std::optional<bool> matchesReplacement;  // on the last piece, when the host knows what to expect
};

struct Summary {
    std::string capture;
    std::string captureFormat;
    std::string linkType;
    uint64_t captureBytes = 0;
    uint64_t packets = 0;
    uint64_t undecodedPackets = 0;
    int64_t firstPacketUs = 0;  // absolute, since the epoch
    int64_t durationUs = 0;
    std::string error;  // the capture ended in an error

    uint64_t connections = 0;
    uint64_t httpConnections = 0;
    uint64_t otherConnections = 0;
    uint64_t transactions = 0;
    std::map<std::string, uint64_t> scansByPoint;
    std::map<std::string, uint64_t> verdicts;
    std::map<int32_t, uint64_t> results;
    uint64_t scanDataCalls = 0;
    uint64_t outputWrites = 0;
    uint64_t outputBytes = 0;
    uint64_t stoppedConnections = 0;

    uint64_t bytesClientToServer = 0;
    uint64_t bytesServerToClient = 0;
    uint64_t bytesToModule = 0;
    uint64_t bytesNotInspected = 0;

    uint64_t contextsOpened = 0;
    uint64_t contextsClosed = 0;
    uint64_t blocksAllocated = 0;
    uint64_t blocksFreed = 0;
    uint64_t blocksLeft = 0;
    uint64_t bytesLeft = 0;
    uint64_t peakBlocks = 0;
    uint64_t peakBytes = 0;
    uint64_t notifiedErrors = 0;
    std::vector<std::string> violations;
    uint64_t violationCount = 0;

    bool tracing = false;
    uint64_t traceMessages = 0;

    bool timing = true;
    double wallSeconds = 0;
    double moduleSeconds = 0;
};

class Report {
public:
    Report(Format format, std::FILE* out, bool showEvents) : format_(format), out_(out), showEvents_(showEvents) {}

    void Header(const std::string& capture, const std::string& policy, const std::string& module);
    void ConnectionOpened(int64_t timeUs, uint64_t connection, const Endpoints& endpoints, const char* protocol);
    void ConnectionEnded(int64_t timeUs, uint64_t connection, const std::string& how, uint64_t transactions);
    // The inspection of a connection stopped after a result of the module.
    void InspectionStopped(int64_t timeUs, uint64_t connection, int32_t result, const std::string& why);
    void Scan(const ScanEvent& event, int32_t result);
    void Output(const OutputEvent& event);
    void Note(int64_t timeUs, uint64_t connection, const std::string& text);
    void Trace(int64_t timeUs, uint64_t connection, const std::string& text);
    void Finish(const Summary& summary);

private:
    Format format_;
    std::FILE* out_;
    bool showEvents_;
};

const char* ResultName(int32_t result);
// Bytes as a printable, bounded text: control bytes escaped, cut at max.
std::string Printable(std::string_view bytes, size_t max);

}  // namespace quorhost
