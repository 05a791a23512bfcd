// SPDX-License-Identifier: MIT
// The report's JSON lines carry whatever bytes the traffic brought as valid
// JSON: escaped as nlohmann-json escapes them, invalid UTF-8 replaced.
#include "Report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace quorhost {
namespace {

// A scan event's JSON line, written where a replay writes it.
std::string ScanLine(const ScanEvent& event) {
    std::FILE* out = std::tmpfile();
    Report report(Format::kJson, out, stderr, true);
    report.SetCaptureStart(1714557600000000);
    report.Scan(event);
    std::fflush(out);
    std::rewind(out);
    std::string text;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof(buffer), out)) > 0;) text.append(buffer, got);
    std::fclose(out);
    return text;
}

TEST(ReportTest, ScanLinesCarryAnyBytesAsValidJson) {
    struct Case {
        std::string url;
        std::string shown;  // as a JSON reader reads it back
    };
    const Case cases[] = {
        {"/plain?a=1&b=2", "/plain?a=1&b=2"},
        {"/quote\"and\\backslash", "/quote\"and\\backslash"},
        {std::string("/ctl\x01\t\x1f\x7f", 8), std::string("/ctl\x01\t\x1f\x7f", 8)},
        {"/caf\xc3\xa9", "/caf\xc3\xa9"},
        {"/bad\xff\xfe-end", "/bad\xef\xbf\xbd\xef\xbf\xbd-end"},
        {"/cut\xe2\x82", "/cut\xef\xbf\xbd"},
    };
    FlowRef flow;
    flow.connection = 3;
    flow.flowId = 77;
    flow.clientIp = "10.0.0.1";
    flow.clientPort = 40000;
    flow.serverIp = "10.0.0.2";
    flow.serverPort = 80;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        ScanEvent event;
        event.place = {1500, 12, &flow};
        event.point = SCAN_REQUEST_HEAD;
        event.direction = 1;
        event.method = "GET";
        event.url = c.url;
        event.userAgent = c.url;
        event.rule = "rule \"" + c.url + "\"";
        event.result = {16, "pass"};
        event.callResult = {16, "pass"};
        const std::string line = ScanLine(event);
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line.back(), '\n');
        const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(line);
        EXPECT_EQ(parsed["http"]["url"], c.shown);
        EXPECT_EQ(parsed["http"]["http_user_agent"], c.shown);
        EXPECT_EQ(parsed["scan"]["rule"], "rule \"" + c.shown + "\"");
        EXPECT_EQ(parsed["timestamp"], "2024-05-01T10:00:00.001500+0000");
        EXPECT_EQ(parsed["pcap_cnt"], 12);
        EXPECT_EQ(parsed["conn"], 3);
        // The same text as a dump of what was read: the escapes are nlohmann's.
        EXPECT_EQ(line, JsonText(parsed) + "\n");
    }
}

}  // namespace
}  // namespace quorhost
