// SPDX-License-Identifier: MIT
#include "Report.h"

#include <quorhttp/quorhttp.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "HttpLog.h"

namespace quorhost {
namespace {

using Json = nlohmann::ordered_json;

// Limit handed to Printable for the first line of a module output in text; JSON carries that line
// whole.
constexpr size_t kShownLine = 60;
constexpr size_t kMethodWidth = 7;  // CONNECT, OPTIONS
// Floor under the layout's share for the URL: 120 columns leave 120 - 80 = 40 for it, while 90
// would leave 10, so 24 is used and the line grows wider than the layout.
constexpr size_t kMinUrlWidth = 24;
// Every column of a scan line but the URL, and room for a short verdict.
constexpr size_t kColumnsBesideUrl = 80;

// Every result the summary's map keeps, zero counts included; points and
// verdicts come from their tables (Policy.h).
constexpr int32_t kScanResults[] = {QUOR_NULL_CONTEXT, QUOR_NO_VERDICT_CALL, QUOR_STOP_INSPECTION, QUOR_PASS,
                                    QUOR_BLOCKED,      QUOR_HANDLED,         QUOR_PENDING,         QUOR_FAILED};

// Takes the sign off before dividing: -500000 has zero whole seconds, and a zero cannot carry the
// minus. With the sign printed on its own it gives "-0.500000"; 1500000 gives "1.500000".
std::string Seconds(int64_t us) {
    char text[32];
    const char* sign = us < 0 ? "-" : "";
    if (us < 0) us = -us;
    std::snprintf(text, sizeof(text), "%s%lld.%06lld", sign, static_cast<long long>(us / 1000000),
                  static_cast<long long>(us % 1000000));
    return text;
}

std::tm UtcParts(int64_t us) {
    const time_t seconds = static_cast<time_t>(us / 1000000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    return parts;
}

std::string UtcTime(int64_t us) {
    const std::tm parts = UtcParts(us);
    char text[40];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// A UTC time in the date format given, with microseconds and then suffix,
// written into text; returns its length.
size_t TimeWithMicroseconds(int64_t us, const char* dateFormat, const char* suffix, char (&text)[48]) {
    // Events come many a second: each thread keeps the date of its last second.
    thread_local struct {
        const char* format = nullptr;
        int64_t second = 0;
        char date[32] = {};
        size_t length = 0;
    } last;
    const int64_t second = us / 1000000;
    if (last.format != dateFormat || last.second != second) {
        const std::tm parts = UtcParts(us);
        last.length = std::strftime(last.date, sizeof(last.date), dateFormat, &parts);
        last.format = dateFormat;
        last.second = second;
    }
    if (us < 0) {
        const int length =
            std::snprintf(text, sizeof(text), "%s.%06lld%s", last.date, static_cast<long long>(us % 1000000), suffix);
        return std::min(sizeof(text) - 1, static_cast<size_t>(std::max(length, 0)));
    }
    // What the snprintf above writes, without its cost on every event.
    const size_t date = last.length;
    std::memcpy(text, last.date, date);
    text[date] = '.';
    int64_t fraction = us % 1000000;
    for (size_t digit = date + 6; digit > date; --digit, fraction /= 10)
        text[digit] = static_cast<char>('0' + fraction % 10);
    const size_t suffixLength = std::strlen(suffix);
    std::memcpy(text + date + 7, suffix, suffixLength);
    return date + 7 + suffixLength;
}

std::string TimeWithMicroseconds(int64_t us, const char* dateFormat, const char* suffix) {
    char text[48];
    return std::string(text, TimeWithMicroseconds(us, dateFormat, suffix, text));
}

constexpr const char* kIsoDate = "%Y-%m-%dT%H:%M:%S";
constexpr const char* kIsoOffset = "+0000";

// A text line's absolute time: "2024-05-01 10:00:00.123456", UTC.
std::string ClockTime(int64_t us) { return TimeWithMicroseconds(us, "%Y-%m-%d %H:%M:%S", ""); }
constexpr int kRelativeTimeWidth = 10;
constexpr int kAbsoluteTimeWidth = 26;

// EVE's timestamp: ISO 8601 with microseconds and the offset written +0000.
std::string IsoTime(int64_t us) { return TimeWithMicroseconds(us, kIsoDate, kIsoOffset); }

// Text form of the direction numbers of scans and outputs; a value other than 1 or 2 is shown as
// "?" instead of being taken for one of them. JSON writes the number itself.
const char* DirectionText(uint32_t direction) { return direction == 1 ? "c>s" : direction == 2 ? "s>c" : "?"; }
// Name used for an anomaly's direction in JSON, where scan and output events carry a number
// instead.
const char* DirectionName(HostDirection direction) {
    return direction == HostDirection::kToServer ? "to_server" : "to_client";
}

// Zero takes the plural form: "0 holes", "1 hole", "2 holes".
std::string Plural(uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// "2 upgrade, 1 tunnel": counts by cause, empty for none.
std::string CausesText(const std::map<std::string, uint64_t>& byCause) {
    std::string text;
    for (const auto& [cause, count] : byCause) text += (text.empty() ? "" : ", ") + std::to_string(count) + " " + cause;
    return text;
}

// The host's blocks as both summaries show them.
Json HostMemoryJson(const MemoryStats& m) {
    return {{"allocated", m.allocations},  {"freed", m.frees},
            {"left", m.liveBlocks},        {"bytes_left", m.liveBytes},
            {"peak_blocks", m.peakBlocks}, {"peak_bytes", m.peakBytes}};
}

// JSON text of arbitrary bytes: invalid UTF-8 becomes U+FFFD instead of an exception.
std::string Dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A megabyte is 1,000,000 bytes here, so 5,000,000 bytes in 2 seconds give "2.5 MB/s". A time of
// zero gives "-", which avoids dividing by it.
std::string Rate(uint64_t bytes, double seconds) {
    char text[32];
    if (seconds <= 0) return "-";
    std::snprintf(text, sizeof(text), "%.1f MB/s", static_cast<double>(bytes) / seconds / 1e6);
    return text;
}

// EVE's spelling of an event: "ambiguous framing" as AMBIGUOUS_FRAMING, "HTTP/0.9" as HTTP_0_9.
std::string EventName(const std::string& cause) {
    std::string name;
    for (const char c : cause) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (word)
            name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name;
}

// Keeps the key in the object with null when there is no text, so consumers need not handle an
// absent key.
Json OrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// One JSON object written as it is built, for the events that come with
// every message. Its text is what Dump gives of the same object: a string of
// printable ASCII is written by RapidJSON, which escapes it as nlohmann does;
// any other goes through Dump, for its escapes and its replaced invalid UTF-8.
class JsonLine {
public:
    JsonLine() : writer_(buffer_) {}

    void Begin() {
        buffer_.Clear();
        writer_.Reset(buffer_);
        writer_.StartObject();
    }
    // The line's text, its newline included; valid until the next Begin.
    std::string_view End() {
        writer_.EndObject();
        buffer_.Put('\n');
        return std::string_view(buffer_.GetString(), buffer_.GetSize());
    }
    // A key is a name of ours, with nothing to escape: copied whole.
    JsonLine& Key(std::string_view key) {
        Quoted(key);
        return *this;
    }
    void BeginObject() { writer_.StartObject(); }
    void EndObject() { writer_.EndObject(); }
    void Text(std::string_view text) {
        // Without branches, so that the compiler checks many bytes at once.
        bool odd = false;
        bool escapes = false;
        for (const char c : text) {
            odd |= static_cast<uint8_t>(static_cast<uint8_t>(c) - 0x20) >= 0x5F;
            escapes |= (c == '"') | (c == '\\');
        }
        if (odd) {
            const std::string dumped = Dump(Json(std::string(text)));
            writer_.RawValue(dumped.data(), dumped.size(), rapidjson::kStringType);
        } else if (escapes) {
            writer_.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
        } else {
            Quoted(text);
        }
    }
    void TextOrNull(std::string_view text) {
        if (text.empty())
            writer_.Null();
        else
            Text(text);
    }
    void Uint(uint64_t value) { writer_.Uint64(value); }
    void Int(int64_t value) { writer_.Int64(value); }
    void Bool(bool value) { writer_.Bool(value); }
    void Null() { writer_.Null(); }

private:
    // RapidJSON's writer, and a string it need not escape copied whole
    // rather than a character at a time.
    class Writer : public rapidjson::Writer<rapidjson::StringBuffer> {
    public:
        using rapidjson::Writer<rapidjson::StringBuffer>::Writer;
        void Quoted(std::string_view text) {
            Prefix(rapidjson::kStringType);
            char* out = os_->Push(text.size() + 2);
            out[0] = '"';
            std::memcpy(out + 1, text.data(), text.size());
            out[text.size() + 1] = '"';
            EndValue(true);
        }
        void Members(std::string_view members, size_t count) {
            if (count == 0) return;
            // The first key takes its comma as any key does; the writer then
            // counts the rest, a key and a value each.
            Prefix(rapidjson::kStringType);
            std::memcpy(os_->Push(members.size()), members.data(), members.size());
            level_stack_.template Top<Level>()->valueCount += 2 * count - 1;
        }
    };

    void Quoted(std::string_view text) { writer_.Quoted(text); }

public:
    // Members of the object under way, written before as `"a":1,"b":2`.
    void Members(std::string_view members, size_t count) { writer_.Members(members, count); }
    // The members written since Begin, without the object's braces.
    std::string_view Inside() const { return std::string_view(buffer_.GetString(), buffer_.GetSize()).substr(1); }

private:
    rapidjson::StringBuffer buffer_;
    Writer writer_;
};

bool SameFlow(const FlowRef& a, const FlowRef& b) {
    return a.connection == b.connection && a.flowId == b.flowId && a.clientPort == b.clientPort &&
           a.serverPort == b.serverPort && a.clientIp == b.clientIp && a.serverIp == b.serverIp;
}

// The members EventJson gives a connection's events, written once for all the
// scans of a connection on a thread.
struct FlowFields {
    FlowRef flow;
    std::string text;
    size_t count = 0;
};

const FlowFields& FlowFieldsOf(const FlowRef& flow) {
    // Connections come and go: the cache is forgotten now and then, and an
    // entry is rendered again when its connection's fields are not the same.
    static constexpr size_t kMaxFlows = 4096;
    thread_local std::unordered_map<const FlowRef*, FlowFields> cache;
    if (cache.size() >= kMaxFlows && cache.find(&flow) == cache.end()) cache.clear();
    FlowFields& entry = cache[&flow];
    if (entry.count != 0 && SameFlow(entry.flow, flow)) return entry;
    JsonLine line;
    line.Begin();
    line.Key("flow_id").Uint(flow.flowId);
    if (flow.connection != 0) line.Key("conn").Uint(flow.connection);
    line.Key("src_ip").Text(flow.clientIp);
    line.Key("src_port").Uint(flow.clientPort);
    line.Key("dest_ip").Text(flow.serverIp);
    line.Key("dest_port").Uint(flow.serverPort);
    line.Key("proto").Text("TCP");
    entry.flow = flow;
    entry.text = std::string(line.Inside());
    entry.count = flow.connection != 0 ? 7 : 6;
    return entry;
}

Json QualityJson(const Quality& q) {
    return {{"cut_frames", q.cutFrames},          {"holes", q.holes},
            {"lost_bytes", q.lostBytes},          {"partial_streams", q.partialStreams},
            {"partial_bytes", q.partialBytes},    {"unfinished_messages", q.unfinishedMessages},
            {"resynchronised", q.resynchronised}, {"anomalies", q.Anomalies()}};
}

// Null stands for an anomaly with no message to describe. Inside a message, "missing" is null when
// the number of absent bytes is not known, which differs from a count of 0.
Json MessageJson(const std::optional<MessageTracker::Unfinished>& message) {
    if (!message) return nullptr;
    return {{"message", message->message},
            {"part", message->inBody ? "body" : "head"},
            {"body_bytes", message->bodyBytes},
            {"missing", message->missing ? Json(*message->missing) : Json(nullptr)}};
}

}  // namespace

// Returns string literals, so the caller neither frees nor copies them. A code outside the list
// becomes "unknown"; the number has to be shown beside the name to keep such codes apart.
const char* ResultName(int32_t result) {
    switch (result) {
        case QUOR_OK:
            return "ok";
        case QUOR_CONFIG_FAILED:
            return "config failed";
        case QUOR_NULL_CONTEXT:
            return "null context";
        case QUOR_NO_VERDICT_CALL:
            return "no verdict";
        case QUOR_STOP_INSPECTION:
            return "stopped";
        case QUOR_NEED_MORE_DATA:
            return "need more";
        case QUOR_PASS:
            return "pass";
        case QUOR_BLOCKED:
            return "blocked";
        case QUOR_HANDLED:
            return "handled";
        case QUOR_PENDING:
            return "pending";
        case QUOR_FAILED:
            return "failed";
        default:
            return "unknown";
    }
}

// Makes bytes fit for one line of plain ASCII. The limit counts written characters and is checked
// before each byte, so an escape may overrun it and the dots come on top: "ab", a newline and "cd"
// with max 4 give "ab\x0a...". Text that ends exactly at the limit gets no dots, because the loop
// is over before the check.
std::string Printable(std::string_view bytes, size_t max) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (out.size() >= max) {
            out += "...";
            break;
        }
        const auto c = static_cast<unsigned char>(bytes[i]);
        // The backslash is escaped as well; otherwise a literal "\x41" in the input would look
        // just like an escaped byte.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            // Room for the four characters of an escape and the terminator. That holds because c
            // is unsigned: a negative char would be widened and printed with eight hex digits.
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

// Cuts out the middle and keeps both ends. For width 24, 21 characters remain beside the dots: a
// tail of 10 and a head of 11, and 11 + 3 + 10 is 24 again. A width of 3 or less has no room for
// text beside dots, so the start alone is kept. It counts bytes, so the text should have passed
// Printable first.
std::string FitWidth(const std::string& text, size_t width) {
    if (text.size() <= width) return text;
    if (width <= 3) return text.substr(0, width);
    const size_t tail = (width - 3) / 2;
    const size_t head = width - 3 - tail;
    return text.substr(0, head) + "..." + text.substr(text.size() - tail);
}

void Quality::Add(const Quality& o) {
    cutFrames += o.cutFrames;
    holes += o.holes;
    lostBytes += o.lostBytes;
    partialStreams += o.partialStreams;
    partialBytes += o.partialBytes;
    unfinishedMessages += o.unfinishedMessages;
    resynchronised += o.resynchronised;
}

void Summary::CountScan(uint32_t point, int32_t verdict) {
    ++scansByPoint[PointText(point)];
    ++verdicts[VerdictText(verdict)];
}

void Summary::Add(const Summary& o) {
    if (o.packets > 0) {
        const int64_t end =
            std::max(packets > 0 ? firstPacketUs + durationUs : INT64_MIN, o.firstPacketUs + o.durationUs);
        if (packets == 0 || o.firstPacketUs < firstPacketUs) firstPacketUs = o.firstPacketUs;
        durationUs = end - firstPacketUs;
    }
    files += o.files;
    if (captureBytes && o.captureBytes)
        *captureBytes += *o.captureBytes;
    else
        captureBytes.reset();
    packets += o.packets;
    filteredPackets += o.filteredPackets;
    undecodedPackets += o.undecodedPackets;
    for (const auto& [reason, count] : o.undecodedReasons) undecodedReasons[reason] += count;
    cutLength = std::max(cutLength, o.cutLength);
    if (error.empty() && !o.error.empty()) error = o.capture + ": " + o.error;
    connections += o.connections;
    httpConnections += o.httpConnections;
    otherConnections += o.otherConnections;
    transactions += o.transactions;
    for (const auto& [k, v] : o.scansByPoint) scansByPoint[k] += v;
    for (const auto& [k, v] : o.verdicts) verdicts[k] += v;
    for (const auto& [k, v] : o.results) results[k] += v;
    for (const auto& [k, v] : o.resultNames) resultNames[k] += v;
    scanDataCalls += o.scanDataCalls;
    outputWrites += o.outputWrites;
    outputBytes += o.outputBytes;
    stoppedConnections += o.stoppedConnections;
    for (const auto& [k, v] : o.stopCauses) stopCauses[k] += v;
    for (const auto& [k, v] : o.moduleAnomalies) moduleAnomalies[k] += v;
    quality.Add(o.quality);
    bytesClientToServer += o.bytesClientToServer;
    bytesServerToClient += o.bytesServerToClient;
    bytesToModule += o.bytesToModule;
    bytesNotInspected += o.bytesNotInspected;
    contextsOpened += o.contextsOpened;
    contextsClosed += o.contextsClosed;
    memory.allocations += o.memory.allocations;
    memory.frees += o.memory.frees;
    memory.liveBlocks += o.memory.liveBlocks;
    memory.liveBytes += o.memory.liveBytes;
    memory.peakBlocks = std::max(memory.peakBlocks, o.memory.peakBlocks);
    memory.peakBytes = std::max(memory.peakBytes, o.memory.peakBytes);
    notifiedErrors += o.notifiedErrors;
    for (const auto& v : o.violations) violations.push_back(o.capture + ": " + v);
    violationCount += o.violationCount;
    tracing = tracing || o.tracing;
    traceMessages += o.traceMessages;
    wallSeconds += o.wallSeconds;
    moduleSeconds += o.moduleSeconds;
}

// Events carry times relative to startUs_, so the start is added back for absolute time. While
// started_ is false the text is empty, which EventJson turns into null.
std::string Report::Timestamp(int64_t timeUs) const { return started_ ? IsoTime(startUs_ + timeUs) : ""; }

std::string Report::TimeText(int64_t timeUs) const {
    if (layout_.time == TimeShown::kRelative) return Seconds(timeUs);
    return started_ ? ClockTime(startUs_ + timeUs) : "";
}

int Report::TimeWidth() const { return layout_.time == TimeShown::kRelative ? kRelativeTimeWidth : kAbsoluteTimeWidth; }

std::string Report::Lead(const EventPlace& place, const char* event) const {
    char text[80];
    const std::string who =
        place.flow != nullptr && place.flow->connection != 0 ? std::to_string(place.flow->connection) : "";
    std::snprintf(text, sizeof(text), "%*s %4s  %-17s", TimeWidth(), TimeText(place.timeUs).c_str(), who.c_str(),
                  event);
    return text;
}

// The fields every event of a capture carries; those of a connection when it has one.
Json EventJson(const char* type, const std::string& capture, const std::string& timestamp, const EventPlace& place) {
    Json line{{"timestamp", OrNull(timestamp)}, {"event_type", type}, {"pcap_filename", capture}};
    // Packet number 0 means the event belongs to no packet.
    if (place.packet != 0) line["pcap_cnt"] = place.packet;
    if (const FlowRef* flow = place.flow) {
        line["flow_id"] = flow->flowId;
        // A stream that is not replayed has no connection number.
        if (flow->connection != 0) line["conn"] = flow->connection;
        // The client is the source whichever way the event's bytes went; the direction is told by
        // the event's own fields.
        line["src_ip"] = flow->clientIp;
        line["src_port"] = flow->clientPort;
        line["dest_ip"] = flow->serverIp;
        line["dest_port"] = flow->serverPort;
        line["proto"] = "TCP";
    }
    return line;
}

std::string JsonText(const Json& value) { return Dump(value); }

void Report::Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (writer_ == nullptr) {
        std::vfprintf(out_, format, args);
        va_end(args);
        return;
    }
    va_list again;
    va_copy(again, args);
    char text[1024];
    const int size = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (size >= 0 && static_cast<size_t>(size) < sizeof(text)) {
        writer_->Append(output_, std::string_view(text, static_cast<size_t>(size)));
    } else if (size >= 0) {
        std::string longer(static_cast<size_t>(size) + 1, '\0');
        std::vsnprintf(longer.data(), longer.size(), format, again);
        longer.pop_back();
        writer_->Append(output_, longer);
    }
    va_end(again);
}

void Report::Emit(const Json& line) {
    std::string text = Dump(line);
    text += '\n';
    if (writer_ != nullptr)
        writer_->Append(output_, text);
    else
        std::fwrite(text.data(), 1, text.size(), out_);
}

void Report::Line(std::string_view text) {
    if (writer_ != nullptr)
        writer_->Append(output_, text);
    else
        std::fwrite(text.data(), 1, text.size(), out_);
}

void Report::Header(const std::string& capture, const std::string& policy, const std::string& module) {
    capture_ = capture;
    if (format_ == Format::kJson) {
        Json line{{"event_type", "start"},
                  {"pcap_filename", capture},
                  {"start", {{"policy", OrNull(policy)}, {"module", module}}}};
        Emit(line);
        return;
    }
    Print("quorhost: replaying %s through %s, policy %s\n", capture.c_str(), module.c_str(),
          policy.empty() ? "(none: every scan passes)" : policy.c_str());
    if (showEvents_) {
        const int urlWidth = static_cast<int>(std::max(kMinUrlWidth, layout_.columns - kColumnsBesideUrl));
        Print("\n%*s %4s  %-17s %-3s  %-*s %-*s %4s %7s  %s\n", TimeWidth(), "time", "conn", "event", "dir",
              static_cast<int>(kMethodWidth), "what", urlWidth, "url", "hdrs", "body", "verdict -> result");
    }
}

void Report::ConnectionOpened(const EventPlace& place, const char* protocol, const std::optional<std::string>& cause) {
    if (!showEvents_) return;
    if (format_ == Format::kJson) {
        Json line = EventJson("connection", capture_, Timestamp(place.timeUs), place);
        line["connection"] = {{"protocol", protocol}};
        if (cause) line["connection"]["cause"] = *cause;
        Emit(line);
        return;
    }
    Print("%s %s -> %s  %s\n", Lead(place, "open").c_str(), place.flow->client.c_str(), place.flow->server.c_str(),
          protocol);
}

void Report::ConnectionEnded(const EventPlace& place, const std::string& how, uint64_t transactions,
                             const Quality& quality) {
    if (!showEvents_) return;
    if (format_ == Format::kJson) {
        Json line = EventJson("close", capture_, Timestamp(place.timeUs), place);
        line["close"] = {{"how", how}, {"transactions", transactions}, {"quality", QualityJson(quality)}};
        Emit(line);
        return;
    }
    // An orderly close of a complete connection says nothing the reader needs.
    if (how == "fin" && quality.Anomalies() == 0) return;
    std::string text = how + ", " + Plural(transactions, "transaction", "transactions");
    if (quality.cutFrames > 0) text += ", " + Plural(quality.cutFrames, "frame cut", "frames cut");
    if (quality.holes > 0)
        text += ", " + Plural(quality.holes, "hole", "holes") + " (" + Plural(quality.lostBytes, "byte", "bytes") +
                " lost)";
    Print("%s %s\n", Lead(place, "close").c_str(), text.c_str());
}

void Report::InspectionStopped(const EventPlace& place, const Result& result, const std::string& why,
                               const std::optional<std::string>& cause) {
    if (!showEvents_) return;
    if (format_ == Format::kJson) {
        Json line = EventJson("stop", capture_, Timestamp(place.timeUs), place);
        line["stop"] = {{"result", result.code},
                        {"result_name", result.name},
                        {"cause", cause ? Json(*cause) : Json(nullptr)},
                        {"why", why}};
        Emit(line);
        return;
    }
    Print("%s %s\n", Lead(place, "stop").c_str(), why.c_str());
}

void Report::Scan(const ScanEvent& event) {
    if (!showEvents_) return;
    const std::string pointText = PointText(event.point);
    if (format_ == Format::kJson) {
        // A scan comes with every message: written as it is built, the same
        // text as EventJson and a dump of the object would give.
        thread_local JsonLine line;
        line.Begin();
        const FlowRef* flow = event.place.flow;
        if (started_) {
            char timestamp[48];
            const size_t length = TimeWithMicroseconds(startUs_ + event.place.timeUs, kIsoDate, kIsoOffset, timestamp);
            line.Key("timestamp").Text(std::string_view(timestamp, length));
        } else {
            line.Key("timestamp").Null();
        }
        line.Key("event_type").Text("scan");
        line.Key("pcap_filename").Text(capture_);
        if (event.place.packet != 0) line.Key("pcap_cnt").Uint(event.place.packet);
        if (flow != nullptr) {
            const FlowFields& fields = FlowFieldsOf(*flow);
            line.Members(fields.text, fields.count);
        }
        line.Key("tx_id").Uint(event.txId);
        line.Key("http").BeginObject();
        if (!event.hostname.empty()) line.Key("hostname").Text(event.hostname);
        line.Key("url").Text(event.url);
        if (!event.userAgent.empty()) line.Key("http_user_agent").Text(event.userAgent);
        if (!event.referer.empty()) line.Key("http_refer").Text(event.referer);
        if (!event.method.empty()) line.Key("http_method").Text(event.method);
        if (!event.protocol.empty()) line.Key("protocol").Text(event.protocol);
        if (event.status >= 0) line.Key("status").Int(event.status);
        if (!event.location.empty()) line.Key("redirect").Text(event.location);
        if (event.hasBody) line.Key("length").Uint(event.bodyLength);
        const std::string digest = event.digest ? HexOf(event.digest->data(), event.digest->size()) : "";
        if (event.digest) line.Key("sha1").Text(digest);
        line.EndObject();
        line.Key("scan").BeginObject();
        line.Key("point").Text(pointText);
        line.Key("dir").Uint(event.direction);
        line.Key("headers").Uint(event.headerLines);
        if (event.hasBody)
            line.Key("body").Uint(event.bodyLength);
        else
            line.Key("body").Null();
        line.Key("flags").Uint(event.flags);
        line.Key("digest").TextOrNull(digest);
        if (event.digestMatches)
            line.Key("digest_matches_body").Bool(*event.digestMatches);
        else
            line.Key("digest_matches_body").Null();
        line.Key("asked_digest").Bool(event.askedDigest);
        line.Key("verdict").Int(event.verdict);
        line.Key("verdict_name").Text(VerdictText(event.verdict));
        line.Key("rule").TextOrNull(event.rule);
        line.Key("result").Int(event.result.code);
        line.Key("result_name").Text(event.result.name);
        line.Key("call_result").Int(event.callResult.code);
        line.Key("call_result_name").Text(event.callResult.name);
        line.EndObject();
        Line(line.End());
        return;
    }
    const bool isResponse =
        event.point == SCAN_RESPONSE_PRE_HEAD || event.point == SCAN_RESPONSE_HEAD || event.point == SCAN_RESPONSE_BODY;
    std::string what = isResponse ? (event.status >= 0 ? std::to_string(event.status) : "-")
                                  : (event.method.empty() ? "-" : Printable(event.method, SCAN_URL_SIZE));
    if (!layout_.wide && what.size() > kMethodWidth) what = what.substr(0, kMethodWidth - 3) + "...";
    const size_t urlWidth = std::max(kMinUrlWidth, layout_.columns - kColumnsBesideUrl);
    std::string url = Printable(event.url, SCAN_URL_SIZE * 4);
    if (!layout_.wide) url = FitWidth(url, urlWidth);
    std::string verdict = VerdictText(event.verdict);
    if (!event.rule.empty()) verdict += " (" + event.rule + ")";
    if (event.askedDigest) verdict += " +digest";
    Print("%s %-3s  %-*s %-*s %4u %7s  %s -> %d %s\n", Lead(event.place, pointText.c_str()).c_str(),
          DirectionText(event.direction), static_cast<int>(kMethodWidth), what.c_str(), static_cast<int>(urlWidth),
          url.c_str(), event.headerLines, event.hasBody ? std::to_string(event.bodyLength).c_str() : "-",
          verdict.c_str(), event.result.code, event.result.name.c_str());
    if (event.digest) {
        const char* check = !event.digestMatches   ? ""
                            : *event.digestMatches ? ", matches the body"
                                                   : ", DIFFERS from the body";
        Print("%*s %4s  %-17s sha1 %s (module digest%s)\n", TimeWidth(), "", "", "",
              HexOf(event.digest->data(), event.digest->size()).c_str(), check);
    }
}

void Report::CallResult(const EventPlace& place, const Result& result) {
    // JSON scans carry their call's result themselves.
    if (!showEvents_ || format_ == Format::kJson) return;
    Print("%s call -> %d %s\n", Lead(place, "result").c_str(), result.code, result.name.c_str());
}

void Report::Output(const OutputEvent& event) {
    if (!showEvents_) return;
    const char* kindName = event.kind == QUOR_OUTPUT_HEAD      ? "head"
                           : event.kind == QUOR_OUTPUT_MESSAGE ? "message"
                                                               : "?";
    if (format_ == Format::kJson) {
        Json line = EventJson("output", capture_, Timestamp(event.place.timeUs), event.place);
        line["output"] = {{"dir", event.direction},
                          {"bytes", event.length},
                          {"more", event.more},
                          {"kind", event.kind},
                          {"kind_name", kindName},
                          {"first_line", event.continued ? Json(nullptr) : Json(event.firstLine)},
                          {"as_replaced", event.matchesReplacement ? Json(*event.matchesReplacement) : Json(nullptr)}};
        Emit(line);
        return;
    }
    std::string text = std::to_string(event.length) + " bytes, more " + std::to_string(event.more) + ", kind " +
                       std::to_string(event.kind) + " " + kindName;
    text += event.continued ? " (continued)" : ": \"" + Printable(event.firstLine, kShownLine) + "\"";
    if (event.matchesReplacement)
        text += *event.matchesReplacement ? " (as the host replaced it)" : " (DIFFERS from the host's replacement)";
    Print("%s %-3s  %s\n", Lead(event.place, "output").c_str(), DirectionText(event.direction), text.c_str());
}

void Report::CaptureAnomaly(const Anomaly& a) {
    if (format_ == Format::kJson) {
        if (!showEvents_) return;
        Json line = EventJson("anomaly", capture_, Timestamp(a.place.timeUs), a.place);
        static const char* const kTypes[] = {"snap_length", "hole", "no_handshake", "unfinished_message", "undecoded"};
        Json anomaly{{"type", kTypes[a.kind]}};
        if (a.direction) anomaly["direction"] = DirectionName(*a.direction);
        switch (a.kind) {
            case Anomaly::kSnapLength:
                anomaly["snap_length"] = a.snapLength;
                break;
            case Anomaly::kHole:
                anomaly["bytes"] = a.bytes;
                anomaly["offset"] = a.offset;
                anomaly["cause"] = a.cutBySnapLength ? "snap_length" : "not_captured";
                anomaly["session_ended"] = a.sessionEnded;
                anomaly["message"] = MessageJson(a.message);
                break;
            case Anomaly::kNoHandshake:
                anomaly["followed"] = a.followed;
                break;
            case Anomaly::kUnfinishedMessage:
                anomaly["how"] = a.how;
                anomaly["message"] = MessageJson(a.message);
                break;
            case Anomaly::kUndecoded:
                anomaly["reason"] = a.reason;
                break;
        }
        anomaly["text"] = a.text;
        line["anomaly"] = std::move(anomaly);
        Emit(line);
        return;
    }
    std::string where = capture_ + ": ";
    if (const FlowRef* flow = a.place.flow) {
        const std::string ends = flow->client + " -> " + flow->server;
        where += flow->connection != 0 ? "connection " + std::to_string(flow->connection) + " (" + ends + "): "
                                       : "stream " + ends + ": ";
    }
    std::fprintf(warnings_, "quorhost: warning: %s%s\n", where.c_str(), a.text.c_str());
    if (showEvents_) Print("%s %s\n", Lead(a.place, "anomaly").c_str(), a.text.c_str());
}

void Report::AppAnomaly(const ModuleAnomaly& a) {
    if (!showEvents_) return;
    if (format_ == Format::kJson) {
        Json line = EventJson("anomaly", capture_, Timestamp(a.place.timeUs), a.place);
        if (a.txId) line["tx_id"] = *a.txId;
        line["app_proto"] = "http";
        line["anomaly"] = {{"type", "applayer"},
                           {"app_proto", "http"},
                           {"layer", "proto_parser"},
                           {"event", EventName(a.cause)},
                           {"cause", a.cause},
                           {"direction", a.direction == 2 ? "to_client" : "to_server"},
                           {"stopped", a.stopped},
                           {"result", a.result.code},
                           {"result_name", a.result.name}};
        Emit(line);
        return;
    }
    std::string text = a.cause;
    if (a.txId) text += ", transaction " + std::to_string(*a.txId);
    text += a.stopped ? ": the module stops inspecting" : " -> " + std::to_string(a.result.code) + " " + a.result.name;
    Print("%s %-3s  %s\n", Lead(a.place, "anomaly").c_str(), DirectionText(a.direction), text.c_str());
}

void Report::Http(const HttpTransaction& tx, bool headers) {
    if (!showEvents_ || format_ != Format::kJson) return;
    Json line = EventJson("http", capture_, Timestamp(tx.place.timeUs), tx.place);
    line["tx_id"] = tx.txId;
    line["app_proto"] = "http";
    line["http"] = HttpJson(tx, headers);
    Emit(line);
    for (const BodyFacts& body : tx.bodies) {
        Json file = EventJson("fileinfo", capture_, Timestamp(tx.place.timeUs), tx.place);
        file["tx_id"] = tx.txId;
        file["app_proto"] = "http";
        file["http"] = HttpJson(tx, false);
        file["fileinfo"] = FileinfoJson(tx, body);
        Emit(file);
    }
}

void Report::Flow(const EventPlace& place, const FlowCounts& c, const std::string& how, bool http) {
    if (!showEvents_ || format_ != Format::kJson) return;
    Json line = EventJson("flow", capture_, Timestamp(place.timeUs), place);
    if (!c.vlans.empty()) line["vlan"] = c.vlans;
    if (http) line["app_proto"] = "http";
    // EVE's reasons where one fits: the end of the capture is the engine's shutdown.
    const char* reason = how == "end of capture"        ? "shutdown"
                         : how == "idle timeout"        ? "timeout"
                         : how.rfind("dropped", 0) == 0 ? "forced"
                                                        : nullptr;
    Json flow{{"pkts_toserver", c.packets[0]},
              {"pkts_toclient", c.packets[1]},
              {"bytes_toserver", c.bytes[0]},
              {"bytes_toclient", c.bytes[1]},
              {"start", Timestamp(c.firstUs)},
              {"end", Timestamp(c.lastUs)},
              {"age", (c.lastUs - c.firstUs) / 1000000},
              {"state", how == "fin" || how == "reset" ? "closed" : "established"},
              {"how", how}};
    if (reason != nullptr) flow["reason"] = reason;
    line["flow"] = std::move(flow);
    Emit(line);
}

void Report::Note(const EventPlace& place, const std::string& text) { TextEvent(place, "note", text); }

void Report::Trace(const EventPlace& place, const std::string& text) { TextEvent(place, "trace", text); }

void Report::TextEvent(const EventPlace& place, const char* type, const std::string& text) {
    if (!showEvents_) return;
    if (format_ == Format::kJson) {
        Json line = EventJson(type, capture_, Timestamp(place.timeUs), place);
        line[type] = {{"text", text}};
        Emit(line);
        return;
    }
    Print("%s %s\n", Lead(place, type).c_str(), text.c_str());
}

void Report::FinishBrief(const Summary& s) {
    if (format_ == Format::kJson) return Finish(s);
    Print("\n== %s: %s, %s (%llu HTTP), %s, %s%s\n\n", s.capture.c_str(),
          Plural(s.packets, "packet", "packets").c_str(), Plural(s.connections, "connection", "connections").c_str(),
          static_cast<unsigned long long>(s.httpConnections),
          Plural(s.transactions, "transaction", "transactions").c_str(),
          Plural(s.quality.Anomalies(), "anomaly", "anomalies").c_str(),
          s.error.empty() ? "" : ("; damaged: " + s.error).c_str());
}

void Report::Finish(const Summary& s) {
    const bool total = s.files > 1;
    if (format_ == Format::kJson) {
        Json scans = Json::object();
        for (const auto& entry : kScanPointNames) scans[entry.name] = 0;
        for (const auto& [point, count] : s.scansByPoint) scans[point] = count;
        Json verdicts = Json::object();
        for (const auto& entry : kVerdictNames) verdicts[entry.name] = 0;
        for (const auto& [name, count] : s.verdicts) verdicts[name] = count;
        Json results = Json::object();
        for (int32_t code : kScanResults) results[std::to_string(code)] = 0;
        for (const auto& [code, count] : s.results) results[std::to_string(code)] = count;
        Json resultNames = Json::object();
        for (const auto& [result, count] : s.resultNames)
            resultNames[std::to_string(result.first) + " " + result.second] = count;
        Json summary{{"capture",
                      {{"file", total ? Json(nullptr) : Json(s.capture)},
                       {"files", s.files},
                       {"format", total ? Json(nullptr) : Json(s.captureFormat)},
                       {"compression", s.compression.empty() ? Json(nullptr) : Json(s.compression)},
                       {"link_type", total ? Json(nullptr) : Json(s.linkType)},
                       {"bytes", s.captureBytes ? Json(*s.captureBytes) : Json(nullptr)},
                       {"snap_length", s.snapLength},
                       {"packets", s.packets},
                       {"filtered_packets", s.filteredPackets},
                       {"undecoded_packets", s.undecodedPackets},
                       {"undecoded", s.undecodedReasons},
                       {"start", s.packets > 0 ? Json(IsoTime(s.firstPacketUs)) : Json(nullptr)},
                       {"duration", static_cast<double>(s.durationUs) / 1e6},
                       {"error", OrNull(s.error)}}},
                     {"connections", s.connections},
                     {"http_connections", s.httpConnections},
                     {"other_connections", s.otherConnections},
                     {"stopped_connections", s.stoppedConnections},
                     {"stop_causes", Json(s.stopCauses)},
                     {"module_anomalies", Json(s.moduleAnomalies)},
                     {"transactions", s.transactions},
                     {"scans", scans},
                     {"verdicts", verdicts},
                     {"scan_data_calls", s.scanDataCalls},
                     {"results", results},
                     {"result_names", resultNames},
                     {"quality", QualityJson(s.quality)},
                     {"output", {{"writes", s.outputWrites}, {"bytes", s.outputBytes}}},
                     {"bytes",
                      {{"client_to_server", s.bytesClientToServer},
                       {"server_to_client", s.bytesServerToClient},
                       {"to_module", s.bytesToModule},
                       {"not_inspected", s.bytesNotInspected}}},
                     {"contexts", {{"opened", s.contextsOpened}, {"closed", s.contextsClosed}}},
                     {"host_memory", HostMemoryJson(s.memory)},
                     {"notified_errors", s.notifiedErrors},
                     {"trace_messages", s.tracing ? Json(s.traceMessages) : Json(nullptr)},
                     {"violations", s.violations},
                     {"violation_count", s.violationCount}};
        if (s.timing) {
            const uint64_t payload = s.bytesClientToServer + s.bytesServerToClient;
            summary["time"] = {
                {"wall_seconds", s.wallSeconds},
                {"module_seconds", s.moduleSeconds},
                {"replay_mb_per_s", s.wallSeconds > 0 ? payload / s.wallSeconds / 1e6 : 0.0},
                {"module_mb_per_s", s.moduleSeconds > 0 ? s.bytesToModule / s.moduleSeconds / 1e6 : 0.0}};
        }
        Json line{{"event_type", "summary"},
                  {"pcap_filename", total ? Json(nullptr) : Json(s.capture)},
                  {"summary", std::move(summary)}};
        Emit(line);
        return;
    }

    Print(total ? "== total\n" : "\n== summary\n");
    std::string capture = total ? Plural(s.files, "capture", "captures")
                                : s.capture + ": " + s.captureFormat +
                                      (s.compression.empty() ? "" : " in " + s.compression) + ", " + s.linkType;
    capture += ", " + Plural(s.packets, "packet", "packets");
    if (s.captureBytes) capture += ", " + std::to_string(*s.captureBytes) + " bytes";
    if (!total && !s.captureBytes) capture += ", from a pipe";
    if (s.packets > 0) capture += ", " + Seconds(s.durationUs) + " s from " + UtcTime(s.firstPacketUs);
    if (s.filteredPackets > 0) capture += "; " + std::to_string(s.filteredPackets) + " left out by the filter";
    if (s.undecodedPackets > 0) {
        capture += "; " + std::to_string(s.undecodedPackets) + " not decoded (";
        for (auto reason = s.undecodedReasons.begin(); reason != s.undecodedReasons.end(); ++reason)
            capture += (reason == s.undecodedReasons.begin() ? "" : ", ") + std::to_string(reason->second) + " " +
                       reason->first;
        capture += ")";
    }
    Print("%-14s %s\n", "capture", capture.c_str());
    if (!s.error.empty()) Print("%-14s %s\n", "capture error", s.error.c_str());
    const Quality& q = s.quality;
    std::string quality = Plural(q.cutFrames, "frame", "frames") + " cut";
    if (q.cutFrames > 0 && !total) quality += " by the snap length " + std::to_string(s.cutLength);
    quality += ", " + Plural(q.holes, "hole", "holes") + " (" + std::to_string(q.lostBytes) + " bytes lost), " +
               Plural(q.partialStreams, "stream", "streams") + " without handshake, " +
               Plural(q.unfinishedMessages, "message", "messages") + " cut short";
    if (q.resynchronised > 0) quality += ", " + Plural(q.resynchronised, "session", "sessions") + " begun after a hole";
    Print("%-14s %s\n", "quality", quality.c_str());
    Print("%-14s %llu TCP: %llu HTTP, %llu other; %llu stopped after a result\n", "connections",
          static_cast<unsigned long long>(s.connections), static_cast<unsigned long long>(s.httpConnections),
          static_cast<unsigned long long>(s.otherConnections), static_cast<unsigned long long>(s.stoppedConnections));
    Print("%-14s %llu\n", "transactions", static_cast<unsigned long long>(s.transactions));
    if (!s.stopCauses.empty() || !s.moduleAnomalies.empty()) {
        auto counts = [](const std::map<std::string, uint64_t>& byCause) {
            const std::string text = CausesText(byCause);
            return text.empty() ? std::string("none") : text;
        };
        Print("%-14s stops %s; anomalies %s\n", "causes", counts(s.stopCauses).c_str(),
              counts(s.moduleAnomalies).c_str());
    }

    std::string scans;
    for (const ScanPointEntry& entry : kScanPointNames) {
        auto found = s.scansByPoint.find(entry.name);
        const uint64_t count = found != s.scansByPoint.end() ? found->second : 0;
        if (!scans.empty()) scans += ", ";
        scans += std::to_string(count) + " " + entry.name;
    }
    Print("%-14s %s\n", "scans", scans.c_str());

    std::string verdicts;
    for (const auto& [name, count] : s.verdicts)
        verdicts += (verdicts.empty() ? "" : ", ") + std::to_string(count) + " " + name;
    Print("%-14s %s\n", "verdicts", verdicts.empty() ? "none" : verdicts.c_str());

    std::string results;
    for (const auto& [result, count] : s.resultNames)
        results += (results.empty() ? "" : ", ") + std::to_string(count) + "x " + std::to_string(result.first) + " " +
                   result.second;
    Print("%-14s %s: %s\n", "results", Plural(s.scanDataCalls, "QuorScanData call", "QuorScanData calls").c_str(),
          results.empty() ? "none" : results.c_str());
    Print("%-14s %s, %llu bytes\n", "output", Plural(s.outputWrites, "write", "writes").c_str(),
          static_cast<unsigned long long>(s.outputBytes));
    Print("%-14s %llu client to server, %llu server to client; %llu to the module, %llu not inspected\n", "bytes",
          static_cast<unsigned long long>(s.bytesClientToServer),
          static_cast<unsigned long long>(s.bytesServerToClient), static_cast<unsigned long long>(s.bytesToModule),
          static_cast<unsigned long long>(s.bytesNotInspected));
    Print("%-14s %llu opened, %llu closed\n", "contexts", static_cast<unsigned long long>(s.contextsOpened),
          static_cast<unsigned long long>(s.contextsClosed));
    Print("%-14s %llu blocks allocated, %llu freed, %llu left (%llu bytes); peak %llu blocks, %llu bytes\n",
          "host memory", static_cast<unsigned long long>(s.memory.allocations),
          static_cast<unsigned long long>(s.memory.frees), static_cast<unsigned long long>(s.memory.liveBlocks),
          static_cast<unsigned long long>(s.memory.liveBytes), static_cast<unsigned long long>(s.memory.peakBlocks),
          static_cast<unsigned long long>(s.memory.peakBytes));
    if (s.tracing) Print("%-14s %llu messages\n", "trace", static_cast<unsigned long long>(s.traceMessages));
    if (s.notifiedErrors > 0) Print("%-14s %llu\n", "module errors", static_cast<unsigned long long>(s.notifiedErrors));
    if (s.violationCount > 0) {
        Print("%-14s %llu\n", "VIOLATIONS", static_cast<unsigned long long>(s.violationCount));
        for (const auto& what : s.violations) Print("%-14s %s\n", "", what.c_str());
    }
    if (s.timing) {
        const uint64_t payload = s.bytesClientToServer + s.bytesServerToClient;
        Print("%-14s %.3f s wall, %.3f s in QuorScanData; %s replayed, %s through QuorScanData\n", "time",
              s.wallSeconds, s.moduleSeconds, Rate(payload, s.wallSeconds).c_str(),
              Rate(s.bytesToModule, s.moduleSeconds).c_str());
    }
}

void Report::RelaySummary(const RelayTotals& t, const char* when) {
    if (format_ == Format::kJson) {
        Json resultCounts = Json::object();
        for (const auto& [code, count] : t.results) resultCounts[std::to_string(code)] = count;
        Json summary{
            {"when", when},
            {"connections",
             {{"accepted", t.accepted},
              {"open", t.open},
              {"peak", t.peak},
              {"refused", t.refused},
              {"http", t[RelayCounter::kHttp]},
              {"other", t[RelayCounter::kOther]},
              {"refused_not_http", t[RelayCounter::kNotHttpRefused]},
              {"aborted", t[RelayCounter::kAborted]}}},
            {"transactions", t[RelayCounter::kTransactions]},
            {"scan_data_calls", t[RelayCounter::kScanDataCalls]},
            {"results", resultCounts},
            {"blocked", t[RelayCounter::kBlocked]},
            {"handled", t[RelayCounter::kHandled]},
            {"resets", {{"module", t[RelayCounter::kModuleResets]}, {"relay", t[RelayCounter::kRelayResets]}}},
            {"stopped", t[RelayCounter::kStopped]},
            {"stop_causes", Json(t.stopCauses)},
            {"closed_on_stop", t[RelayCounter::kStopsClosed]},
            {"module_anomalies", Json(t.anomalies)},
            {"failed", t[RelayCounter::kFailed]},
            {"hold_overflows", t[RelayCounter::kHoldOverflows]},
            {"upstream_failures", t[RelayCounter::kUpstreamFailures]},
            {"bad_gateway", t[RelayCounter::kBadGateways]},
            {"timeouts",
             {{"idle", t[RelayCounter::kIdleTimeouts]},
              {"head", t[RelayCounter::kHeadTimeouts]},
              {"connect", t[RelayCounter::kConnectTimeouts]}}},
            {"proxy_refused", t[RelayCounter::kProxyRefused]},
            {"bytes",
             {{"client_to_server", t[RelayCounter::kBytesToServer]},
              {"server_to_client", t[RelayCounter::kBytesToClient]},
              {"to_module", t[RelayCounter::kBytesToModule]},
              {"output", t[RelayCounter::kOutputBytes]}}},
            {"contexts", {{"opened", t[RelayCounter::kContextsOpened]}, {"closed", t[RelayCounter::kContextsClosed]}}},
            {"host_memory", HostMemoryJson(t.memory)},
            {"notified_errors", t.notifiedErrors},
            {"violations", t.violations},
            {"violation_count", t.violationCount},
            {"lines",
             {{"events", {{"dropped", t.eventsDropped}, {"lost", t.eventsLost}}},
              {"access_log",
               t.accessLog ? Json{{"dropped", t.accessDropped}, {"lost", t.accessLost}} : Json(nullptr)}}}};
        const Json line{{"event_type", "summary"}, {"summary", std::move(summary)}};
        Emit(line);
    } else {
        std::string resultText;
        for (const auto& [code, count] : t.results)
            resultText += (resultText.empty() ? "" : ", ") + std::to_string(count) + "x " + std::to_string(code);
        // What only some runs have, only when they have it.
        std::string extra;
        if (!t.stopCauses.empty()) extra += "; stops by cause: " + CausesText(t.stopCauses);
        if (t[RelayCounter::kStopsClosed] != 0)
            extra += "; " + std::to_string(t[RelayCounter::kStopsClosed]) + " closed on a stop";
        if (!t.anomalies.empty()) extra += "; module anomalies: " + CausesText(t.anomalies);
        if (t[RelayCounter::kConnectTimeouts] != 0)
            extra += "; " + std::to_string(t[RelayCounter::kConnectTimeouts]) + " upstream connect timeouts";
        if (t[RelayCounter::kProxyRefused] != 0)
            extra += "; " + std::to_string(t[RelayCounter::kProxyRefused]) + " without a good PROXY header, closed";
        if (t[RelayCounter::kNotHttpRefused] != 0)
            extra += "; " + std::to_string(t[RelayCounter::kNotHttpRefused]) + " not HTTP, refused";
        // Lines a slow reader did not take: dropped while the queue was full, lost at the end.
        if (t.eventsDropped + t.eventsLost != 0)
            extra +=
                "; events " + std::to_string(t.eventsDropped) + " dropped, " + std::to_string(t.eventsLost) + " lost";
        if (t.accessDropped + t.accessLost != 0)
            extra += "; access log lines " + std::to_string(t.accessDropped) + " dropped, " +
                     std::to_string(t.accessLost) + " lost";
        Print(
            "summary (%s): %llu connections (%u open, peak %u, %llu refused; %llu HTTP, %llu other), "
            "%llu transactions, %llu QuorScanData calls (%s); %llu blocked, %llu handled, resets %llu by "
            "the module and %llu by the relay, %llu stopped, %llu failed; %llu upstream failures, %llu "
            "502s; timeouts %llu idle, %llu head; bytes %llu c>s, %llu s>c; contexts %llu opened, %llu "
            "closed; host memory %llu blocks left (%llu bytes), peak %llu blocks; %llu violations%s\n",
            when, static_cast<unsigned long long>(t.accepted), t.open, t.peak,
            static_cast<unsigned long long>(t.refused), static_cast<unsigned long long>(t[RelayCounter::kHttp]),
            static_cast<unsigned long long>(t[RelayCounter::kOther]),
            static_cast<unsigned long long>(t[RelayCounter::kTransactions]),
            static_cast<unsigned long long>(t[RelayCounter::kScanDataCalls]),
            resultText.empty() ? "none" : resultText.c_str(),
            static_cast<unsigned long long>(t[RelayCounter::kBlocked]),
            static_cast<unsigned long long>(t[RelayCounter::kHandled]),
            static_cast<unsigned long long>(t[RelayCounter::kModuleResets]),
            static_cast<unsigned long long>(t[RelayCounter::kRelayResets]),
            static_cast<unsigned long long>(t[RelayCounter::kStopped]),
            static_cast<unsigned long long>(t[RelayCounter::kFailed]),
            static_cast<unsigned long long>(t[RelayCounter::kUpstreamFailures]),
            static_cast<unsigned long long>(t[RelayCounter::kBadGateways]),
            static_cast<unsigned long long>(t[RelayCounter::kIdleTimeouts]),
            static_cast<unsigned long long>(t[RelayCounter::kHeadTimeouts]),
            static_cast<unsigned long long>(t[RelayCounter::kBytesToServer]),
            static_cast<unsigned long long>(t[RelayCounter::kBytesToClient]),
            static_cast<unsigned long long>(t[RelayCounter::kContextsOpened]),
            static_cast<unsigned long long>(t[RelayCounter::kContextsClosed]),
            static_cast<unsigned long long>(t.memory.liveBlocks), static_cast<unsigned long long>(t.memory.liveBytes),
            static_cast<unsigned long long>(t.memory.peakBlocks), static_cast<unsigned long long>(t.violationCount),
            extra.c_str());
        for (const auto& what : t.violations) Print("VIOLATION: %s\n", what.c_str());
    }
}

}  // namespace quorhost
