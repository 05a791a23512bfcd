#include "Report.h"

#include <quorhttp/quorhttp.h>

#include <ctime>
#include <nlohmann/json.hpp>

namespace quorhost {
namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kUrlWidth = 40;
constexpr size_t kShownLine = 60;

std::string Seconds(int64_t us) {
    char text[32];
    const char* sign = us < 0 ? "-" : "";
    if (us < 0) us = -us;
    std::snprintf(text, sizeof(text), "%s%lld.%06lld", sign, static_cast<long long>(us / 1000000),
                  static_cast<long long>(us % 1000000));
    return text;
}

std::string UtcTime(int64_t us) {
    const time_t seconds = static_cast<time_t>(us / 1000000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

const char* DirectionText(uint32_t direction) { return direction == 1 ? "c>s" : direction == 2 ? "s>c" : "?"; }

std::string VerdictText(int32_t verdict) {
    const char* name = VerdictName(verdict);
    return name != nullptr ? name : "verdict " + std::to_string(verdict);
}

std::string Plural(uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// JSON text of arbitrary bytes: invalid UTF-8 becomes U+FFFD instead of an exception.
std::string Dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string Rate(uint64_t bytes, double seconds) {
    char text[32];
    if (seconds <= 0) return "-";
    std::snprintf(text, sizeof(text), "%.1f MB/s", static_cast<double>(bytes) / seconds / 1e6);
    return text;
}

}  // namespace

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
            return "stop";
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

std::string Printable(std::string_view bytes, size_t max) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (out.size() >= max) {
            out += "...";
            break;
        }
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

void Report::Header(const std::string& capture, const std::string& policy, const std::string& module) {
    if (format_ == Format::kJson) {
        Json line{{"type", "start"}, {"capture", capture}, {"policy", policy}, {"module", module}};
        std::fprintf(out_, "%s\n", Dump(line).c_str());
        return;
    }
    std::fprintf(out_, "quorhost: replaying %s through %s, policy %s\n", capture.c_str(), module.c_str(),
                 policy.empty() ? "(none: every scan passes)" : policy.c_str());
    if (showEvents_) {
        std::fprintf(out_, "\n%10s %4s  %-17s %-3s  %-6s %-*s %4s %7s  %s\n", "time", "conn", "event", "dir", "what",
                     static_cast<int>(kUrlWidth), "url", "hdrs", "body", "verdict -> result");
    }
}

void Report::ConnectionOpened(int64_t timeUs, uint64_t connection, const Endpoints& endpoints, const char* protocol) {
    if (!showEvents_) return;
    if (format_ == Format::kJson) {
        Json line{{"type", "connection"},       {"time_us", timeUs},          {"conn", connection},
                  {"client", endpoints.client}, {"server", endpoints.server}, {"protocol", protocol}};
        std::fprintf(out_, "%s\n", Dump(line).c_str());
        return;
    }
    std::fprintf(out_, "%10s %4llu  %-17s %s -> %s  %s\n", Seconds(timeUs).c_str(),
                 static_cast<unsigned long long>(connection), "open", endpoints.client.c_str(),
                 endpoints.server.c_str(), protocol);
}

void Report::ConnectionEnded(int64_t timeUs, uint64_t connection, const std::string& how, uint64_t transactions) {
    if (!showEvents_) return;
    if (format_ == Format::kJson) {
        Json line{
            {"type", "close"}, {"time_us", timeUs}, {"conn", connection}, {"how", how}, {"transactions", transactions}};
        std::fprintf(out_, "%s\n", Dump(line).c_str());
        return;
    }
    // An orderly close says nothing the reader needs; the others do.
    if (how == "fin") return;
    std::fprintf(out_, "%10s %4llu  %-17s %s, %s\n", Seconds(timeUs).c_str(),
                 static_cast<unsigned long long>(connection), "close", how.c_str(),
                 Plural(transactions, "transaction", "transactions").c_str());
}

void Report::InspectionStopped(int64_t timeUs, uint64_t connection, int32_t result, const std::string& why) {
    if (!showEvents_) return;
    if (format_ == Format::kJson) {
        Json line{{"type", "stop"}, {"time_us", timeUs}, {"conn", connection}, {"result", result}, {"why", why}};
        std::fprintf(out_, "%s\n", Dump(line).c_str());
        return;
    }
    std::fprintf(out_, "%10s %4llu  %-17s %s\n", Seconds(timeUs).c_str(), static_cast<unsigned long long>(connection),
                 "stop", why.c_str());
}

void Report::Scan(const ScanEvent& event, int32_t result) {
    if (!showEvents_) return;
    const char* point = ScanPointName(event.point);
    const std::string pointText = point != nullptr ? point : "point " + std::to_string(event.point);
    if (format_ == Format::kJson) {
        Json line{{"type", "scan"},
                  {"time_us", event.timeUs},
                  {"conn", event.connection},
                  {"point", pointText},
                  {"dir", event.direction},
                  {"method", event.method},
                  {"status", event.status >= 0 ? Json(event.status) : Json(nullptr)},
                  {"url", event.url},
                  {"headers", event.headerLines},
                  {"body", event.hasBody ? Json(event.bodyLength) : Json(nullptr)},
                  {"flags", event.flags},
                  {"digest", event.digest ? Json(HexOf(event.digest->data(), event.digest->size())) : Json(nullptr)},
                  {"digest_matches_body", event.digestMatches ? Json(*event.digestMatches) : Json(nullptr)},
                  {"asked_digest", event.askedDigest},
                  {"verdict", event.verdict},
                  {"verdict_name", VerdictText(event.verdict)},
                  {"rule", event.rule.empty() ? Json(nullptr) : Json(event.rule)},
                  {"result", result},
                  {"result_name", ResultName(result)}};
        std::fprintf(out_, "%s\n", Dump(line).c_str());
        return;
    }
    const bool isResponse =
        event.point == SCAN_RESPONSE_PRE_HEAD || event.point == SCAN_RESPONSE_HEAD || event.point == SCAN_RESPONSE_BODY;
    const std::string what = isResponse ? (event.status >= 0 ? std::to_string(event.status) : "-")
                                        : (event.method.empty() ? "-" : Printable(event.method, 6));
    std::string verdict = VerdictText(event.verdict);
    if (!event.rule.empty()) verdict += " (" + event.rule + ")";
    if (event.askedDigest) verdict += " +digest";
    std::fprintf(out_, "%10s %4llu  %-17s %-3s  %-6s %-*s %4u %7s  %s -> %d %s\n", Seconds(event.timeUs).c_str(),
                 static_cast<unsigned long long>(event.connection), pointText.c_str(), DirectionText(event.direction),
                 what.c_str(), static_cast<int>(kUrlWidth), Printable(event.url, kUrlWidth - 3).c_str(),
                 event.headerLines, event.hasBody ? std::to_string(event.bodyLength).c_str() : "-", verdict.c_str(),
                 result, ResultName(result));
    if (event.digest) {
        const char* check = !event.digestMatches   ? ""
                            : *event.digestMatches ? ", matches the body"
                                                   : ", DIFFERS from the body";
        std::fprintf(out_, "%10s %4s  %-17s sha1 %s (module digest%s)\n", "", "", "",
                     HexOf(event.digest->data(), event.digest->size()).c_str(), check);
    }
}

void Report::Output(const OutputEvent& event) {
    if (!showEvents_) return;
    const char* kindName = event.kind == QUOR_OUTPUT_HEAD      ? "head"
                           : event.kind == QUOR_OUTPUT_MESSAGE ? "message"
                                                               : "?";
    if (format_ == Format::kJson) {
        Json line{{"type", "output"},
                  {"time_us", event.timeUs},
                  {"conn", event.connection},
                  {"dir", event.direction},
                  {"bytes", event.length},
                  {"more", event.more},
                  {"kind", event.kind},
                  {"kind_name", kindName},
                  {"first_line", event.continued ? Json(nullptr) : Json(event.firstLine)},
                  {"as_replaced", event.matchesReplacement ? Json(*event.matchesReplacement) : Json(nullptr)}};
        std::fprintf(out_, "%s\n", Dump(line).c_str());
        return;
    }
    std::string text = std::to_string(event.length) + " bytes, more " + std::to_string(event.more) + ", kind " +
                       std::to_string(event.kind) + " " + kindName;
    text += event.continued ? " (continued)" : ": \"" + Printable(event.firstLine, kShownLine) + "\"";
    if (event.matchesReplacement)
        text += *event.matchesReplacement ? " (as the host replaced it)" : " (DIFFERS from the host's replacement)";
    std::fprintf(out_, "%10s %4llu  %-17s %-3s  %s\n", Seconds(event.timeUs).c_str(),
                 static_cast<unsigned long long>(event.connection), "output", DirectionText(event.direction),
                 text.c_str());
}

void Report::Note(int64_t timeUs, uint64_t connection, const std::string& text) {
    if (!showEvents_) return;
    if (format_ == Format::kJson) {
        Json line{{"type", "note"}, {"time_us", timeUs}, {"conn", connection}, {"text", text}};
        std::fprintf(out_, "%s\n", Dump(line).c_str());
        return;
    }
    std::fprintf(out_, "%10s %4llu  %-17s %s\n", Seconds(timeUs).c_str(), static_cast<unsigned long long>(connection),
                 "note", text.c_str());
}

void Report::Trace(int64_t timeUs, uint64_t connection, const std::string& text) {
    if (!showEvents_) return;
    if (format_ == Format::kJson) {
        Json line{{"type", "trace"}, {"time_us", timeUs}, {"conn", connection}, {"text", text}};
        std::fprintf(out_, "%s\n", Dump(line).c_str());
        return;
    }
    const std::string who = connection != 0 ? std::to_string(connection) : "";
    std::fprintf(out_, "%10s %4s  %-17s %s\n", Seconds(timeUs).c_str(), who.c_str(), "trace", text.c_str());
}

void Report::Finish(const Summary& s) {
    if (format_ == Format::kJson) {
        Json scans = Json::object();
        for (const auto& [point, count] : s.scansByPoint) scans[point] = count;
        Json verdicts = Json::object();
        for (const auto& [name, count] : s.verdicts) verdicts[name] = count;
        Json results = Json::object();
        for (const auto& [code, count] : s.results) results[std::to_string(code)] = count;
        Json line{{"type", "summary"},
                  {"capture",
                   {{"file", s.capture},
                    {"format", s.captureFormat},
                    {"link_type", s.linkType},
                    {"bytes", s.captureBytes},
                    {"packets", s.packets},
                    {"undecoded_packets", s.undecodedPackets},
                    {"start", UtcTime(s.firstPacketUs)},
                    {"duration", Seconds(s.durationUs)},
                    {"error", s.error.empty() ? Json(nullptr) : Json(s.error)}}},
                  {"connections", s.connections},
                  {"http_connections", s.httpConnections},
                  {"other_connections", s.otherConnections},
                  {"stopped_connections", s.stoppedConnections},
                  {"transactions", s.transactions},
                  {"scans", scans},
                  {"verdicts", verdicts},
                  {"scan_data_calls", s.scanDataCalls},
                  {"results", results},
                  {"output", {{"writes", s.outputWrites}, {"bytes", s.outputBytes}}},
                  {"bytes",
                   {{"client_to_server", s.bytesClientToServer},
                    {"server_to_client", s.bytesServerToClient},
                    {"to_module", s.bytesToModule},
                    {"not_inspected", s.bytesNotInspected}}},
                  {"contexts", {{"opened", s.contextsOpened}, {"closed", s.contextsClosed}}},
                  {"host_memory",
                   {{"allocated", s.blocksAllocated},
                    {"freed", s.blocksFreed},
                    {"left", s.blocksLeft},
                    {"bytes_left", s.bytesLeft},
                    {"peak_blocks", s.peakBlocks},
                    {"peak_bytes", s.peakBytes}}},
                  {"notified_errors", s.notifiedErrors},
                  {"trace_messages", s.tracing ? Json(s.traceMessages) : Json(nullptr)},
                  {"violations", s.violations},
                  {"violation_count", s.violationCount}};
        if (s.timing) {
            const uint64_t payload = s.bytesClientToServer + s.bytesServerToClient;
            line["time"] = {{"wall_seconds", s.wallSeconds},
                            {"module_seconds", s.moduleSeconds},
                            {"replay_mb_per_s", s.wallSeconds > 0 ? payload / s.wallSeconds / 1e6 : 0.0},
                            {"module_mb_per_s", s.moduleSeconds > 0 ? s.bytesToModule / s.moduleSeconds / 1e6 : 0.0}};
        }
        std::fprintf(out_, "%s\n", Dump(line).c_str());
        return;
    }

    std::fprintf(out_, "\n== summary\n");
    std::fprintf(out_, "%-14s %s: %s, %s, %s, %llu bytes", "capture", s.capture.c_str(), s.captureFormat.c_str(),
                 s.linkType.c_str(), Plural(s.packets, "packet", "packets").c_str(),
                 static_cast<unsigned long long>(s.captureBytes));
    if (s.packets > 0)
        std::fprintf(out_, ", %s s from %s", Seconds(s.durationUs).c_str(), UtcTime(s.firstPacketUs).c_str());
    if (s.undecodedPackets > 0)
        std::fprintf(out_, "; %llu not decoded", static_cast<unsigned long long>(s.undecodedPackets));
    std::fprintf(out_, "\n");
    if (!s.error.empty()) std::fprintf(out_, "%-14s %s\n", "capture error", s.error.c_str());
    std::fprintf(out_, "%-14s %llu TCP: %llu HTTP, %llu other; %llu stopped after a result\n", "connections",
                 static_cast<unsigned long long>(s.connections), static_cast<unsigned long long>(s.httpConnections),
                 static_cast<unsigned long long>(s.otherConnections),
                 static_cast<unsigned long long>(s.stoppedConnections));
    std::fprintf(out_, "%-14s %llu\n", "transactions", static_cast<unsigned long long>(s.transactions));

    std::string scans;
    for (const char* point : {"request-head", "request-body", "response-pre-head", "response-head", "response-body"}) {
        auto found = s.scansByPoint.find(point);
        const uint64_t count = found != s.scansByPoint.end() ? found->second : 0;
        if (!scans.empty()) scans += ", ";
        scans += std::to_string(count) + " " + point;
    }
    std::fprintf(out_, "%-14s %s\n", "scans", scans.c_str());

    std::string verdicts;
    for (const auto& [name, count] : s.verdicts)
        verdicts += (verdicts.empty() ? "" : ", ") + std::to_string(count) + " " + name;
    std::fprintf(out_, "%-14s %s\n", "verdicts", verdicts.empty() ? "none" : verdicts.c_str());

    std::string results;
    for (const auto& [code, count] : s.results)
        results += (results.empty() ? "" : ", ") + std::to_string(count) + "x " + std::to_string(code) + " " +
                   ResultName(code);
    std::fprintf(out_, "%-14s %s: %s\n", "results",
                 Plural(s.scanDataCalls, "QuorScanData call", "QuorScanData calls").c_str(),
                 results.empty() ? "none" : results.c_str());
    std::fprintf(out_, "%-14s %s, %llu bytes\n", "output", Plural(s.outputWrites, "write", "writes").c_str(),
                 static_cast<unsigned long long>(s.outputBytes));
    std::fprintf(
        out_, "%-14s %llu client to server, %llu server to client; %llu to the module, %llu not inspected\n", "bytes",
        static_cast<unsigned long long>(s.bytesClientToServer), static_cast<unsigned long long>(s.bytesServerToClient),
        static_cast<unsigned long long>(s.bytesToModule), static_cast<unsigned long long>(s.bytesNotInspected));
    std::fprintf(out_, "%-14s %llu opened, %llu closed\n", "contexts",
                 static_cast<unsigned long long>(s.contextsOpened), static_cast<unsigned long long>(s.contextsClosed));
    std::fprintf(out_,
                 "%-14s %llu blocks allocated, %llu freed, %llu left (%llu bytes); peak %llu blocks, %llu bytes\n",
                 "host memory", static_cast<unsigned long long>(s.blocksAllocated),
                 static_cast<unsigned long long>(s.blocksFreed), static_cast<unsigned long long>(s.blocksLeft),
                 static_cast<unsigned long long>(s.bytesLeft), static_cast<unsigned long long>(s.peakBlocks),
                 static_cast<unsigned long long>(s.peakBytes));
    if (s.tracing)
        std::fprintf(out_, "%-14s %llu messages\n", "trace", static_cast<unsigned long long>(s.traceMessages));
    if (s.notifiedErrors > 0)
        std::fprintf(out_, "%-14s %llu\n", "module errors", static_cast<unsigned long long>(s.notifiedErrors));
    if (s.violationCount > 0) {
        std::fprintf(out_, "%-14s %llu\n", "VIOLATIONS", static_cast<unsigned long long>(s.violationCount));
        for (const auto& what : s.violations) std::fprintf(out_, "%-14s %s\n", "", what.c_str());
    }
    if (s.timing) {
        const uint64_t payload = s.bytesClientToServer + s.bytesServerToClient;
        std::fprintf(out_, "%-14s %.3f s wall, %.3f s in QuorScanData; %s replayed, %s through QuorScanData\n", "time",
                     s.wallSeconds, s.moduleSeconds, Rate(payload, s.wallSeconds).c_str(),
                     Rate(s.bytesToModule, s.moduleSeconds).c_str());
    }
}

}  // namespace quorhost
