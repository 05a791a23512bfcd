// SPDX-License-Identifier: MIT
#include "AccessLog.h"

#include <ctime>

#include "Policy.h"

namespace quorhost {
namespace {

using Json = nlohmann::ordered_json;

// A field of a text line: printable, bounded, and never ending its quotes.
std::string Quoted(const std::string& text) {
    // An empty field still fills its column, so the fields after it keep their positions.
    if (text.empty()) return "\"-\"";
    // The bound is applied before quotes are escaped. Each quote then grows from one character to
    // four, so the result can be longer than kMaxField.
    std::string shown = Printable(text, AccessLog::kMaxField);
    std::string out = "\"";
    for (const char c : shown) {
        if (c == '"')
            out += "\\x22";
        else
            out += c;
    }
    return out + "\"";
}

// The combined log's time: [02/Jan/2027:05:27:04 +0000], UTC.
std::string CombinedTime(int64_t epochUs) {
    // Whole seconds only: 1500000 becomes 1.
    const time_t seconds = static_cast<time_t>(epochUs / 1000000);
    std::tm parts{};
    // The _r form fills the caller's struct, so threads logging at once do not share a static
    // buffer.
    gmtime_r(&seconds, &parts);
    char text[40];
    std::strftime(text, sizeof(text), "[%d/%b/%Y:%H:%M:%S +0000]", &parts);
    return text;
}

}  // namespace

// Both formats end in a newline. The entry's tx and flow are dereferenced unchecked and must be
// set.
std::string AccessLog::Line(const AccessEntry& e) const {
    const HttpTransaction& tx = *e.tx;
    const double duration = static_cast<double>(e.durationUs) / 1e6;
    const std::string verdict = VerdictText(e.verdict);
    if (format_ == AccessFormat::kJson) {
        const EventPlace place{e.startUs, 0, e.flow};
        Json line = EventJson("http", std::string(), clock_.Timestamp(e.startUs), place);
        line["pcap_filename"] = nullptr;
        line["tx_id"] = tx.txId;
        line["app_proto"] = "http";
        line["http"] = HttpJson(tx, false);
        line["access"] = {{"client", e.flow->client},
                          {"duration", duration},
                          {"response_bytes", e.responseBytes},
                          {"verdict", verdict},
                          {"rule", e.rule.empty() ? Json(nullptr) : Json(e.rule)}};
        // The object is present only for an answered transaction, and a status that could not be
        // read becomes null. The response_bytes above still count the upstream's bytes.
        if (e.answered)
            line["access"]["answered"] = {{"status", e.answeredStatus >= 0 ? Json(e.answeredStatus) : Json(nullptr)},
                                          {"bytes", e.answeredBytes}};
        return JsonText(line) + "\n";
    }
    // %h - - %t "%r" %>s %b "%{Referer}i" "%{User-Agent}i", then the relay's own.
    std::string request = tx.sawRequest ? tx.method + " " + tx.target + " " + tx.protocol : "";
    // Without a seen request the string is empty, which Quoted shows as "-".
    std::string text = e.flow->clientIp + " - - " + CombinedTime(clock_.Absolute(e.startUs)) + " " + Quoted(request);
    // What the client got: the module's answer where it wrote one.
    const int status = e.answered ? e.answeredStatus : tx.status;
    // A negative status means that none is known.
    text += " " + (status >= 0 ? std::to_string(status) : std::string("-"));
    text += " " + std::to_string(e.answered ? e.answeredBytes : e.responseBytes) + " " + Quoted(tx.referer) + " " +
            Quoted(tx.userAgent);
    char seconds[32];
    // The spaces in the format separate the columns: 1234567 microseconds give " 1.234567 ".
    std::snprintf(seconds, sizeof(seconds), " %.6f ", duration);
    text += seconds + verdict + " " + Quoted(e.rule) + "\n";
    return text;
}

// Line finishes the text before Append is called, so the pointers in entry need to live only until
// this call returns.
void AccessLog::Write(const AccessEntry& entry) const { writer_.Append(output_, Line(entry)); }

}  // namespace quorhost
