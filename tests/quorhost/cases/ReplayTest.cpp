// SPDX-License-Identifier: MIT
// Runs the quorhost executable on the bundled capture and on captures made
// here, and checks what it prints and how it exits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CaptureWriter.h"

#include "RunResult.h"
#include "support/Sha1.h"

namespace quorhost_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using quortest::Sha1Hex;
using quortest::Sha256Hex;

// Runs the built quorhost as a child process on captures and compares its standard output,
// standard error and exit status with what is known of the traffic. The captures are bundled,
// derived from those, or written from Conversation values whose answers HttpResponse makes with a
// matching Content-Length. QuorhostTest builds the command lines and temporary files; JsonLines
// parses the output, and OfType, Scans and Heads narrow it down to the events a test is about.
// GoogleTest makes a new fixture for each test, so the file counters start over each time. Where a
// second opinion is needed, tshark reads the same capture and both readings are compared.
std::string HttpResponse(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Two ways lead to the executable: Replay passes its arguments directly, and Shell goes through
// /bin/sh where a test needs a pipe. The static helpers work on output alone and touch no fixture
// state, so one test can apply them to the output of several runs.
class QuorhostTest : public FolderTest {
protected:
    static fs::path Sample(const std::string& name) { return fs::path(QUORHOST_SAMPLES) / name; }
    static fs::path Derived(const std::string& name) { return fs::path(QUORHOST_SAMPLES) / "derived" / name; }

    // Replays a bundled capture with the demo policy against its golden output;
    // returns what quorhost printed.
    std::string ExpectReplayOutput(const std::string& capture, const std::string& expectedFile) {
        // The golden files hold the text form, so no --format is given. Both bundled captures are
        // replayed with the same demo policy.
        const RunResult run = Replay({Sample(capture).string(), "--policy", Sample("demo-policy.json").string()});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const std::string expected = ReadFile(expectedFile);
        // Without this check an empty golden file would match a run that printed nothing.
        EXPECT_FALSE(expected.empty()) << expectedFile;
        // Written only on a mismatch, and before the comparison, so the file that the failure
        // message points to exists when it is printed.
        if (run.out != expected) WriteFile(dir_ / "actual.txt", run.out);
        EXPECT_EQ(run.out, expected) << "actual output kept in " << (dir_ / "actual.txt")
                                     << "; after a deliberate change, copy it over " << expectedFile;
        return run.out;
    }

    // quorhost replay ARGS... with the module of this build, no terminal, no timing.
    RunResult Replay(std::vector<std::string> args, bool withModule = true) {
        // The caller's arguments come first, so trailing filter words stand before --module and
        // --no-timing. A test that names a module of its own passes withModule as false, which
        // leaves its --module the only one.
        std::vector<std::string> argv{QUORHOST_BINARY, "replay"};
        argv.insert(argv.end(), args.begin(), args.end());
        if (withModule) argv.insert(argv.end(), {"--module", QUORHOST_MODULE});
        // Elapsed times differ from run to run; without this option neither the golden files nor
        // the comparisons of two runs could hold. Some callers give the option as well, and it may
        // stand twice.
        argv.push_back("--no-timing");
        return Run(argv);
    }

    // A shell command line, for pipes; QUORHOST stands for the executable with the module of this build.
    RunResult Shell(std::string command) {
        // Unlike Replay, this adds no --no-timing: what follows the word QUORHOST is up to the
        // caller, so a command whose output is compared has to carry the option itself.
        const std::string quorhost = std::string(QUORHOST_BINARY) + " replay --module " + QUORHOST_MODULE;
        for (size_t at = command.find("QUORHOST"); at != std::string::npos; at = command.find("QUORHOST", at))
            command.replace(at, 8, quorhost);
        // The shell returns the status of a pipeline's last command. With quorhost at the end of
        // the pipe, the exit code in the result is quorhost's own, and a failing cat before it
        // goes unnoticed there.
        return Run({"/bin/sh", "-c", command});
    }

    // The counter gives each policy a file of its own (policy1.json, policy2.json), because a
    // table of cases may write several before the first of them is run.
    fs::path Policy(const std::string& text) {
        const fs::path path = dir_ / ("policy" + std::to_string(++policies_) + ".json");
        WriteFile(path, text);
        return path;
    }

    // Writes the conversations one after another in the order given, which is also the order of
    // their connection numbers in the output: the first is conn 1. The writer goes out of scope on
    // return, before the caller starts quorhost on the path.
    fs::path Capture(const std::vector<Conversation>& conversations, Framing framing = Framing::kEthernet) {
        const fs::path path = dir_ / ("capture" + std::to_string(++captures_) + ".pcap");
        CaptureWriter writer(path.string(), framing);
        for (const auto& conversation : conversations) writer.Add(conversation);
        return path;
    }

    // Connections whose inspection the module stops, each for another cause,
    // and a verdict that asks it to: upgrade, tunnel, verdict, the HTTP/2
    // preface behind a request, in that order; then an HTTP/2 connection,
    // which QuorIsSupport refuses.
    // StopPolicy() gives the verdict.
    fs::path StopCapture() {
        // The five conversations use client ports 40001 to 40005, so that they are five TCP
        // connections and not one that is reused. Their order is part of the contract: the tests
        // expect upgrade as conn 1, tunnel as 2, verdict as 3 and the pipelined preface as 4.
        Conversation upgrade;
        upgrade.clientPort = 40001;
        upgrade.segments = {{true,
                             "GET /ws HTTP/1.1\r\nHost: example.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"},
                            {false,
                             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n"},
                            {true, std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11)},
                            {false, std::string("\x81\x05hello", 7)}};
        Conversation tunnel;
        tunnel.clientPort = 40002;
        // The tunnelled bytes need their explicit length of 10, since the fourth of them is NUL
        // and a plain literal would end after three. They are no HTTP message, so what follows the
        // CONNECT is a tunnel and not another request.
        tunnel.segments = {{true, "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n"},
                           {false, "HTTP/1.1 200 Connection established\r\n\r\n"},
                           {true, std::string("\x16\x03\x01\x00\x05hello", 10)}};
        Conversation verdict;
        verdict.clientPort = 40003;
        // The path must stay the one that StopPolicy's rule names; with another path the rule
        // would not match and this connection would pass like an ordinary one.
        verdict.segments = {{true, "GET /stop-here HTTP/1.1\r\nHost: example.test\r\n\r\n"},
                            {false, HttpResponse("200 OK", "unseen")}};
        // The HTTP/2 preface behind a request: the client switched protocols unasked.
        Conversation pipelined;
        pipelined.clientPort = 40004;
        // Request and preface share one segment, so the preface turns up after inspection has
        // begun and causes a stop. In the next conversation the same bytes come first, the stream
        // is refused at the start, and there is no inspection to stop.
        pipelined.segments = {{true, "GET /p HTTP/1.1\r\nHost: example.test\r\n\r\nPRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"}};
        Conversation http2;
        http2.clientPort = 40005;
        http2.segments = {{true, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"}};
        return Capture({upgrade, tunnel, verdict, pipelined, http2});
    }
    fs::path StopPolicy() {
        // The one rule matches one URL, so the other connections of StopCapture stop for causes of
        // their own and not by verdict.
        return Policy(R"({"rules": [{"name": "stop here", "url": "/stop-here", "verdict": "stop"}]})");
    }

    // Every line must be a JSON document: parse throws on anything else, which fails the test, so
    // stray text on standard output is noticed as well. No output gives an empty vector, which is
    // why tests check the exit code before they use front or back.
    static std::vector<json> JsonLines(const std::string& out) {
        std::vector<json> lines;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) lines.push_back(json::parse(line));
        return lines;
    }

    // Keeps the order of the lines and copies the events, so the result stays valid when it is
    // taken from a temporary such as JsonLines(run.out). An event without event_type throws.
    static std::vector<json> OfType(const std::vector<json>& lines, const std::string& type) {
        std::vector<json> out;
        for (const auto& line : lines)
            if (line.at("event_type") == type) out.push_back(line);
        return out;
    }

    // The scan objects of the scan events, each with the event's connection number.
    static std::vector<json> Scans(const std::vector<json>& lines) {
        std::vector<json> out;
        for (const auto& line : OfType(lines, "scan")) {
            // In the event, conn and http stand beside the scan object and not in it. Copying them
            // in lets a test look at one object; tx_id is not carried over, so tests that need it
            // take the scan events from OfType.
            json scan = line.at("scan");
            scan["conn"] = line.at("conn");
            scan["http"] = line.at("http");
            out.push_back(std::move(scan));
        }
        return out;
    }

    // "GET url" for each request head and "200 url" for each response head scanned.
    static std::vector<std::string> Heads(const std::vector<json>& lines) {
        // Scans of bodies are left out, so a transaction gives two entries at most. A response
        // takes its URL from the http object; when its request was not captured the URL is empty
        // and the entry is "200 " with the space at its end.
        std::vector<std::string> heads;
        for (const json& scan : Scans(lines)) {
            const json& http = scan.at("http");
            if (scan.at("point") == "request-head")
                heads.push_back(http.at("http_method").get<std::string>() + " " + http.at("url").get<std::string>());
            else if (scan.at("point") == "response-head")
                heads.push_back(std::to_string(http.at("status").get<int>()) + " " + http.at("url").get<std::string>());
        }
        return heads;
    }

    // Numbers of the files written so far by Policy and Capture. Both are raised before use, so
    // the first file has the number 1.
    int policies_ = 0;
    int captures_ = 0;
};

// The same packets in a pcapng file: one section, one interface, one
// enhanced packet block per record; in this machine's byte order or the
// other, with microsecond time stamps (the default) or nanosecond ones
// (if_tsresol 9).
std::string PcapToPcapng(const std::string& pcap, bool swapped = false, bool nanoseconds = false) {
    // Appends the value as it lies in memory, with its bytes reversed first for the other byte
    // order. Each number of the file goes through this or u16, so a swapped file is swapped
    // throughout, as one written on the other kind of machine would be.
    auto u32 = [swapped](std::string& out, uint32_t v) {
        if (swapped) v = __builtin_bswap32(v);
        out.append(reinterpret_cast<const char*>(&v), 4);
    };
    auto u16 = [swapped](std::string& out, uint16_t v) {
        if (swapped) v = __builtin_bswap16(v);
        out.append(reinterpret_cast<const char*>(&v), 2);
    };
    uint32_t snaplen = 0;
    uint32_t linkType = 0;
    // The snap length is at byte 16 and the link type at byte 20 of the 24-byte pcap header. They
    // are read in this machine's byte order, so the pcap handed in has to be in that order too,
    // with microsecond time stamps.
    std::memcpy(&snaplen, pcap.data() + 16, 4);
    std::memcpy(&linkType, pcap.data() + 20, 4);
    std::string out;
    // This block type reads the same in both byte orders, so a reader can recognise a section
    // before it knows the order.
    u32(out, 0x0A0D0D0A);
    // The length counts the whole block: type 4, length 4, magic 4, version 2 + 2, section length
    // 8, and the length again 4, together 28. The same number closes the block, here and in the
    // blocks below.
    u32(out, 28);
    // From this number a reader tells the byte order of the section: read back as it stands or
    // reversed.
    u32(out, 0x1A2B3C4D);
    u16(out, 1);
    u16(out, 0);
    u32(out, 0xFFFFFFFF);  // section length unknown (-1, 64 bits)
    u32(out, 0xFFFFFFFF);
    u32(out, 28);
    // Without options the interface block has 20 bytes: type, length, link type, a reserved field,
    // snap length and closing length. The time stamp option adds 4 bytes of header and one value
    // byte padded to 4, which makes 28.
    const uint32_t interfaceBytes = nanoseconds ? 28 : 20;
    u32(out, 1);
    u32(out, interfaceBytes);
    u16(out, static_cast<uint16_t>(linkType));
    u16(out, 0);
    u32(out, snaplen);
    if (nanoseconds) {
        u16(out, 9);  // if_tsresol: 10^-9
        u16(out, 1);
        // One value byte and three bytes of padding. Single bytes have no order, so they are
        // appended as they are in a swapped file too; the explicit count is needed because the
        // padding is NUL.
        out.append("\x09\0\0\0", 4);
    }
    u32(out, interfaceBytes);
    // The first record starts behind the file header. The loop ends when fewer than 16 bytes are
    // left, since that is the size of a record's own header.
    for (size_t at = 24; at + 16 <= pcap.size();) {
        uint32_t seconds = 0, micros = 0, caplen = 0, length = 0;
        std::memcpy(&seconds, pcap.data() + at, 4);
        std::memcpy(&micros, pcap.data() + at + 4, 4);
        std::memcpy(&caplen, pcap.data() + at + 8, 4);
        std::memcpy(&length, pcap.data() + at + 12, 4);
        // Counts units since the epoch in 64 bits, since the microseconds of a present-day date do
        // not fit in 32. One second and 5 microseconds become 1000005, or 1000005000 in
        // nanoseconds, the same moment once the reader applies the interface's resolution.
        const uint64_t time = (static_cast<uint64_t>(seconds) * 1000000 + micros) * (nanoseconds ? 1000 : 1);
        // Packet data is filled up to a multiple of 4: 74 bytes take 76, and 76 stay 76. Both
        // lengths of the block count the padding, with 32 bytes for the eight fixed fields.
        const uint32_t padded = (caplen + 3) & ~3U;
        u32(out, 6);
        u32(out, 32 + padded);
        u32(out, 0);
        u32(out, static_cast<uint32_t>(time >> 32));
        u32(out, static_cast<uint32_t>(time));
        // The captured length goes in without the padding, so the reader knows which of the bytes
        // that follow belong to the packet.
        u32(out, caplen);
        u32(out, length);
        out.append(pcap, at + 16, caplen);
        out.append(padded - caplen, '\0');
        u32(out, 32 + padded);
        // Records in the pcap are not padded, so the position moves on by the real length; moving
        // by the padded one would lose the next header.
        at += 16 + caplen;
    }
    return out;
}

// ---- The bundled capture -------------------------------------------------------

TEST_F(QuorhostTest, DemoReplayMatchesTheExpectedOutput) { ExpectReplayOutput("demo.pcap", QUORHOST_EXPECTED); }

// Packed and pipelined requests, an upload with 100-continue, a websocket
// upgrade and a CONNECT tunnel, recorded from real programs: the request
// behind a harmless one in the same segment is blocked.
TEST_F(QuorhostTest, WireShapesReplayMatchesTheExpectedOutput) {
    const std::string out = ExpectReplayOutput("wire.pcap", QUORHOST_WIRE_EXPECTED);
    // Checked apart from the golden file, so that a new output copied over that file cannot drop
    // the handled request unnoticed.
    EXPECT_NE(out.find("/ads/banner.html       1       -  replace (block ads) -> 18 handled"), std::string::npos);
}

// With a policy that passes everything, every message that tshark dissects in
// the capture is scanned, with tshark's URL and status; the one message that
// is not is the interim 100 Continue, which no host scan is for.
TEST_F(QuorhostTest, WireShapesReplayScansEveryMessage) {
    // An empty rule list matches nothing, so no verdict ends a connection early and hides the
    // messages behind it.
    WriteFile(dir_ / "pass.json", R"({"rules": []})");
    const RunResult run =
        Replay({Sample("wire.pcap").string(), "--policy", (dir_ / "pass.json").string(), "--format", "json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The same list that Heads makes, with the connection number in front, because this capture's
    // connections overlap and share URLs: three of them ask for /a.html.
    std::vector<std::string> heads;
    for (const json& scan : Scans(JsonLines(run.out))) {
        const std::string point = scan.at("point");
        const json& http = scan.at("http");
        if (point == "request-head") {
            heads.push_back(std::to_string(scan.at("conn").get<int>()) + " " +
                            http.at("http_method").get<std::string>() + " " + http.at("url").get<std::string>());
        } else if (point == "response-head") {
            heads.push_back(std::to_string(scan.at("conn").get<int>()) + " " +
                            std::to_string(http.at("status").get<int>()) + " " + http.at("url").get<std::string>());
        }
    }
    // tshark -r samples/wire.pcap -Y http: stream n is connection n + 1; a
    // CONNECT's URL is the scheme and the authority it names.
    const std::vector<std::string> expected = {
        "1 GET http://127.0.0.1:8080/a.html",
        "1 GET http://127.0.0.1:8080/ads/banner.html",
        "1 GET http://127.0.0.1:8080/news/c.html",
        "1 200 http://127.0.0.1:8080/a.html",
        "1 200 http://127.0.0.1:8080/ads/banner.html",
        "1 200 http://127.0.0.1:8080/news/c.html",
        "2 PUT http://127.0.0.1:8080/upload",
        "2 201 http://127.0.0.1:8080/upload",
        "3 GET http://127.0.0.1:8765/ws",
        "3 101 http://127.0.0.1:8765/ws",
        "4 CONNECT http://127.0.0.1:8080",
        "4 200 http://127.0.0.1:8080",
        // HTTP inside the tunnel is inspected.
        "4 GET http://127.0.0.1:8080/a.html",
        "5 GET http://127.0.0.1:8080/a.html",
        "5 200 http://127.0.0.1:8080/a.html",
        "4 200 http://127.0.0.1:8080/a.html",
    };
    // Compared in order and not as a set. The last response of connection 4 comes after the whole
    // exchange of connection 5, which shows that scans follow the capture's packets across
    // connections and are not gathered by connection.
    EXPECT_EQ(heads, expected);
}

TEST_F(QuorhostTest, ReplayingTwiceGivesTheSameOutputInBothFormats) {
    for (const char* format : {"text", "json"}) {
        SCOPED_TRACE(format);
        const std::vector<std::string> args{Sample("demo.pcap").string(), "--policy",
                                            Sample("demo-policy.json").string(), "--format", format};
        const RunResult first = Replay(args);
        const RunResult second = Replay(args);
        ASSERT_EQ(first.exitCode, 0) << first.err;
        // The second run's exit code is not looked at by itself; the two outputs, summary
        // included, must be equal byte by byte.
        EXPECT_EQ(first.out, second.out);
    }
}

TEST_F(QuorhostTest, JsonLinesDescribeTheSameReplayAsTheText) {
    const RunResult run =
        Replay({Sample("demo.pcap").string(), "--policy", Sample("demo-policy.json").string(), "--format", "json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<json> lines = JsonLines(run.out);
    // A start line, a summary and at least one event between them. The check has to stop the test,
    // since front and back need lines to refer to.
    ASSERT_GE(lines.size(), 3U);
    EXPECT_EQ(lines.front().at("event_type"), "start");
    ASSERT_EQ(lines.back().at("event_type"), "summary");
    const json& summary = lines.back().at("summary");

    const auto scans = Scans(lines);
    uint64_t counted = 0;
    // The summary counts scans by point. Their sum must be the number of scan events printed, so
    // the figures and the events cannot drift apart.
    for (const auto& [point, count] : summary.at("scans").items()) counted += count.get<uint64_t>();
    EXPECT_EQ(scans.size(), counted);
    // Nothing of the host's memory may be left over at the end, and every context opened has to be
    // closed again; both hold for the whole replay, the connection that the policy replaces
    // included.
    EXPECT_EQ(summary.at("host_memory").at("left"), 0);
    EXPECT_EQ(summary.at("contexts").at("opened"), summary.at("contexts").at("closed"));
    EXPECT_FALSE(summary.contains("time")) << "--no-timing keeps wall-clock figures out";

    // The executable's body digest is the module's, and the host's SHA-1 agrees.
    bool sawDigest = false;
    for (const auto& scan : scans) {
        // A digest may be null, and only those of response bodies are judged here. The flag set
        // below keeps the loop from passing without having compared one.
        if (scan.at("digest").is_null() || scan.at("point") != "response-body") continue;
        sawDigest = true;
        EXPECT_EQ(scan.at("digest_matches_body"), true);
    }
    EXPECT_TRUE(sawDigest);
    const auto outputs = OfType(lines, "output");
    // The demo policy makes the module write one message in this capture, the 403; a second
    // output, or none, would mean that a rule matched elsewhere.
    ASSERT_EQ(outputs.size(), 1U);
    EXPECT_EQ(outputs[0].at("output").at("first_line"), "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(outputs[0].at("output").at("as_replaced"), true);
}

TEST_F(QuorhostTest, PcapngCaptureReplaysLikeItsPcap) {
    // The checks inside are EXPECT, because ASSERT returns without a value and so cannot stand in
    // a lambda that returns the events.
    auto events = [&](const fs::path& capture, std::string* format) {
        const RunResult run =
            Replay({capture.string(), "--policy", Sample("demo-policy.json").string(), "--format", "json"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        std::vector<json> lines = JsonLines(run.out);
        *format = lines.back().at("summary").at("capture").at("format");
        // Everything between the start line and the summary, whatever the file is called.
        std::vector<json> events(lines.begin() + 1, lines.end() - 1);
        // The file's name is the one field of these events that must differ between demo.pcap and
        // demo.pcapng. Packet numbers and time stamps stay in and are compared.
        for (json& event : events) event.erase("pcap_filename");
        return events;
    };
    std::string pcapFormat, pcapngFormat;
    const auto fromPcap = events(Sample("demo.pcap"), &pcapFormat);
    EXPECT_EQ(pcapFormat, "pcap");
    // Without this, two replays that both produced no events would count as equal.
    EXPECT_FALSE(fromPcap.empty());
    // Four files with the same packets: each byte order with each time resolution. A reader that
    // took nanoseconds for microseconds, or missed one swapped field, would give other time stamps
    // or other packets than the pcap.
    for (const bool swapped : {false, true}) {
        for (const bool nanoseconds : {false, true}) {
            SCOPED_TRACE(std::string(swapped ? "swapped" : "native") + (nanoseconds ? ", ns" : ", us"));
            const fs::path pcapng = dir_ / "demo.pcapng";
            WriteFile(pcapng, PcapToPcapng(ReadFile(Sample("demo.pcap")), swapped, nanoseconds));
            EXPECT_EQ(events(pcapng, &pcapngFormat), fromPcap);
            EXPECT_EQ(pcapngFormat, "pcapng");
        }
    }
}

// A pcapng file whose interfaces differ in link type (mergecap of an Ethernet
// and a cooked capture): every frame is read with its own interface's link
// type, and the requests are the ones tshark dissects. Sections one after
// another (cat of two pcapng files, each numbering its interfaces from 0)
// replay as their files do one after the other.
TEST_F(QuorhostTest, PcapngInterfacesKeepTheirOwnLinkTypes) {
    const fs::path mixed = Derived("mixed-links.pcapng");
    const RunResult run = Replay({mixed.string(), "--format", "json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<json> lines = JsonLines(run.out);
    const json& capture = lines.back().at("summary").at("capture");
    // Each link type appears once, in the order met, however many interfaces or packets have it.
    EXPECT_EQ(capture.at("link_type"), "EN10MB, LINUX_SLL2");
    EXPECT_EQ(capture.at("undecoded_packets"), 0);
    const std::vector<std::string> heads = Heads(lines);
    const std::vector<std::string> expected{
        "GET http://127.0.0.1:8080/a.html",      "200 http://127.0.0.1:8080/a.html",
        "GET http://127.0.0.1:8080/b.html",      "200 http://127.0.0.1:8080/b.html",
        "GET http://127.0.0.1:8080/news/c.html", "200 http://127.0.0.1:8080/news/c.html",
        "GET http://127.0.0.1:8180/a.html",      "200 http://127.0.0.1:8180/a.html",
        "GET http://127.0.0.1:8190/cut.bin",     "200 http://127.0.0.1:8190/cut.bin"};
    EXPECT_EQ(heads, expected);
    const RunResult tshark = Run({"/usr/bin/tshark", "-r", mixed.string(), "-Y", "http.request", "-T", "fields", "-e",
                                  "http.request.method", "-e", "http.request.full_uri"});
    ASSERT_EQ(tshark.exitCode, 0) << tshark.err;
    std::vector<std::string> dissected;
    std::istringstream in(tshark.out);
    for (std::string line; std::getline(in, line);) dissected.push_back(line.replace(line.find('\t'), 1, " "));
    std::vector<std::string> requests;
    // Responses are dropped because tshark was asked for requests alone. All requests in this
    // capture are GET, so the method is enough to tell them apart.
    std::copy_if(heads.begin(), heads.end(), std::back_inserter(requests),
                 [](const std::string& head) { return head.rfind("GET ", 0) == 0; });
    EXPECT_EQ(dissected, requests);

    // A filter compiles for each interface's link type.
    const RunResult filtered = Replay({mixed.string(), "--format", "json", "tcp port 8180"});
    ASSERT_EQ(filtered.exitCode, 0) << filtered.err;
    // Entries 6 and 7 are the request to port 8180 and its response. The expression was written
    // once and had to be compiled for both link types to find them and nothing else.
    EXPECT_EQ(Heads(JsonLines(filtered.out)), (std::vector<std::string>{expected[6], expected[7]}));

    const fs::path wire = dir_ / "wire.pcapng";
    const fs::path sections = dir_ / "sections.pcapng";
    // The commands are joined by &&, so a status of 0 means that editcap and cat both worked and
    // the joined file is whole.
    ASSERT_EQ(Shell("editcap -F pcapng " + Sample("wire.pcap").string() + " " + wire.string() + " && cat " +
                    mixed.string() + " " + wire.string() + " > " + sections.string())
                  .exitCode,
              0);
    std::vector<std::string> both = heads;
    const std::vector<std::string> wireHeads = Heads(JsonLines(Replay({wire.string(), "--format", "json"}).out));
    // An empty list here would reduce the comparison of the joined file to its first section.
    ASSERT_FALSE(wireHeads.empty());
    both.insert(both.end(), wireHeads.begin(), wireHeads.end());
    const RunResult joined = Replay({sections.string(), "--format", "json"});
    ASSERT_EQ(joined.exitCode, 0) << joined.err;
    EXPECT_EQ(Heads(JsonLines(joined.out)), both);
    // The second section brings no third name, although its interfaces are numbered from 0 again;
    // its link type is one of the two already listed.
    EXPECT_EQ(JsonLines(joined.out).back().at("summary").at("capture").at("link_type"), "EN10MB, LINUX_SLL2");
}

// ---- What a capture lacks ----------------------------------------------------------

// The keep-alive connection of demo.pcap cut the ways captures usually are
// (samples/record.sh --derived), and a tcpdump -i any recording of a server
// that closes inside a body. Each anomaly is where tshark flags it: the
// dropped response is "ACKed unseen segment" at frame 9.
TEST_F(QuorhostTest, DerivedCapturesReportWhatTheyLack) {
    // The three exchanges of the capture, requests at even and responses at odd positions. The
    // cases below pick from them by index: the dropped response to /b.html is entry 3.
    const std::vector<std::string> keepalive = {
        "GET http://127.0.0.1:8080/a.html",      "200 http://127.0.0.1:8080/a.html",
        "GET http://127.0.0.1:8080/b.html",      "200 http://127.0.0.1:8080/b.html",
        "GET http://127.0.0.1:8080/news/c.html", "200 http://127.0.0.1:8080/news/c.html"};
    // The quality object lists only the counts that matter to the case; other counts in the
    // summary are not compared. Warning may be empty, which matches any text on standard error.
    struct Case {
        const char* capture;
        std::vector<std::string> options;
        json quality;                        // the summary's counts that must be so
        std::vector<std::string> anomalies;  // "type packet direction", in order
        std::string warning;                 // a piece of the text on stderr
        std::vector<std::string> heads;
    };
    // The connection carries 1340 bytes: requests of 84, 84 and 89 and three responses of 361. Cut
    // to 30 bytes of payload each, the six data frames keep 180 and lose 1160, the first request
    // 54 of its 84. A single snap_length event, at the first cut frame, stands for all six, while
    // each hole has an event of its own.
    const std::vector<Case> cases = {
        {"cut-snaplen.pcap",
         {},
         // Each frame keeps 30 bytes of its payload.
         {{"cut_frames", 6}, {"holes", 6}, {"lost_bytes", 1340 - 6 * 30}, {"anomalies", 12}},
         // Each cut segment that begins a message begins a session of its own.
         {"snap_length 4 -", "hole 5 to_server", "hole 7 to_client", "hole 9 to_server", "hole 10 to_client",
          "hole 11 to_server", "hole 12 to_client"},
         "54 bytes of the client's stream missing at byte 30 (frames cut by the snap length), inside the head of the "
         "request GET /a.html; the session ends there",
         {}},
        // The frames tell the snap length that the file header does not.
        {"cut-snaplen.pcapng",
         {},
         {{"cut_frames", 6}, {"holes", 6}, {"lost_bytes", 1340 - 6 * 30}, {"anomalies", 12}},
         {"snap_length 4 -", "hole 5 to_server", "hole 7 to_client", "hole 9 to_server", "hole 10 to_client",
          "hole 11 to_server", "hole 12 to_client"},
         "frames are cut by a snap length of 96 bytes (first: packet 4, 150 bytes on the wire; the capture's header "
         "says 262144)",
         {}},
        {"dropped-segment.pcap",
         {},
         {{"holes", 1}, {"lost_bytes", 361}, {"cut_frames", 0}},
         {"hole 9 to_client"},
         "361 bytes of the server's stream missing at byte 361 (not captured), where the response to GET /b.html "
         "was to begin; the session ends there, and a new one begins at the next message start",
         {keepalive[0], keepalive[1], keepalive[2], keepalive[4], keepalive[5]}},
        {"no-handshake.pcap",
         {},
         {{"partial_streams", 1}, {"partial_bytes", 1340}},
         {"no_handshake 1 -"},
         "no handshake captured: the stream is not replayed (--follow-partial follows it)",
         {}},
        {"no-handshake.pcap",
         {"--follow-partial"},
         {{"partial_streams", 1}, {"partial_bytes", 0}, {"holes", 0}},
         {"no_handshake 1 -"},
         "followed from its first captured packet",
         keepalive},
        // The first packet is the server's: the requests are still requests.
        {"server-first.pcap",
         {"--follow-partial"},
         {{"partial_streams", 1}, {"holes", 0}, {"unfinished_messages", 0}},
         {"no_handshake 2 -"},
         "followed from its first captured packet",
         {"200 ", keepalive[2], keepalive[3], keepalive[4], keepalive[5]}},
        {"any.pcap",
         {},
         {{"unfinished_messages", 1}, {"holes", 0}, {"anomalies", 1}},
         {"unfinished_message 21 to_client"},
         "inside the body of the response 200 to GET /cut.bin: 7000 of its 10000 body bytes missing",
         {"GET http://127.0.0.1:8180/a.html", "200 http://127.0.0.1:8180/a.html", "GET http://127.0.0.1:8190/cut.bin",
          "200 http://127.0.0.1:8190/cut.bin"}},
        {"keepalive.pcapng", {}, {{"anomalies", 0}}, {}, "", keepalive},
        {"keepalive.pcapng.gz", {}, {{"anomalies", 0}}, {}, "", keepalive},
        {"keepalive.pcapng.xz", {}, {{"anomalies", 0}}, {}, "", keepalive},
        {"keepalive.pcapng.zst", {}, {{"anomalies", 0}}, {}, "", keepalive},
        // The handshake's frames lose their TCP options' end and reach no
        // connection; the data frames keep 4 bytes of their payload.
        {"cut-headers.pcap",
         {},
         {{"cut_frames", 8}, {"partial_streams", 1}, {"holes", 0}},
         {"snap_length 1 -", "undecoded 1 -", "no_handshake 4 -"},
         "packet 1 is not decoded: cut by the snap length to 70 of its 74 bytes, inside its headers",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.capture) + (c.options.empty() ? "" : " " + c.options[0]));
        // The format stands right behind the capture, at positions 1 and 2, so that the text run
        // further down can erase just those two and keep the case's own options.
        std::vector<std::string> args{Derived(c.capture).string(), "--format", "json"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const RunResult run = Replay(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::vector<json> lines = JsonLines(run.out);
        const json& quality = lines.back().at("summary").at("quality");
        // Goes through the expected keys and not the reported ones. A key that the summary lacks
        // throws, so a renamed count is noticed.
        for (const auto& [key, value] : c.quality.items()) EXPECT_EQ(quality.at(key), value) << key;
        std::vector<std::string> anomalies;
        // Written as "hole 9 to_client" or, for an anomaly that belongs to no direction,
        // "snap_length 4 -". The order of the events is part of the comparison.
        for (const json& event : OfType(lines, "anomaly")) {
            const json& anomaly = event.at("anomaly");
            anomalies.push_back(anomaly.at("type").get<std::string>() + " " +
                                std::to_string(event.at("pcap_cnt").get<int>()) + " " +
                                anomaly.value("direction", std::string("-")));
        }
        EXPECT_EQ(anomalies, c.anomalies);
        EXPECT_EQ(Heads(lines), c.heads);
        EXPECT_EQ(lines.back().at("summary").at("host_memory").at("left"), 0);

        // Text mode warns on stderr; --strict fails exactly when there is something to warn of.
        args.erase(args.begin() + 1, args.begin() + 3);
        args.push_back("--strict");
        const RunResult strict = Replay(args);
        // Taken from the JSON run of the same capture, so both runs have to agree on whether
        // something is lacking: exit status 4 if so, otherwise 0.
        const bool lacking = quality.at("anomalies").get<int>() > 0;
        EXPECT_EQ(strict.exitCode, lacking ? 4 : 0) << strict.err;
        if (lacking) {
            EXPECT_NE(strict.err.find("quorhost: warning: " + std::string(c.capture)), std::string::npos);
        }
        EXPECT_NE(strict.err.find(c.warning), std::string::npos) << strict.err;
    }
}

// The hole ends the session where it is, and a new session begins at the
// next message of each direction: GET /b lost its answer, GET /c and its
// response are inspected.
TEST_F(QuorhostTest, AHoleEndsTheSessionAndTheNextMessagesBeginANewOne) {
    const RunResult run = Replay({Derived("dropped-segment.pcap").string(), "--format", "json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<json> lines = JsonLines(run.out);
    const std::vector<json> anomalies = OfType(lines, "anomaly");
    // A single hole must give a single event, and the lines below take element 0, so the test
    // stops here when the number is wrong.
    ASSERT_EQ(anomalies.size(), 1U) << run.out;
    const json& anomaly = anomalies[0].at("anomaly");
    EXPECT_EQ(anomaly.at("bytes"), 361);
    EXPECT_EQ(anomaly.at("offset"), 361);
    EXPECT_EQ(anomaly.at("cause"), "not_captured");
    EXPECT_EQ(anomaly.at("session_ended"), true);
    const json& summary = lines.back().at("summary");
    // Two requests (84 bytes each) and the first response (361) before the
    // hole; the third request (89), whose packet acknowledges the missing
    // response, and the last response (361) after it, in a session of their own.
    EXPECT_EQ(summary.at("bytes").at("to_module"), 84 + 84 + 361 + 89 + 361);
    // Of the connection's 1340 bytes, 361 were not captured and the 979 others went to the module.
    // Nothing that was captured may count as left out, neither before the hole nor after it.
    EXPECT_EQ(summary.at("bytes").at("not_inspected"), 0);
    EXPECT_EQ(summary.at("quality").at("resynchronised"), 1);
    // One TCP connection, two contexts: the first is closed at the hole, and the second is opened
    // for the messages behind it.
    EXPECT_EQ(summary.at("contexts").at("opened"), 2);
    EXPECT_EQ(summary.at("contexts").at("opened"), summary.at("contexts").at("closed"));
}

// Every event of the bundled and the derived captures, each kind included,
// follows docs/quorhost-events.schema.json (python3-jsonschema checks it).
TEST_F(QuorhostTest, JsonEventsFollowTheSchema) {
    const std::string policy = Sample("demo-policy.json").string();
    // The runs are chosen so that together they produce each kind of event: --trace for trace,
    // StopCapture for stop, the derived folder for anomaly. The first run has to stay first,
    // because the broken events below are made from its output.
    const std::vector<std::vector<std::string>> runs = {
        {Sample("demo.pcap").string(), "--policy", policy, "--trace", "4:0x38"},
        {Sample("wire.pcap").string(), "--policy", policy},
        {(fs::path(QUORHOST_SAMPLES) / "derived").string()},
        {Derived("server-first.pcap").string(), "--follow-partial"},
        {Sample("demo.pcap").string(), Derived("cut-snaplen.pcap").string(), "--jobs", "2"},
        {StopCapture().string(), "--policy", StopPolicy().string()},
        {Sample("demo.pcap").string(), "--headers", "--hashes", "--http-events", "only"},
    };
    std::vector<std::string> files;
    std::set<std::string> kinds;
    for (const auto& args : runs) {
        std::vector<std::string> withFormat = args;
        withFormat.insert(withFormat.end(), {"--format", "json"});
        const RunResult run = Replay(withFormat);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        for (const json& line : JsonLines(run.out)) kinds.insert(line.at("event_type"));
        // The number in the name is the size of the list before the push, so the files are
        // events0.json, events1.json and so on, and files[0] is the traced run.
        files.push_back((dir_ / ("events" + std::to_string(files.size()) + ".json")).string());
        WriteFile(files.back(), run.out);
    }
    const std::set<std::string> allKinds{"start", "connection", "scan",     "output", "stop",  "anomaly",
                                         "close", "http",       "fileinfo", "flow",   "trace", "summary"};
    // A kind that none of the runs printed would pass the schema without having been checked, so
    // each must have been seen.
    for (const std::string& kind : allKinds) EXPECT_TRUE(kinds.count(kind)) << kind;

    // The validator takes the schema first and then any number of event files, and gives one
    // status for them all.
    auto validate = [&](const std::vector<std::string>& paths) {
        std::vector<std::string> argv{"/usr/bin/python3", QUORHOST_VALIDATOR, QUORHOST_SCHEMA};
        argv.insert(argv.end(), paths.begin(), paths.end());
        return Run(argv);
    };
    const RunResult valid = validate(files);
    EXPECT_EQ(valid.exitCode, 0) << valid.out << valid.err;
    EXPECT_NE(valid.out.find(" events, 0 invalid"), std::string::npos) << valid.out << valid.err;

    // The check has teeth: a scan without its http object, a string where a
    // count belongs and a relative time do not pass.
    json scan = OfType(JsonLines(ReadFile(files[0])), "scan").at(0);
    scan.erase("http");
    json summary = JsonLines(ReadFile(files[0])).back();
    // Replaces a number by a string with the same digits, which a check of the type has to refuse
    // though the value looks right.
    summary["summary"]["capture"]["duration"] = "0.2";
    // Only the traced run holds trace events; with another run in files[0], at(0) would throw
    // here.
    json trace = OfType(JsonLines(ReadFile(files[0])), "trace").at(0);
    trace["timestamp"] = "0.000051";
    const fs::path broken = dir_ / "broken.json";
    // One event on each line, each broken in one place, so the validator must count 3 events and 3
    // invalid ones and not give up at the first.
    WriteFile(broken, scan.dump() + "\n" + summary.dump() + "\n" + trace.dump() + "\n");
    const RunResult invalid = validate({broken.string()});
    EXPECT_EQ(invalid.exitCode, 1) << invalid.out << invalid.err;
    EXPECT_NE(invalid.out.find("3 events, 3 invalid"), std::string::npos) << invalid.out << invalid.err;
}

// A kernel that drops segments of a long upload: every hole is counted, the
// first ends the session, and the server's acknowledgement is what proves
// them. The rest of the body begins no message; the answer begins a session.
TEST_F(QuorhostTest, DroppedSegmentsOfAnUploadAreCountedOneByOne) {
    constexpr size_t kSegment = 16384;
    // The announced length is that of the 32 segments below, 524288 bytes. It has to match, since
    // the number of missing bytes is worked out from it.
    const std::string head =
        "POST /upload HTTP/1.1\r\nHost: example.test\r\nContent-Length: " + std::to_string(32 * kSegment) + "\r\n\r\n";
    Conversation c;
    // The head is segment 0, so the body takes segments 1 to 32 and the answer 33. The numbers in
    // dropped count the same way.
    c.segments = {{true, head}};
    // Each segment repeats one letter, and neighbours differ, so bytes put in the wrong place
    // would change the content.
    for (int i = 0; i < 32; ++i) c.segments.push_back({true, std::string(kSegment, static_cast<char>('a' + i % 26))});
    c.segments.push_back({false, HttpResponse("201 Created", "stored")});
    c.dropped = {5, 6, 12, 30};  // two holes next to each other make one
    const RunResult run = Replay({Capture({c}).string(), "--format", "json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<json> lines = JsonLines(run.out);
    const json& quality = lines.back().at("summary").at("quality");
    // Segments 5 and 6 make one hole, 12 and 30 one each: 3 holes for 4 lost segments, 65536
    // bytes.
    EXPECT_EQ(quality.at("holes"), 3);
    EXPECT_EQ(quality.at("lost_bytes"), 4 * kSegment);
    const std::vector<json> anomalies = OfType(lines, "anomaly");
    // Three holes are counted but one is an event: the first ended the session, and the later two
    // lie in the rest of the body, which belongs to no session.
    ASSERT_EQ(anomalies.size(), 1U) << run.out;
    const json& first = anomalies[0].at("anomaly");
    // Before the hole lie the head and the body's segments 1 to 4, so it begins at the head's size
    // plus 65536 bytes and is two segments long.
    EXPECT_EQ(first.at("offset"), head.size() + 4 * kSegment);
    EXPECT_EQ(first.at("bytes"), 2 * kSegment);
    EXPECT_EQ(first.at("message").at("message"), "the request POST /upload");
    // Counts what the message lacks from the hole on, 32 - 4 = 28 segments. The segments captured
    // behind the hole are among them, since the module did not get them as part of this message.
    EXPECT_EQ(first.at("message").at("missing"), 28 * kSegment);
    // The head and four segments before the hole, then the answer, which begins a session of its
    // own. The captured rest of the body is left out.
    EXPECT_EQ(lines.back().at("summary").at("bytes").at("to_module"),
              head.size() + 4 * kSegment + HttpResponse("201 Created", "stored").size());
    // The close event carries the counts of its own connection; with one connection in the capture
    // they equal the summary's.
    EXPECT_EQ(OfType(lines, "close").at(0).at("close").at("quality").at("holes"), 3);
}

// --extract writes the bodies as the host reads them from the stream, past
// what the module kept: with --decode the very files tshark's
// --export-objects http writes (gzip undone), each named by its SHA-256 and
// described by a line of fileinfo.json; without it, as sent.
TEST_F(QuorhostTest, BodiesAreExtractedAsTsharkExportsThem) {
    // A missing tshark is a failure here and does not skip the test, since everything below is
    // measured against its export.
    ASSERT_EQ(std::system("tshark -v >/dev/null 2>&1"), 0) << "tshark is one of the Makefile's NATIVE_PACKAGES";
    const std::string demo = Sample("demo.pcap").string();
    const fs::path exported = dir_ / "tshark";
    fs::create_directories(exported);
    ASSERT_EQ(Shell("tshark -r " + demo + " -q --export-objects http," + exported.string() + " 2>/dev/null").exitCode,
              0);
    std::set<std::string> expected;
    // The exported files are compared by content, through their digests, because tshark names them
    // by URL. Bodies with the same content fall together into one entry, as they do in quorhost's
    // folder.
    for (const auto& entry : fs::directory_iterator(exported)) expected.insert(Sha256Hex(ReadFile(entry.path())));
    // Guards against an export that wrote little or nothing, with which the comparisons below
    // would prove little.
    ASSERT_GE(expected.size(), 5U);

    // Each call gets a folder of its own, so the decoded and the unchanged bodies do not mix.
    // --summary-only keeps the text output short; the files and fileinfo.json are what the test
    // reads.
    auto extract = [&](const std::string& name, std::vector<std::string> options) {
        const fs::path folder = dir_ / name;
        fs::create_directories(folder);
        std::vector<std::string> args{demo, "--extract", folder.string(), "--summary-only"};
        args.insert(args.end(), options.begin(), options.end());
        const RunResult run = Replay(args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return folder;
    };
    // A body limit of 1 KiB keeps little of the 33 000-byte download in the module's records.
    const fs::path decoded = extract("decoded", {"--decode", "--max-response-body", "1"});
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(decoded)) {
        // The description lies in the same folder as the bodies but is none of them, and its name
        // is no digest.
        if (entry.path().filename() == "fileinfo.json") continue;
        EXPECT_EQ(Sha256Hex(ReadFile(entry.path())), entry.path().filename().string()) << "named by what it holds";
        files.insert(entry.path().filename().string());
    }
    EXPECT_EQ(files, expected);
    const std::vector<json> lines = JsonLines(ReadFile(decoded / "fileinfo.json"));
    // One line for each body and one file for each content: when two transactions carry the same
    // body, there are more lines than files.
    EXPECT_GE(lines.size(), files.size());
    size_t gzip = 0;
    for (const json& line : lines) {
        const json& info = line.at("fileinfo");
        EXPECT_TRUE(files.count(info.at("sha256").get<std::string>())) << line.dump();
        // The module's own limit is 1 KiB in this run. CLOSED shows that extraction does not
        // depend on it and saw each body to its end.
        EXPECT_EQ(info.at("state"), "CLOSED") << line.dump();
        EXPECT_TRUE(line.contains("flow_id"));
        if (info.at("content_encoding") == "gzip") {
            ++gzip;
            EXPECT_EQ(info.at("decoded"), true);
        }
    }
    // Without a gzip body in the capture, neither the decoding here nor the coded form in the
    // second run would be tested.
    EXPECT_GT(gzip, 0U) << "demo.pcap holds a gzip body";

    // As sent, the gzip body is stored coded, and no other file differs.
    const fs::path sent = extract("sent", {});
    size_t coded = 0;
    for (const json& line : JsonLines(ReadFile(sent / "fileinfo.json"))) {
        const json& info = line.at("fileinfo");
        EXPECT_EQ(info.at("decoded"), false);
        if (info.at("content_encoding") != "gzip") {
            // A body sent without coding is the same with and without --decode, so its digest must
            // be in tshark's set here too. A gzip body as sent must not be.
            EXPECT_TRUE(expected.count(info.at("sha256").get<std::string>())) << line.dump();
        } else {
            ++coded;
            EXPECT_FALSE(expected.count(info.at("sha256").get<std::string>())) << line.dump();
            // The first two bytes of a gzip stream, which show that the file holds the coded bytes
            // and not merely other ones.
            EXPECT_EQ(ReadFile(sent / info.at("file").get<std::string>()).substr(0, 2), "\x1f\x8b");
        }
    }
    // The same bodies have to be coded in both runs; a decoded body in this one would make the
    // numbers differ.
    EXPECT_EQ(coded, gzip);
}

// ---- Inputs ------------------------------------------------------------------------

// A pipe is read once, through libpcap's stream reader: past packet 29, where
// a second open of /dev/stdin used to cut it off.
TEST_F(QuorhostTest, PipesReplayLikeTheFile) {
    const std::string demo = Sample("demo.pcap").string();
    const RunResult file = Replay({demo, "--format", "json"});
    ASSERT_EQ(file.exitCode, 0) << file.err;
    // Takes away what must differ between a file and a pipe: the name in each event, and the
    // capture object, which describes the input. The rest has to be equal, the other figures of
    // the summary included.
    auto events = [](const std::string& out) {
        std::vector<json> lines = JsonLines(out);
        for (json& line : lines) line.erase("pcap_filename");
        lines.back().at("summary").erase("capture");
        return lines;
    };
    for (const char* input : {"-", "/dev/stdin"}) {
        SCOPED_TRACE(input);
        // Since this goes through Shell, the format and --no-timing have to be given here. Without
        // --no-timing the summaries would hold elapsed times and could not be equal.
        const RunResult piped = Shell("cat " + demo + " | QUORHOST " + input + " --format json --no-timing");
        ASSERT_EQ(piped.exitCode, 0) << piped.err;
        EXPECT_EQ(events(piped.out), events(file.out));
        EXPECT_EQ(JsonLines(piped.out).back().at("summary").at("capture").at("packets"), 107);
        // A pipe has no size that could be asked for beforehand, so the field is null and not 0.
        EXPECT_TRUE(JsonLines(piped.out).back().at("summary").at("capture").at("bytes").is_null());
    }
}

// A compressed capture is told by its magic, from a file or a pipe, and
// replays as the capture it holds; one cut short inside its compression keeps
// its frames up to the cut and fails as a damaged capture does.
TEST_F(QuorhostTest, CompressedCapturesReplayLikeWhatTheyHold) {
    // The capture object is dropped because it names the compression, which is null for the plain
    // file and set for the others; it is checked by itself below.
    auto events = [](const std::string& out) {
        std::vector<json> lines = JsonLines(out);
        for (json& line : lines) line.erase("pcap_filename");
        lines.back().at("summary").erase("capture");
        return lines;
    };
    const RunResult plain = Replay({Derived("keepalive.pcapng").string(), "--format", "json", "--no-timing"});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_TRUE(JsonLines(plain.out).back().at("summary").at("capture").at("compression").is_null());
    for (const char* compression : {"gzip", "xz", "zstd"}) {
        SCOPED_TRACE(compression);
        const std::string suffix = compression == std::string("gzip") ? ".gz"
                                   : compression == std::string("xz") ? ".xz"
                                                                      : ".zst";
        // Named as anything: the magic tells.
        const fs::path renamed = dir_ / (std::string("capture-") + compression);
        fs::copy_file(Derived("keepalive.pcapng" + suffix), renamed);
        // The first input is a path and goes to Replay, the second is a whole pipeline and goes to
        // Shell. The bar in the text tells them apart, and both get the same options.
        for (const std::string& input : {renamed.string(), "cat " + renamed.string() + " | QUORHOST -"}) {
            const RunResult run = input.find('|') == std::string::npos
                                      ? Replay({input, "--format", "json", "--no-timing"})
                                      : Shell(input + " --format json --no-timing");
            ASSERT_EQ(run.exitCode, 0) << run.err;
            EXPECT_EQ(events(run.out), events(plain.out));
            const json capture = JsonLines(run.out).back().at("summary").at("capture");
            EXPECT_EQ(capture.at("compression"), compression);
            // The format is that of the capture inside; the compression stands in a field of its
            // own.
            EXPECT_EQ(capture.at("format"), "pcapng");
        }
    }

    const fs::path cut = dir_ / "cut.pcap.gz";
    // Cuts the compressed stream and not the capture, so the frames that can still be unpacked are
    // whole and the damage is the compression's.
    const RunResult made = Shell("gzip -c " + Sample("demo.pcap").string() + " | head -c 3000 > " + cut.string());
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const RunResult run = Replay({cut.string(), "--format", "json"});
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find("is damaged after packet"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("its gzip stream: the stream is cut short"), std::string::npos) << run.err;
    const json summary = JsonLines(run.out).back().at("summary");
    // The exit status is 2 and yet there is a summary: frames from before the cut were replayed,
    // enough of them for at least one transaction.
    EXPECT_GT(summary.at("capture").at("packets").get<int>(), 0);
    EXPECT_GT(summary.at("transactions").get<int>(), 0);

    const fs::path text = dir_ / "notes.gz";
    // A sound gzip stream with plain text in it. The message has to say that the stream was opened
    // and what it holds is no capture.
    ASSERT_EQ(Shell("echo notes | gzip > " + text.string()).exitCode, 0);
    const RunResult notCapture = Replay({text.string()});
    EXPECT_EQ(notCapture.exitCode, 2);
    EXPECT_NE(notCapture.err.find("(inside its gzip stream)"), std::string::npos) << notCapture.err;
}

// Files of a directory that hold no capture are named and skipped; the
// captures beside them replay, compressed or not.
TEST_F(QuorhostTest, DirectorySkipsFilesThatHoldNoCapture) {
    const fs::path folder = dir_ / "rotated";
    // Two captures, one of them compressed, among three files that are none: two of plain text and
    // a gzip stream of text, which shows its nature only once it is unpacked.
    fs::create_directories(folder);
    fs::copy_file(Sample("demo.pcap"), folder / "cap1.pcap");
    fs::copy_file(Derived("keepalive.pcapng.zst"), folder / "cap2.pcapng.zst");
    WriteFile(folder / "README", "captures of the demo\n");
    WriteFile(folder / "cap1.pcap.sha256", "0123456789abcdef  cap1.pcap\n");
    ASSERT_EQ(Shell("echo not a capture | gzip > " + (folder / "cap3.gz").string()).exitCode, 0);
    const RunResult run = Replay({folder.string(), "--format", "json", "--no-timing"});
    // Skipping a file in a directory is a warning and no failure, in contrast to a file that is
    // named on the command line.
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> replayed;
    // Every capture replayed has one start event, so these names are the list of what was taken.
    // They begin with the directory's own name.
    for (const json& line : OfType(JsonLines(run.out), "start")) replayed.push_back(line.at("pcap_filename"));
    EXPECT_EQ(replayed, (std::vector<std::string>{"rotated/cap1.pcap", "rotated/cap2.pcapng.zst"}));
    for (const char* skipped : {"rotated/README is skipped: not a pcap or pcapng capture",
                                "rotated/cap1.pcap.sha256 is skipped: not a pcap or pcapng capture",
                                "rotated/cap3.gz is skipped: a gzip stream of no pcap or pcapng capture"})
        EXPECT_NE(run.err.find(std::string("quorhost: warning: ") + skipped), std::string::npos) << run.err;

    const fs::path empty = dir_ / "notes";
    fs::create_directories(empty);
    WriteFile(empty / "README", "nothing here\n");
    const RunResult none = Replay({empty.string()});
    // With all files skipped nothing is left to replay, and that is a failure with status 2.
    EXPECT_EQ(none.exitCode, 2) << none.err;
    EXPECT_NE(none.err.find("no capture in"), std::string::npos) << none.err;
}

// The filter is a trailing BPF expression, in one word or several, compiled
// by libpcap for the capture's link type (here LINUX_SLL2).
TEST_F(QuorhostTest, FilterKeepsOnlyTheMatchingFrames) {
    const std::string any = Derived("any.pcap").string();
    // The same filter as one argument and as three, which must be joined by spaces to the same
    // expression.
    for (const std::vector<std::string>& filter :
         {std::vector<std::string>{"tcp port 8190"}, std::vector<std::string>{"tcp", "port", "8190"}}) {
        SCOPED_TRACE(filter.size());
        std::vector<std::string> args{any, "--format", "json"};
        args.insert(args.end(), filter.begin(), filter.end());
        const RunResult run = Replay(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::vector<json> lines = JsonLines(run.out);
        const json& capture = lines.back().at("summary").at("capture");
        // Frames that the filter drops still count as packets, so packet numbers stay those of the
        // file: the GET is number 14, as in an unfiltered replay.
        EXPECT_EQ(capture.at("packets"), 22);
        EXPECT_EQ(capture.at("filtered_packets"), 10);
        EXPECT_EQ(capture.at("link_type"), "LINUX_SLL2");
        const auto connections = OfType(lines, "connection");
        // The capture also has a connection to port 8180, which must leave no trace in the events.
        ASSERT_EQ(connections.size(), 1U);
        EXPECT_EQ(connections[0].at("dest_port"), 8190);
        EXPECT_EQ(connections[0].at("pcap_cnt"), 14);  // tshark's frame number of the GET
    }
    // Here options follow the filter words, so the filter has to end where the next option begins.
    // It also shows that a capture from a pipe can be filtered.
    const RunResult piped = Shell("cat " + any + " | QUORHOST - tcp port 8180 --summary-only --no-timing");
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_NE(piped.out.find("1 TCP: 1 HTTP"), std::string::npos) << piped.out;
}

// The same conversation in every framing quorhost reads gives the same scans,
// over IPv4 and IPv6 (on NULL as each BSD numbers AF_INET6).
TEST_F(QuorhostTest, EveryLinkTypeReplaysAlike) {
    struct Case {
        Framing framing;
        const char* linkType;
        bool ipv6;
    };
    // VLAN tags and PPPoE lie inside Ethernet frames, so their captures keep the link type EN10MB.
    // The three BSD variants share the type NULL and differ in the number that stands for IPv6.
    const Case cases[] = {{Framing::kEthernet, "EN10MB", false},
                          {Framing::kEthernetVlan, "EN10MB", false},
                          {Framing::kEthernetQinQ, "EN10MB", false},
                          {Framing::kPppoe, "EN10MB", false},
                          {Framing::kPppoe, "EN10MB", true},
                          {Framing::kPppoeVlan, "EN10MB", false},
                          {Framing::kRawIp, "RAW", false},
                          {Framing::kNull, "NULL", false},
                          {Framing::kNull, "NULL", true},
                          {Framing::kNullNetBsd, "NULL", true},
                          {Framing::kNullFreeBsd, "NULL", true},
                          {Framing::kNullDarwin, "NULL", true},
                          {Framing::kLoop, "LOOP", false},
                          {Framing::kLoop, "LOOP", true},
                          {Framing::kLinuxCooked, "LINUX_SLL", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(k.framing)) + (k.ipv6 ? " IPv6" : " IPv4"));
        Conversation c;
        c.segments = {{true, "GET /framed HTTP/1.1\r\nHost: example.test\r\n\r\n"},
                      {false, HttpResponse("200 OK", "f")}};
        // The addresses and the flag have to be changed together, since the default addresses are
        // for IPv4.
        if (k.ipv6) {
            c.client = "2001:db8::2";
            c.server = "2001:db8::1";
            c.ipv6 = true;
        }
        const RunResult run = Replay({Capture({c}, k.framing).string(), "--format", "json"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // Standard error must be empty as well: a framing that was read with a warning would not
        // count as supported.
        EXPECT_EQ(run.err, "");
        const std::vector<json> lines = JsonLines(run.out);
        EXPECT_EQ(lines.back().at("summary").at("capture").at("link_type"), k.linkType);
        EXPECT_EQ(lines.back().at("summary").at("capture").at("undecoded_packets"), 0);
        const std::vector<std::string> expected{"GET http://example.test/framed", "200 http://example.test/framed"};
        EXPECT_EQ(Heads(lines), expected);
        const std::vector<json> flows = OfType(lines, "flow");
        ASSERT_EQ(flows.size(), 1U) << run.out;
        // VLAN numbers from the outer tag to the inner one: a single tag gives [20], two tags give
        // [10, 20]. Untagged frames give null, which is what value returns below when the flow has
        // no vlan field.
        const json vlans = k.framing == Framing::kEthernetVlan || k.framing == Framing::kPppoeVlan ? json({20})
                           : k.framing == Framing::kEthernetQinQ                                   ? json({10, 20})
                                                                                                   : json();
        EXPECT_EQ(flows[0].value("vlan", json()), vlans);
    }
}

// Frames that reach no connection are counted by why, the first of each
// reason named in a warning; the conversation around them replays whole.
TEST_F(QuorhostTest, UndecodedFramesAreCountedAndNamedByReason) {
    Conversation c;
    c.segments = {{true, "GET /around HTTP/1.1\r\nHost: example.test\r\n\r\n"}, {false, HttpResponse("200 OK", "a")}};
    const fs::path path = dir_ / "undecoded.pcap";
    {
        // The writer lives in a block of its own, so it is gone before quorhost opens the file.
        CaptureWriter writer(path.string());
        const std::vector<uint8_t> macs{0, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0x66, 0x77, 0x88, 0x99, 0xaa};
        // Puts the 12 bytes of the two Ethernet addresses in front; what is passed in has to begin
        // with the EtherType.
        auto frame = [&](std::vector<uint8_t> rest) {
            std::vector<uint8_t> bytes = macs;
            bytes.insert(bytes.end(), rest.begin(), rest.end());
            return bytes;
        };
        // An IPv4 header (20 bytes, TCP) of total length 60, fragment flags and offset as given.
        auto ipv4 = [](uint8_t flagsAndOffsetHigh, uint8_t ihl) {
            // EtherType 0x0800 and then the 20 header bytes. The first of these joins version 4
            // and the header's length in units of 4 bytes: 5 gives 0x45 and 20 bytes, 15 gives
            // 0x4F and claims 60.
            return std::vector<uint8_t>{0x08, 0x00, static_cast<uint8_t>(0x40 | ihl),
                                        0,    0,    60,
                                        0,    1,    flagsAndOffsetHigh,
                                        0,    64,   6,
                                        0,    0,    127,
                                        0,    0,    2,
                                        127,  0,    0,
                                        1};
        };
        std::vector<uint8_t> arp = frame({0x08, 0x06, 0, 1, 0x08, 0, 6, 4, 0, 1});
        arp.resize(60);
        writer.Write(arp);
        // The same ARP frame again. With the PPPoE control frame behind it, not_ip comes to 3,
        // while just the first of them is named.
        writer.Write(arp);
        // A PPPoE session's LCP echo: PPP's own control, no datagram.
        writer.Write(frame({0x88, 0x64, 0x11, 0x00, 0x12, 0x34, 0, 6, 0xc0, 0x21, 9, 1, 0, 4}));
        std::vector<uint8_t> fragment = frame(ipv4(0x20, 5));  // more fragments follow
        // Ethernet header plus the 60 bytes that the IPv4 header announces, so the frame is whole
        // and is held back for its flag alone.
        fragment.resize(14 + 60);
        writer.Write(fragment);
        // A header length of 60 bytes in a datagram of 40.
        std::vector<uint8_t> malformed = frame(ipv4(0x40, 15));
        malformed.resize(14 + 40);
        writer.Write(malformed);
        // Cut by a snap length of 40 inside its TCP header.
        std::vector<uint8_t> cut = frame(ipv4(0x40, 5));
        // Of 74 bytes 40 remain: 14 of Ethernet, 20 of IPv4 and 6 of the TCP header. The second
        // argument of Write is the length on the wire, from which the cut can be told.
        cut.resize(40);
        writer.Write(cut, 14 + 60);
        // The sound conversation comes last, from packet 7 on, after all six frames that are not
        // decoded.
        writer.Add(c);
    }
    const RunResult run = Replay({path.string(), "--format", "json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<json> lines = JsonLines(run.out);
    const json& capture = lines.back().at("summary").at("capture");
    EXPECT_EQ(capture.at("undecoded_packets"), 6);
    EXPECT_EQ(capture.at("undecoded"), json({{"not_ip", 3}, {"ip_fragment", 1}, {"malformed", 1}, {"cut_headers", 1}}));
    // Packets 2 and 3 are not_ip as well but have no event, because packet 1 was the first of that
    // reason. The fragment, packet 4, comes after 5 and 6, which are named as soon as they are
    // read.
    std::vector<std::pair<uint64_t, std::string>> named;
    for (const json& anomaly : OfType(lines, "anomaly"))
        if (anomaly.at("anomaly").at("type") == "undecoded")
            named.emplace_back(anomaly.at("pcap_cnt"), anomaly.at("anomaly").at("reason"));
    // A fragment waits for the rest of its datagram: named when the capture ends without it.
    const std::vector<std::pair<uint64_t, std::string>> expected{
        {1, "not_ip"}, {5, "malformed"}, {6, "cut_headers"}, {4, "ip_fragment"}};
    EXPECT_EQ(named, expected);
    EXPECT_EQ(Heads(lines),
              (std::vector<std::string>{"GET http://example.test/around", "200 http://example.test/around"}));

    const RunResult text = Replay({path.string()});
    // Text mode gives more detail than the reason's name: the EtherType of the ARP frame, and the
    // two lengths of the cut one.
    EXPECT_NE(text.err.find("packet 1 is not decoded: EtherType 0x0806"), std::string::npos) << text.err;
    EXPECT_NE(text.err.find("cut by the snap length to 40 of its 74 bytes"), std::string::npos) << text.err;
    EXPECT_NE(text.out.find("6 not decoded (1 cut_headers, 1 ip_fragment, 1 malformed, 3 not_ip)"), std::string::npos)
        << text.out;
}

// IPv4 fragments of a segment are put together before the stream sees
// them, as tshark does, in every framing that carries them.
TEST_F(QuorhostTest, FragmentedSegmentsAreReassembled) {
    Conversation c;
    c.segments = {{true, "GET /pieces HTTP/1.1\r\nHost: example.test\r\n\r\n"},
                  {false, HttpResponse("200 OK", std::string(3000, 'p'))}};
    // Numbers of the segments to be sent in fragments: the request and the response, so both
    // directions are tested.
    c.fragmented = {0, 1};
    for (const Framing framing : {Framing::kEthernet, Framing::kRawIp, Framing::kNull}) {
        SCOPED_TRACE(static_cast<int>(framing));
        const fs::path capture = Capture({c}, framing);
        const RunResult run = Replay({capture.string(), "--format", "json"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::vector<json> lines = JsonLines(run.out);
        EXPECT_EQ(lines.back().at("summary").at("capture").at("undecoded_packets"), 0);
        EXPECT_EQ(lines.back().at("summary").at("quality").at("anomalies"), 0);
        EXPECT_EQ(Heads(lines),
                  (std::vector<std::string>{"GET http://example.test/pieces", "200 http://example.test/pieces"}));
        // The last scan is that of the response body. Its full 3000 bytes show that no fragment
        // was dropped or taken twice.
        EXPECT_EQ(OfType(lines, "scan").back().at("http").at("length"), 3000);
        // tshark puts the same datagrams together.
        const RunResult tshark = Run({"/usr/bin/tshark", "-r", capture.string(), "-Y", "http.request", "-T", "fields",
                                      "-e", "ip.fragment.count"});
        // The one request that tshark finds was put together from 2 fragments, so the capture does
        // hold what this test is about.
        EXPECT_EQ(tshark.out, "2\n") << tshark.err;
    }
}

// Several captures, named or in a directory: each is a run of its own
// (sessions never span two), printed in the order given whatever --jobs is,
// and a total sums them up.
TEST_F(QuorhostTest, SeveralCapturesReplayInOrderSideBySide) {
    const fs::path folder = dir_ / "captures";
    fs::create_directories(folder / "later");
    fs::copy_file(Sample("wire.pcap"), folder / "cap2.pcap");
    fs::copy_file(Sample("demo.pcap"), folder / "cap10.pcap");
    fs::copy_file(Derived("any.pcap"), folder / "later" / "any.pcap");
    fs::copy_file(Sample("demo.pcap"), folder / ".hidden.pcap");
    // Numbers in names count as numbers: cap2 comes before cap10, though by characters alone "1"
    // sorts before "2". The subfolder follows the files, and the hidden capture is not in the
    // list.
    const std::vector<std::string> order{"captures/cap2.pcap", "captures/cap10.pcap", "captures/later/any.pcap"};

    std::string first;
    for (const char* jobs : {"1", "3"}) {
        SCOPED_TRACE(jobs);
        const RunResult run = Replay({folder.string(), "--jobs", jobs, "--format", "json"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // The output with one job is the reference. With three jobs the captures may finish in any
        // order, and still the whole text has to be the same.
        if (first.empty()) first = run.out;
        EXPECT_EQ(run.out, first);
        const std::vector<json> lines = JsonLines(run.out);
        std::vector<std::string> files;
        uint64_t transactions = 0;
        for (const json& line : OfType(lines, "summary")) {
            // The summary without a file name is the total over all captures. It is left out here
            // so that its number of transactions can be compared with the sum.
            if (line.at("pcap_filename").is_null()) continue;
            files.push_back(line.at("pcap_filename"));
            transactions += line.at("summary").at("transactions").get<uint64_t>();
        }
        EXPECT_EQ(files, order);
        // Every event of a capture comes before the next capture's.
        size_t at = 0;
        // The index into order moves forward only. An event of a capture that was already passed
        // finds no match, runs the index to the end of the list and fails the check, so mixed
        // output cannot get through.
        for (const json& line : lines) {
            if (line.at("pcap_filename").is_null()) continue;
            while (at < order.size() && line.at("pcap_filename") != order[at]) ++at;
            EXPECT_LT(at, order.size()) << line.dump();
        }
        const json& total = lines.back();
        ASSERT_TRUE(total.at("pcap_filename").is_null());
        EXPECT_EQ(total.at("summary").at("capture").at("files"), 3);
        EXPECT_EQ(total.at("summary").at("transactions"), transactions);
        // It comes from any.pcap, where the server closes inside a body; the total must carry it
        // over from the single capture.
        EXPECT_EQ(total.at("summary").at("quality").at("unfinished_messages"), 1);
    }
}

// A usage error is one line and a pointer to the command's help, whatever
// is wrong: an option, a value, a missing or an excluded one.
TEST_F(QuorhostTest, UsageErrorIsOneLineAndAHint) {
    const std::string demo = Sample("demo.pcap").string();
    const std::string upstream = "127.0.0.1:9";
    // The arguments include the command, since some cases are about a missing or an unknown one.
    // Problem is a piece of the first line, while hint is the whole second line.
    struct Case {
        std::vector<std::string> args;
        const char* problem;
        const char* hint;
    };
    const Case cases[] = {
        {{}, "a command is needed", "see 'quorhost --help'"},
        {{"bogus"}, "unexpected argument bogus", "see 'quorhost --help'"},
        {{"replay", demo, "--colour"}, "unknown option --colour", "see 'quorhost replay --help'"},
        {{"replay", demo, "--jobs", "-1"},
         "--jobs: \"-1\" is not a 32-bit unsigned number",
         "see 'quorhost replay --help'"},
        {{"replay", demo, "--format", "xml"}, "--format: is text or json, not \"xml\"", "see 'quorhost replay --help'"},
        {{"replay", demo, "--trace", "9:1"}, "--trace: takes LEVEL:FLAGS", "see 'quorhost replay --help'"},
        {{"replay", demo, "--http-events", "all"},
         "--http-events: is beside, only or off, not \"all\"",
         "see 'quorhost replay --help'"},
        {{"replay", "-r"}, "-r", "see 'quorhost replay --help'"},
        {{"relay", "--listen", "1"}, "--upstream is required", "see 'quorhost relay --help'"},
        {{"relay", "--listen", "1:2:3", "--upstream", upstream},
         "--listen: takes an IPv6 address in brackets",
         "see 'quorhost relay --help'"},
        {{"relay", "--listen", "1", "--upstream", "127.0.0.1:0"},
         "--upstream: takes a port from 1 to 65535",
         "see 'quorhost relay --help'"},
        {{"relay", "--listen", "1", "--upstream", "::1:80"},
         "--upstream: takes an IPv6 address in brackets: [::1]:80",
         "see 'quorhost relay --help'"},
        {{"relay", "--listen", "1", "--upstream", upstream, "--send-proxy", "--send-proxy-v2"},
         "excludes",
         "see 'quorhost relay --help'"},
        {{"relay", "--listen", "1", "--upstream", upstream, "--threads", "0"},
         "--threads",
         "see 'quorhost relay --help'"},
        {{"relay", "--listen", "1", "--upstream", upstream, "--idle-timeout", "0"},
         "--idle-timeout: \"0\" is not a positive number of seconds",
         "see 'quorhost relay --help'"},
        {{"relay", "--listen", "1", "--upstream", upstream, "--require-http", "--no-inspection"},
         "excludes",
         "see 'quorhost relay --help'"},
        {{"relay", "--config", (dir_ / "none.toml").string()}, "--config", "see 'quorhost relay --help'"},
        {{"relay", "--listen", "1", "--upstream", upstream, "--wide"},
         "unknown option --wide",
         "see 'quorhost relay --help'"},
    };
    for (const Case& c : cases) {
        // Run is used without Replay's additions: no module is named, so the error has to be found
        // from the arguments alone.
        std::vector<std::string> argv{QUORHOST_BINARY};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.problem);
        const RunResult run = Run(argv);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        // The first line break divides the problem from the hint, and the test cannot go on
        // without one.
        const size_t end = run.err.find('\n');
        ASSERT_NE(end, std::string::npos) << run.err;
        EXPECT_EQ(run.err.rfind("quorhost: ", 0), 0U) << run.err;
        EXPECT_NE(run.err.substr(0, end).find(c.problem), std::string::npos) << run.err;
        // Compared as a whole, from behind the first line to the end, so a third line or a full
        // help text would fail.
        EXPECT_EQ(run.err.substr(end + 1), std::string(c.hint) + "\n");
    }
}

// Each command's help tells its own options, with the defaults it runs with.
TEST_F(QuorhostTest, EachCommandHasItsOwnHelp) {
    const RunResult replay = Run({QUORHOST_BINARY, "replay", "--help"});
    EXPECT_EQ(replay.exitCode, 0) << replay.err;
    for (const char* shown :
         {"--wide", "--jobs", "--policy", "--max-request-body KIB=65536", "--partial-response-scan V=0", "exit status"})
        EXPECT_NE(replay.out.find(shown), std::string::npos) << shown << "\n" << replay.out;
    // Options of the other command must be absent, which shows that the help is put together for
    // each command and not shared.
    EXPECT_EQ(replay.out.find("--listen"), std::string::npos) << replay.out;

    const RunResult relay = Run({QUORHOST_BINARY, "relay", "--help"});
    EXPECT_EQ(relay.exitCode, 0) << relay.err;
    // The defaults differ between the commands: relay keeps 1024 KiB of a request body where
    // replay keeps 65536, and scans partial responses by default where replay does not.
    for (const char* shown : {"--listen", "--config", "--policy", "--hold-limit", "--max-request-body KIB=1024",
                              "--partial-response-scan V=1", "--idle-timeout SECONDS=60"})
        EXPECT_NE(relay.out.find(shown), std::string::npos) << shown << "\n" << relay.out;
    EXPECT_EQ(relay.out.find("--wide"), std::string::npos) << relay.out;

    const RunResult top = Run({QUORHOST_BINARY, "--help"});
    EXPECT_EQ(top.exitCode, 0);
    EXPECT_NE(top.out.find("replay"), std::string::npos);
    EXPECT_NE(top.out.find("relay"), std::string::npos);
    EXPECT_EQ(top.out.find("--listen"), std::string::npos) << top.out;
}

TEST_F(QuorhostTest, ShortFormAndVersion) {
    const RunResult longForm = Replay({Sample("wire.pcap").string()});
    const RunResult shortForm =
        Run({QUORHOST_BINARY, "-r", Sample("wire.pcap").string(), "--module", QUORHOST_MODULE, "--no-timing"});
    ASSERT_EQ(shortForm.exitCode, 0) << shortForm.err;
    // The -r form without a command must give what replay gives, down to the last byte of the
    // output.
    EXPECT_EQ(shortForm.out, longForm.out);

    const RunResult version = Run({QUORHOST_BINARY, "--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("quorhost ", 0), 0U) << version.out;
    EXPECT_NE(version.out.find("libquorhttp.so"), std::string::npos) << version.out;
    // The module offers no version of its own, and the text says so in place of a number.
    EXPECT_NE(version.out.find("it exports no version"), std::string::npos) << version.out;
    EXPECT_NE(version.out.find("libpcap version"), std::string::npos) << version.out;
}

// ---- What the lines say --------------------------------------------------------------

// Each scan line shows what its own verdict made of the call; the call's
// result follows where it says more.
TEST_F(QuorhostTest, EachScanShowsItsOwnResult) {
    Conversation c;
    // Head and body arrive in one segment and so in one call of the module, which makes two scans
    // with different verdicts. This is the case in which a scan's own result and that of the call
    // differ.
    c.segments = {{true, "POST /up HTTP/1.1\r\nHost: example.test\r\nContent-Length: 4\r\n\r\nbad!"},
                  {false, HttpResponse("200 OK", "ok")}};
    const fs::path capture = Capture({c});
    const fs::path policy = Policy(R"({"rules": [{"name": "body", "point": "request-body", "verdict": "block"}]})");
    const RunResult run = Replay({capture.string(), "--policy", policy.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("request-head      c>s  POST    http://example.test/up"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("-  pass -> 16 pass\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("4  block (body) -> 17 blocked\n"), std::string::npos) << run.out;
    // The head's line must show 16, its own result, although the call that contained it ended with
    // 17.
    EXPECT_EQ(run.out.find("pass -> 17"), std::string::npos) << run.out;

    const RunResult events = Replay({capture.string(), "--policy", policy.string(), "--format", "json"});
    const auto scans = Scans(JsonLines(events.out));
    // There is no third scan: once the request body is blocked, the response is not inspected.
    ASSERT_EQ(scans.size(), 2U);
    EXPECT_EQ(scans[0].at("result"), 16);
    EXPECT_EQ(scans[0].at("call_result"), 17);
    EXPECT_EQ(scans[0].at("call_result_name"), "blocked");
}

// A URL too long for its column loses its middle, not the end a rule matches on.
TEST_F(QuorhostTest, LongUrlsKeepTheirEndUnlessWide) {
    const std::string path = "/downloads/" + std::string(60, 'd') + "/setup-tool.exe";
    Conversation c;
    c.segments = {{true, "GET " + path + " HTTP/1.1\r\nHost: example.test\r\n\r\n"},
                  {false, HttpResponse("200 OK", "")}};
    const fs::path capture = Capture({c});
    const RunResult narrow = Replay({capture.string()});
    // The scheme, the host and the end of the path are kept, and three dots stand for the middle.
    // The space behind the name shows that the URL ends there and was not cut a second time.
    EXPECT_NE(narrow.out.find("http://example.test...ddd/setup-tool.exe "), std::string::npos) << narrow.out;
    EXPECT_EQ(narrow.out.find(path), std::string::npos) << narrow.out;
    const RunResult wide = Replay({capture.string(), "--wide"});
    EXPECT_NE(wide.out.find("http://example.test" + path + " "), std::string::npos) << wide.out;
}

// ---- Bad input -----------------------------------------------------------------

TEST_F(QuorhostTest, TruncatedCaptureIsReportedAndFails) {
    const std::string bytes = ReadFile(Sample("demo.pcap"));
    // The random cut below lies between byte 100 and the last byte, so the file must be longer
    // than that by a fair amount.
    ASSERT_GT(bytes.size(), 1000U);
    // Record boundaries: a cut there would be a shorter, valid capture.
    std::vector<size_t> boundaries{24};
    // Steps from record to record: 16 bytes of record header, with the captured length at offset
    // 8, and then that many bytes of data. The end of the file becomes a boundary too.
    for (size_t at = 24; at + 16 <= bytes.size();) {
        uint32_t caplen = 0;
        std::memcpy(&caplen, bytes.data() + at + 8, 4);
        at += 16 + caplen;
        boundaries.push_back(at);
    }
    // The fixed seed makes the generator give the same numbers in every run, so a failure can be
    // repeated.
    std::mt19937 random(20251222);
    // Starts at 100 to leave the file header whole, and ends one short of the size so that at
    // least one byte is missing.
    std::uniform_int_distribution<size_t> pick(100, bytes.size() - 1);
    size_t cut = pick(random);
    while (std::find(boundaries.begin(), boundaries.end(), cut) != boundaries.end()) cut = pick(random);
    const fs::path truncated = dir_ / "truncated.pcap";
    WriteFile(truncated, bytes.substr(0, cut));

    const RunResult run = Replay({truncated.string(), "--policy", Sample("demo-policy.json").string()});
    // Damage gives status 2 even though the part before it was replayed and printed.
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("is damaged after packet"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("truncated"), std::string::npos) << run.err;
    // What came before the damage is still replayed and summed up.
    EXPECT_NE(run.out.find("== summary"), std::string::npos);
    EXPECT_NE(run.out.find("0 left"), std::string::npos) << run.out;
}

TEST_F(QuorhostTest, NonHttpCaptureRunsCleanWithNoHttpConnection) {
    Conversation lineProtocol;
    lineProtocol.serverPort = 7070;
    // The server speaks first here, so the test also covers a connection whose first captured
    // bytes are not the client's.
    lineProtocol.segments = {{false, "220 line service ready\r\n"}, {true, "QUIT\r\n"}, {false, "221 bye\r\n"}};
    Conversation tls;
    tls.clientPort = 40001;
    tls.serverPort = 443;
    tls.segments = {{true, std::string("\x16\x03\x01\x00\x05hello", 10)}, {false, std::string("\x16\x03\x03", 3)}};
    const fs::path capture = Capture({lineProtocol, tls});

    const RunResult run = Replay({capture.string()});
    // A capture without HTTP is an ordinary result and no failure.
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("2 TCP: 0 HTTP, 2 other"), std::string::npos) << run.out;
    // Each connection is refused on the client's first bytes, and so the module is not called to
    // scan anything.
    EXPECT_NE(run.out.find("not HTTP (QuorIsSupport 9 on the client's first bytes)"), std::string::npos);
    EXPECT_NE(run.out.find("0 QuorScanData calls"), std::string::npos) << run.out;
}

TEST_F(QuorhostTest, BadInputGivesAClearMessageAndExitStatus) {
    const std::string demo = Sample("demo.pcap").string();
    const fs::path empty = dir_ / "empty";
    fs::create_directories(empty);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // False for the case that names a module itself, so that its --module is the only one on
        // the command line.
        bool withModule;
        int exitCode;
        std::string message;
    };
    // Status 1 is for arguments that are wrong in themselves, the filter and a second use of
    // standard input among them. Status 2 is for input that was named properly but cannot be used:
    // a policy, a capture, a module or an empty folder.
    const std::vector<Case> cases = {
        {"invalid JSON", {demo, "--policy", Policy("{\"rules\": [").string()}, true, 2, "not valid JSON"},
        {"unknown key",
         {demo, "--policy", Policy(R"({"rules": [{"colour": "red", "verdict": 0}]})").string()},
         true,
         2,
         "rules[0].colour: unknown key"},
        {"replace without replacement",
         {demo, "--policy", Policy(R"({"rules": [{"url": "/", "verdict": "replace"}]})").string()},
         true,
         2,
         "need a \"replace\" object"},
        {"bad regular expression",
         {demo, "--policy", Policy(R"({"rules": [{"url_regex": "(", "verdict": 3}]})").string()},
         true,
         2,
         "rules[0].url_regex: bad regular expression"},
        {"bad digest",
         {demo, "--policy", Policy(R"({"rules": [{"sha1": "abc", "verdict": 3}]})").string()},
         true,
         2,
         "40 hexadecimal digits"},
        {"rule without action",
         {demo, "--policy", Policy(R"({"rules": [{"url": "/"}]})").string()},
         true,
         2,
         "a rule needs a verdict"},
        {"policy not found", {demo, "--policy", (dir_ / "none.json").string()}, true, 2, "cannot read policy"},
        {"capture not found", {(dir_ / "none.pcap").string()}, true, 2, "No such file or directory"},
        {"not a capture", {Sample("demo-policy.json").string()}, true, 2, "cannot read capture"},
        {"module not found", {demo, "--module", (dir_ / "libnone.so").string()}, false, 2, "cannot load the module"},
        {"unknown option", {demo, "--colour"}, true, 1, "unknown option --colour"},
        {"bad number", {demo, "--max-header-lines", "lots"}, true, 1, "is not a 32-bit unsigned number"},
        {"bad filter", {demo, "tcp", "port"}, true, 1, "bad filter \"tcp port\""},
        {"standard input twice", {"-", "-"}, true, 1, "standard input can be read once"},
        {"empty directory", {empty.string()}, true, 2, "no capture in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult run = Replay(c.args, c.withModule);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // A crash would also give an exit code other than 0, so its usual message is looked for by
        // name.
        EXPECT_EQ(run.err.find("Segmentation"), std::string::npos);
    }
}

TEST_F(QuorhostTest, CorruptedCapturesNeverCrash) {
    // Random bytes over headers and payloads alike, and captures cut at a
    // random byte: whatever the readers (libpcap, quorhost's pcapng reader,
    // the decompressors), libtins and the module make of them, quorhost ends
    // with a result, not a signal.
    const std::pair<fs::path, size_t> sources[] = {{Sample("demo.pcap"), 24},             // past the file header
                                                   {Derived("mixed-links.pcapng"), 28},   // past the section header
                                                   {Derived("keepalive.pcapng.gz"), 10},  // past the gzip header
                                                   {Derived("keepalive.pcapng.zst"), 4}};
    std::mt19937 random(1601);
    // The distribution runs over int because the standard does not provide it for char types; the
    // result is cast when it is stored.
    std::uniform_int_distribution<int> value(0, 255);
    for (const auto& [source, header] : sources) {
        const std::string bytes = ReadFile(source);
        // Starts behind the header, so that the file is still recognised and the damage reaches
        // the readers behind the first check.
        std::uniform_int_distribution<size_t> position(header, bytes.size() - 1);
        for (int variant = 0; variant < 12; ++variant) {
            SCOPED_TRACE(source.filename().string() + " " + std::to_string(variant));
            std::string corrupted = bytes;
            // Of the twelve variants 3, 7 and 11 are cut short and the other nine get eight random
            // bytes. A position may be drawn twice, and a byte may be replaced by itself.
            if (variant % 4 == 3)
                corrupted.resize(position(random));
            else
                for (int flip = 0; flip < 8; ++flip) corrupted[position(random)] = static_cast<char>(value(random));
            const fs::path capture = dir_ / "corrupted";
            WriteFile(capture, corrupted);
            const RunResult run = Replay({capture.string(), "--policy", Sample("demo-policy.json").string()});
            // A capture may survive the damage, with status 0, or be reported as damaged, with 2.
            // Any other code fails, the code of a process ended by a signal included.
            EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 2) << run.exitCode << "\n" << run.err;
            // In a build with sanitizers an error found by them can leave a report without a
            // crash, so their messages are looked for as well.
            EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
        }
    }
}

// ---- What the module names ----------------------------------------------------------

// Each stop shows the cause that the module named on its trace channel, in
// JSON and in text, and the summary counts the stops by it. The channel is
// read whether or not --trace asked for it, and shows nothing unasked.
TEST_F(QuorhostTest, StopsCarryTheCauseTheModuleNamed) {
    const fs::path capture = StopCapture();
    const fs::path policy = StopPolicy();
    const RunResult run = Replay({capture.string(), "--policy", policy.string(), "--format", "json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<json> lines = JsonLines(run.out);
    std::vector<std::string> stops;
    for (const json& event : OfType(lines, "stop")) {
        const json& stop = event.at("stop");
        EXPECT_EQ(stop.at("result"), 9);
        // A missing cause is written out as "(none)", so that it appears in the compared list next
        // to its connection instead of ending the test with an exception.
        const std::string cause = stop.at("cause").is_null() ? "(none)" : stop.at("cause").get<std::string>();
        EXPECT_EQ(stop.at("result_name"), "stopped: " + cause);
        stops.push_back(std::to_string(event.at("conn").get<int>()) + " " + cause);
    }
    // Connection 5 is absent: its stream was refused at the start, so there was no inspection that
    // could stop.
    const std::vector<std::string> expected{"1 upgrade", "2 tunnel", "3 verdict", "4 HTTP/2"};
    EXPECT_EQ(stops, expected) << run.out.substr(0, 4000);
    // Each cause of the traffic's own is an anomaly too, of the transaction before it; the host's verdict is none.
    std::vector<std::string> anomalies;
    for (const json& event : OfType(lines, "anomaly")) {
        const json& anomaly = event.at("anomaly");
        EXPECT_EQ(anomaly.at("type"), "applayer");
        EXPECT_TRUE(anomaly.at("stopped").get<bool>());
        anomalies.push_back(std::to_string(event.at("conn").get<int>()) + " " + anomaly.at("event").get<std::string>() +
                            " tx " + event.at("tx_id").dump());
    }
    // Connection 3 is absent because the policy asked for that stop. The three others belong to
    // transaction 0, the one request before each of them.
    EXPECT_EQ(anomalies, (std::vector<std::string>{"1 UPGRADE tx 0", "2 TUNNEL tx 0", "4 HTTP_2 tx 0"}));
    const json& summary = lines.back().at("summary");
    EXPECT_EQ(summary.at("stop_causes"), json({{"HTTP/2", 1}, {"tunnel", 1}, {"upgrade", 1}, {"verdict", 1}}));
    EXPECT_TRUE(OfType(lines, "trace").empty());
    // Without --trace the field is null and not 0: messages were read for their causes, but none
    // was asked for.
    EXPECT_TRUE(summary.at("trace_messages").is_null());
    // The request before the preface is scanned, nothing after it.
    size_t heads = 0;
    // Counts every scan of connection 4, whatever its point. The request has no body, so the one
    // scan is its head.
    for (const json& scan : Scans(lines)) heads += scan.at("conn") == 4 ? 1 : 0;
    EXPECT_EQ(heads, 1U);

    const RunResult text = Replay({capture.string(), "--policy", policy.string()});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    for (const char* shown :
         {"    1  stop              result 9 stopped: upgrade (",
          "    3  stop              result 9 stopped: verdict (", "    4  stop              result 9 stopped: HTTP/2 (",
          "causes         stops 1 HTTP/2, 1 tunnel, 1 upgrade, 1 verdict; anomalies none\n"})
        EXPECT_NE(text.out.find(shown), std::string::npos) << shown << "\n" << text.out.substr(text.out.size() - 2000);
    // The trace channel was read to learn the causes, and yet no trace line may appear in the
    // text.
    EXPECT_EQ(text.out.find(" trace "), std::string::npos);
}

// What QuorIsSupport refused says what the module took it for, and an
// anomaly that does not stop the inspection is counted by its cause.
TEST_F(QuorhostTest, RefusedStreamsAndAnomaliesAreNamed) {
    Conversation http2;
    http2.clientPort = 40001;
    // The preface has 24 bytes and the frame behind it 9, together 33. The length has to be given
    // because the frame begins with NUL bytes.
    http2.segments = {{true, std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00", 33)},
                      {false, std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9)}};
    Conversation tls;
    tls.clientPort = 40002;
    tls.serverPort = 443;
    tls.segments = {{true, std::string("\x16\x03\x01\x00\x05hello", 10)}, {false, std::string("\x16\x03\x03", 3)}};
    Conversation noColon;
    noColon.clientPort = 40003;
    // The line without a colon stands between two sound ones, so the reading has to go on behind
    // it.
    noColon.segments = {{true, "GET /a HTTP/1.1\r\nHost: example.test\r\nno colon on this line\r\nAccept: */*\r\n\r\n"},
                        {false, HttpResponse("200 OK", "a")}};
    const RunResult run = Replay({Capture({http2, tls, noColon}).string(), "--format", "json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<json> lines = JsonLines(run.out);
    const std::vector<json> opened = OfType(lines, "connection");
    ASSERT_EQ(opened.size(), 3U) << run.out;
    EXPECT_EQ(opened[0].at("connection").value("cause", ""), "HTTP/2") << opened[0].dump();
    EXPECT_NE(opened[0].at("connection").at("protocol").get<std::string>().find(": HTTP/2)"), std::string::npos);
    EXPECT_EQ(opened[1].at("connection").value("cause", ""), "not HTTP") << opened[1].dump();
    EXPECT_EQ(opened[2].at("connection").at("protocol"), "HTTP");
    // A connection accepted as HTTP has no cause field at all, while the two refused ones say what
    // they were taken for.
    EXPECT_FALSE(opened[2].at("connection").contains("cause"));
    const json& summary = lines.back().at("summary");
    EXPECT_EQ(summary.at("module_anomalies"), json({{"line without colon", 1}})) << summary.dump();
    EXPECT_TRUE(OfType(lines, "stop").empty()) << run.out;
    // The faulty line did not cost the connection its inspection: the request and its response are
    // both scanned.
    EXPECT_EQ(Heads(lines), (std::vector<std::string>{"GET http://example.test/a", "200 http://example.test/a"}));
}

// Each anomaly of the module's reading is an applayer anomaly event of its
// message's transaction and a line in text mode, and a 20 it caused is named
// by it; a connection that went on past one leaves no message cut short.
TEST_F(QuorhostTest, ModuleAnomaliesAreEventsOfTheirTransaction) {
    // Each case runs alone in a capture with one connection. Limits are extra options that bring
    // an anomaly within reach of a small message.
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        std::vector<std::string> limits;
        // "cause direction tx result", in the order they come
        std::vector<std::string> anomalies;
    };
    const std::string ok = HttpResponse("200 OK", "ok");
    const std::string longBody = HttpResponse("200 OK", std::string(3000, 'b'));
    // Bytes too many for one segment, as a sender's segments carry them.
    auto segments = [](bool fromClient, const std::string& bytes) {
        // Cuts the bytes into segments of 16000, the last one shorter. A head of about 1100000
        // bytes becomes 69 segments.
        std::vector<Segment> out;
        for (size_t at = 0; at < bytes.size(); at += 16000) out.push_back({fromClient, bytes.substr(at, 16000)});
        return out;
    };
    // The line with the chunk's size is stretched to over 70000 bytes by an extension behind the
    // semicolon. The chunk itself has just 2 bytes, so it is the line that is too long and not the
    // body.
    std::vector<Segment> longSizeLine = {{true, "GET /c HTTP/1.1\r\nHost: h\r\n\r\n"}};
    for (Segment& segment : segments(false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;" +
                                                std::string(70000, 'e') + "\r\nok\r\n0\r\n\r\n"))
        longSizeLine.push_back(std::move(segment));
    std::vector<Segment> longHead =
        segments(true, "GET /l HTTP/1.1\r\nHost: h\r\nCookie: " + std::string(1100000, 'c') + "\r\n\r\n");
    longHead.push_back({false, ok});
    // Each expected entry ends with the result and its name: 20 where the framing cannot be
    // decided, 9 for the stop at the upgrade, and 16 where the message passes in spite of the
    // anomaly. In the three-line limit case the head has five lines, and in the third case the 1
    // shows that the second transaction is meant.
    const Case cases[] = {
        {"two lengths",
         {{true, "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde"}, {false, ok}},
         {},
         {"ambiguous framing to_server 0 20 invalid: ambiguous framing"}},
        {"chunked and a length",
         {{true, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n"},
          {false, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: identity, chunked, gzip\r\n\r\nok"}},
         {},
         {"ambiguous framing to_client 0 20 invalid: ambiguous framing"}},
        {"no colon, second request",
         {{true, "GET /1 HTTP/1.1\r\nHost: h\r\n\r\n"},
          {false, ok},
          {true, "GET /2 HTTP/1.1\r\nHost: h\r\nno colon here\r\n\r\n"},
          {false, ok}},
         {},
         {"line without colon to_server 1 16 pass"}},
        {"header lines",
         {{true, "GET /h HTTP/1.1\r\nHost: h\r\nAccept: */*\r\nUser-Agent: t\r\nCookie: a=1\r\nReferer: /\r\n\r\n"},
          {false, ok}},
         {"--max-header-lines", "3"},
         {"too many header lines to_server 0 16 pass"}},
        {"body",
         {{true, "GET /b HTTP/1.1\r\nHost: h\r\n\r\n"}, {false, longBody}},
         {"--max-response-body", "1"},
         {"body over limit to_client 0 16 pass"}},
        {"HTTP/0.9", {{true, "GET /old\r\n"}, {false, "<html>old</html>"}}, {}, {"HTTP/0.9 to_server 0 16 pass"}},
        {"size line", longSizeLine, {}, {"size line too long to_client 0 16 pass"}},
        {"chunk size with a prefix",
         {{true, "GET /z HTTP/1.1\r\nHost: h\r\n\r\n"},
          {false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x2\r\nok\r\n0\r\n\r\n"}},
         {},
         {"bad chunk size to_client 0 16 pass"}},
        {"head", longHead, {}, {"head too long to_server 0 16 pass"}},
        {"upgrade",
         {{true, "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
          {false, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
          {true, std::string("\x81\x80\x01\x02\x03\x04", 6)}},
         {},
         {"upgrade to_server 0 9 stopped: upgrade"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Conversation c;
        c.segments = k.segments;
        std::vector<std::string> args{Capture({c}).string(), "--format", "json"};
        args.insert(args.end(), k.limits.begin(), k.limits.end());
        const RunResult run = Replay(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        std::vector<std::string> anomalies;
        for (const json& event : OfType(JsonLines(run.out), "anomaly")) {
            // The defaults keep the loop going for an anomaly of another kind: it appears in the
            // list under its type, with "-" or -1 for what it lacks, and the comparison shows it.
            const json& a = event.at("anomaly");
            anomalies.push_back(a.value("cause", a.at("type").get<std::string>()) + " " + a.value("direction", "") +
                                " " + (event.contains("tx_id") ? event.at("tx_id").dump() : "-") + " " +
                                a.value("result", json(-1)).dump() + " " + a.value("result_name", ""));
        }
        EXPECT_EQ(anomalies, k.anomalies) << run.out;
        // Anomalies of this kind are told on standard output; standard error is for captures that
        // lack something, and these captures are whole.
        EXPECT_EQ(run.err, "");
        const fs::path events = dir_ / "events.json";
        WriteFile(events, run.out);
        const RunResult valid = Run({"/usr/bin/python3", QUORHOST_VALIDATOR, QUORHOST_SCHEMA, events.string()});
        EXPECT_EQ(valid.exitCode, 0) << valid.out << valid.err;

        // Takes out --format and json, which stand right behind the capture, and leaves the limits
        // in place for the text run.
        args.erase(args.begin() + 1, args.begin() + 3);
        const RunResult text = Replay(args);
        ASSERT_EQ(text.exitCode, 0) << text.err;
        EXPECT_EQ(text.err, "");
        std::vector<std::string> lines;
        std::istringstream in(text.out);
        for (std::string line; std::getline(in, line);)
            if (line.find("  anomaly  ") != std::string::npos) lines.push_back(line.substr(line.find("anomaly")));
        // The loop below uses one index for both lists, so their sizes must agree before it
        // starts.
        ASSERT_EQ(lines.size(), k.anomalies.size()) << text.out;
        for (size_t i = 0; i < lines.size(); ++i) {
            // The cause is what stands before the direction. It may contain spaces, so "line
            // without colon to_server 1" is cut at " to_" and not at the first space.
            const std::string cause = k.anomalies[i].substr(0, k.anomalies[i].find(" to_"));
            EXPECT_NE(lines[i].find(std::string(k.anomalies[i].find("to_server") != std::string::npos ? "c>s" : "s>c") +
                                    "  " + cause + ", transaction "),
                      std::string::npos)
                << lines[i];
        }
    }
}

// tshark's reading of the bundled captures, as fields: one line per frame it
// dissects, empty when tshark is not installed.
std::vector<std::vector<std::string>> Tshark(const std::string& capture, const std::string& filter,
                                             const std::vector<std::string>& fields) {
    // With occurrence=a tshark prints all values of a field found in one frame, separated by
    // commas. Two requests packed into one segment give "GET,GET" in a single row, which the
    // callers take apart with Split.
    std::string command = "tshark -r '" + capture + "' -Y '" + filter + "' -T fields -E occurrence=a";
    for (const std::string& field : fields) command += " -e " + field;
    std::vector<std::vector<std::string>> rows;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return rows;
    char buffer[4096];
    std::string text;
    while (size_t n = fread(buffer, 1, sizeof(buffer), pipe)) text.append(buffer, n);
    // The status of tshark is not looked at. A failed run gives no rows, and the callers check the
    // HTTP rows for being empty.
    pclose(pipe);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> row;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) row.push_back(cell);
        // getline gives no cell behind a final tab, so a row whose last field is empty comes out
        // one short. Filling it up lets the callers use each field's index without a check.
        row.resize(fields.size());
        rows.push_back(std::move(row));
    }
    return rows;
}

// An empty text gives no parts at all, two separators in a row give an empty part between them,
// and a separator at the end adds none.
std::vector<std::string> Split(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, by);) parts.push_back(part);
    return parts;
}

// Every request and final response tshark dissects is an http event, and
// every TCP conversation a flow event with tshark's frame and byte counts;
// quorhost has more only where tshark does not look (HTTP inside a CONNECT
// tunnel), and an interim 100 is part of its transaction, not one of its own.
TEST_F(QuorhostTest, HttpAndFlowEventsAgreeWithTshark) {
    ASSERT_EQ(std::system("tshark -v >/dev/null 2>&1"), 0) << "tshark is one of the Makefile's NATIVE_PACKAGES";
    // A multiset, because the same request or status may occur several times and each occurrence
    // has to be accounted for.
    struct Case {
        const char* capture;
        std::multiset<std::string> onlyQuorhost;  // requests, then statuses
    };
    const Case cases[] = {{"demo.pcap", {}}, {"wire.pcap", {"GET /a.html 127.0.0.1:8080", "200"}}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.capture);
        const std::string capture = Sample(k.capture).string();
        std::multiset<std::string> theirs;
        for (const auto& row :
             Tshark(capture, "http.request", {"http.request.method", "http.request.uri", "http.host"})) {
            // The three lists run in parallel, one entry for each request in the frame. at throws
            // when one of them is shorter, which is the case for a request without Host.
            const auto methods = Split(row[0], ','), uris = Split(row[1], ','), hosts = Split(row[2], ',');
            for (size_t i = 0; i < methods.size(); ++i)
                theirs.insert(methods[i] + " " + uris.at(i) + " " + hosts.at(i));
        }
        // Interim responses are left out, since quorhost counts them with their transaction. 101
        // is kept although it starts with 1: it is the final answer to an upgrade.
        for (const auto& row : Tshark(capture, "http.response", {"http.response.code"}))
            for (const std::string& code : Split(row[0], ','))
                if (code[0] != '1' || code == "101") theirs.insert(code);
        ASSERT_FALSE(theirs.empty());

        const RunResult run = Replay({capture, "--format", "json", "--http-events", "only"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::vector<json> lines = JsonLines(run.out);
        // With --http-events only, the http events replace the scan events, so a scan in the
        // output would be an error of the option.
        EXPECT_TRUE(OfType(lines, "scan").empty());
        std::multiset<std::string> ours;
        for (const json& event : OfType(lines, "http")) {
            const json& http = event.at("http");
            std::string host = http.value("hostname", "");
            if (http.contains("http_port")) host += ":" + http.at("http_port").dump();
            ours.insert(http.value("http_method", "") + " " + http.value("url", "") + " " + host);
            // A request without an answer has no status and adds one entry only.
            if (http.contains("status")) ours.insert(http.at("status").dump());
        }
        std::multiset<std::string> expected = theirs;
        expected.insert(k.onlyQuorhost.begin(), k.onlyQuorhost.end());
        EXPECT_EQ(ours, expected) << run.out;

        // Flows: frames and bytes of each direction, as tshark counts them by stream.
        std::map<std::string, std::array<uint64_t, 4>> frames;  // "client:port" -> to server, to client, bytes both
        std::map<std::string, std::string> clients;             // stream -> client endpoint
        for (const auto& row :
             Tshark(capture, "tcp",
                    {"tcp.stream", "ip.src", "tcp.srcport", "tcp.flags.syn", "tcp.flags.ack", "frame.len"})) {
            const std::string from = row[1] + ":" + row[2];
            // The client is the side that sends a SYN without an ACK; the answer to it carries
            // both. The first such frame decides, and a repeated one changes nothing.
            if (!clients.count(row[0]) && row[3] == "1" && row[4] == "0") clients[row[0]] = from;
            const bool toServer = clients.count(row[0]) && clients[row[0]] == from;
            // The four places are frames to the server, frames to the client, then bytes in the
            // same two directions. A new entry starts with zeros.
            auto& counts = frames[row[0]];
            ++counts[toServer ? 0 : 1];
            counts[toServer ? 2 : 3] += std::stoull(row[5]);
        }
        // Both sides are written as "client frames/frames bytes/bytes", to the server first. The
        // client's port is part of the text, which keeps different connections apart.
        std::set<std::string> tsharkFlows, ourFlows;
        for (const auto& [stream, c] : frames)
            tsharkFlows.insert(clients[stream] + " " + std::to_string(c[0]) + "/" + std::to_string(c[1]) + " " +
                               std::to_string(c[2]) + "/" + std::to_string(c[3]));
        for (const json& event : OfType(lines, "flow")) {
            const json& f = event.at("flow");
            ourFlows.insert(event.at("src_ip").get<std::string>() + ":" + event.at("src_port").dump() + " " +
                            f.at("pkts_toserver").dump() + "/" + f.at("pkts_toclient").dump() + " " +
                            f.at("bytes_toserver").dump() + "/" + f.at("bytes_toclient").dump());
        }
        EXPECT_EQ(ourFlows, tsharkFlows);
    }
}

// Every transaction tshark dissects in any bundled or derived capture, and in
// the framings tshark reads that the samples lack (PPPoE, IPv6 on NULL as
// each BSD numbers it, LOOP), is an http event, or a hole's anomaly names
// the message it took (a snap length of 70 leaves only "GET "). quorhost
// has more only where tshark does not dissect: HTTP inside a CONNECT
// tunnel, an HTTP/0.9 request, a response cut short by the capture's end.
// A compressed capture tshark cannot open is held against what it holds.
TEST_F(QuorhostTest, EveryTransactionTsharkDissectsIsAnEventOrNamed) {
    ASSERT_EQ(std::system("tshark -v >/dev/null 2>&1"), 0) << "tshark is one of the Makefile's NATIVE_PACKAGES";
    // What quorhost is expected to have beyond tshark, by file name. A capture that is not listed
    // must have nothing left over.
    const std::map<std::string, std::multiset<std::string>> onlyQuorhost{{"wire.pcap", {"GET /a.html", "200"}},
                                                                         {"anomalies.pcap", {"GET /a.html"}},
                                                                         {"mixed-links.pcapng", {"200"}},
                                                                         {"any.pcap", {"200"}}};
    std::vector<fs::path> captures{Sample("demo.pcap"), Sample("wire.pcap")};
    // Takes in whatever lies in the folder, so a derived capture added later is tested without a
    // change here.
    for (const auto& entry : fs::directory_iterator(Derived(""))) captures.push_back(entry.path());
    Conversation c;
    // Two transactions with different methods of ending: the 404 has an empty body, so a response
    // without one is covered in each framing.
    c.segments = {{true, "GET /one HTTP/1.1\r\nHost: example.test\r\n\r\n"},
                  {false, HttpResponse("200 OK", "1")},
                  {true, "GET /two HTTP/1.1\r\nHost: example.test\r\n\r\n"},
                  {false, HttpResponse("404 Not Found", "")}};
    Conversation v6 = c;
    v6.ipv6 = true;
    v6.client = "2001:db8::2";
    v6.server = "2001:db8::1";
    captures.push_back(Capture({c}, Framing::kPppoe));
    captures.push_back(Capture({v6}, Framing::kPppoeVlan));
    // Linux's AF_INET6 (10) on NULL is quorhost's reading only.
    for (const Framing framing : {Framing::kNullNetBsd, Framing::kNullFreeBsd, Framing::kNullDarwin, Framing::kLoop})
        captures.push_back(Capture({v6}, framing));

    for (const fs::path& capture : captures) {
        const std::string name = capture.filename().string();
        SCOPED_TRACE(name);
        // The reference is what tshark reads. For the .xz file it is the name without that ending,
        // the uncompressed capture beside it.
        fs::path reference = capture;
        if (capture.extension() == ".xz") reference.replace_extension();  // tshark 4.0 reads gzip and zstd only
        std::multiset<std::string> theirs;
        for (const auto& row : Tshark(reference.string(), "http.request or http.response",
                                      {"http.request.method", "http.request.uri", "http.response.code"})) {
            // There may be fewer targets than methods when a frame was cut. The missing one counts
            // as empty and gives "GET " with a space at its end, which is looked at again below.
            const auto methods = Split(row[0], ','), uris = Split(row[1], ',');
            for (size_t i = 0; i < methods.size(); ++i)
                theirs.insert(methods[i] + " " + (i < uris.size() ? uris[i] : ""));
            for (const std::string& code : Split(row[2], ','))
                if (code[0] != '1' || code == "101") theirs.insert(code);
        }
        EXPECT_FALSE(theirs.empty());

        // --follow-partial is needed for the captures without a handshake, which would otherwise
        // give no transactions, while tshark dissects them.
        const RunResult run =
            Replay({capture.string(), "--format", "json", "--http-events", "only", "--follow-partial"});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const std::vector<json> lines = JsonLines(run.out);
        std::multiset<std::string> ours;
        for (const json& event : OfType(lines, "http")) {
            const json& http = event.at("http");
            // A response whose request was not captured has no URL, so it adds its status alone.
            if (http.contains("url"))
                ours.insert(http.value("http_method", "") + " " + http.at("url").get<std::string>());
            if (http.contains("status")) ours.insert(http.at("status").dump());
        }
        // What a hole took, by the message it names.
        std::multiset<std::string> named;
        for (const json& event : OfType(lines, "anomaly")) {
            const json& anomaly = event.at("anomaly");
            // Only holes that name a message are of use here. value covers a field that is absent,
            // and is_null one that is there but empty.
            if (anomaly.at("type") != "hole" || anomaly.value("message", json()).is_null()) continue;
            const std::string message = anomaly.at("message").at("message");
            if (message == "a request") {
                named.insert("a request");
            } else if (message.rfind("the request ", 0) == 0) {
                // Removes the 12 characters of "the request ", which leaves the method and target
                // as in the list from tshark.
                named.insert(message.substr(12));
            } else {
                // Behind the 13 characters of "the response " stands either a status or something
                // else. "the response 200 to ..." gives 200; "the response to ..." gives "to ",
                // which is no number and so counts as a response of unknown status. The minimum
                // keeps substr within a shorter text.
                const std::string status = message.substr(std::min(message.size(), size_t{13}), 3);
                named.insert(status.size() == 3 && std::isdigit(static_cast<unsigned char>(status[0])) ? status
                                                                                                       : "a response");
            }
        }
        for (const std::string& transaction : theirs) {
            if (ours.count(transaction) != 0) {
                // Erases one entry by its iterator. Erasing by value would remove all equal ones,
                // and a transaction that occurs twice could then be found only once.
                ours.erase(ours.find(transaction));
            } else if (named.count(transaction) != 0) {
                named.erase(named.find(transaction));
            } else {
                // Cut to a method alone: the hole could name no target.
                const bool request = !std::isdigit(static_cast<unsigned char>(transaction[0]));
                const std::string any = request ? "a request" : "a response";
                // A hole without a target may stand for a request only when tshark saw no target
                // either, which the space at the end shows. Any other transaction that is missing
                // fails here.
                EXPECT_TRUE(named.count(any) != 0 && transaction.back() == ' ') << transaction << "\n" << run.out;
                if (named.count(any) != 0) named.erase(named.find(any));
            }
        }
        const auto extra = onlyQuorhost.find(name);
        // What tshark did not ask for is what remains, and it has to be exactly the list for this
        // capture.
        EXPECT_EQ(ours, extra != onlyQuorhost.end() ? extra->second : std::multiset<std::string>{}) << run.out;
    }
}

// The same anomalies sent by a real client to nginx (samples/record-anomalies.sh):
// each is named in its own connection and transaction, nothing is reported
// cut short, and each transaction is an http event with nginx's answer,
// the HTTP/0.9 request too, which has no head to answer with.
TEST_F(QuorhostTest, AnomaliesOfRealTrafficAreNamedWhereTheyAre) {
    const RunResult run = Replay({Derived("anomalies.pcap").string(), "--format", "json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<json> lines = JsonLines(run.out);
    std::vector<std::string> anomalies;
    for (const json& event : OfType(lines, "anomaly"))
        anomalies.push_back(event.at("conn").dump() + " " + event.at("anomaly").at("event").get<std::string>() +
                            " tx " + event.at("tx_id").dump());
    // Each connection has one anomaly. In connection 5 it is in transaction 1, so the first
    // request on that connection was read without one.
    EXPECT_EQ(anomalies,
              (std::vector<std::string>{"1 AMBIGUOUS_FRAMING tx 0", "2 LINE_WITHOUT_COLON tx 0", "3 HTTP_0_9 tx 0",
                                        "4 AMBIGUOUS_FRAMING tx 0", "5 LINE_WITHOUT_COLON tx 1"}));
    std::vector<std::string> transactions;
    for (const json& event : OfType(lines, "http"))
        transactions.push_back(event.at("conn").dump() + " " + event.at("http").value("http_method", "") + " " +
                               (event.at("http").contains("status") ? event.at("http").at("status").dump() : "-"));
    // Connection 3 is the HTTP/0.9 request. Its answer has no status line, so the event carries no
    // status, written here as "-".
    EXPECT_EQ(transactions,
              (std::vector<std::string>{"1 POST 400", "2 GET 400", "3 GET -", "4 GET 501", "5 GET 200", "5 GET 400"}));
    // A scan names its transaction as the http event does.
    std::vector<std::string> scanned;
    for (const json& event : OfType(lines, "scan"))
        if (event.at("scan").at("point") == "response-head")
            scanned.push_back(event.at("conn").dump() + " tx " + event.at("tx_id").dump());
    // Connection 3 is missing because there is no response head to scan, while connection 5 has
    // one for each of its two transactions.
    EXPECT_EQ(scanned, (std::vector<std::string>{"1 tx 0", "2 tx 0", "4 tx 0", "5 tx 0", "5 tx 1"}));
    EXPECT_EQ(lines.back().at("summary").at("quality").at("unfinished_messages"), 0);
    // The name of the result carries its cause, so the two connections with ambiguous framing, 1
    // and 4, are counted together under it.
    EXPECT_EQ(lines.back().at("summary").at("result_names").value("20 invalid: ambiguous framing", 0), 2);
}

// ---- Host behaviour on made-up traffic ---------------------------------------------

// The http event carries what EVE users select on, as a server reads it:
// the host of an absolute-form target before Host, the target as sent, the
// response's type and Location; what it cannot show whole it says is cut.
TEST_F(QuorhostTest, HttpEventsShowTheTransactionAsServersReadIt) {
    // A DOS header as a linker writes it, then zeros: enough for libmagic.
    std::string exe("MZ\x90\x00\x03\x00\x00\x00\x04\x00\x00\x00\xff\xff\x00\x00\xb8", 17);
    // Zeros up to byte 24, one set byte there, and zeros again up to 3000, which makes the file
    // longer than the 1024 bytes that the limit keeps.
    exe.resize(24, '\0');
    exe += '\x40';
    exe.resize(3000, '\0');
    // Longer than the 256 bytes that the module's record has for this field, so the event shows
    // which of the two sources was used.
    const std::string longAgent(400, 'a');
    Conversation proxied;
    proxied.clientPort = 40001;
    // One connection with three transactions: an absolute target whose host contradicts the Host
    // line, a redirect with an IPv6 host, and a request that the capture ends without answering.
    proxied.segments = {
        {true, "GET http://Origin.Example:8081/dl/tool.exe?x=1 HTTP/1.1\r\nHost: other.test\r\nUser-Agent: " +
                   longAgent + "\r\nReferer: http://ref.test/\r\n\r\n"},
        {false, "HTTP/1.1 200 OK\r\nContent-Type: application/x-msdownload\r\nContent-Length: " +
                    std::to_string(exe.size()) + "\r\n\r\n" + exe},
        {true, "GET /moved HTTP/1.0\r\nHost: [::1]:8443\r\n\r\n"},
        {false, "HTTP/1.1 301 Moved\r\nLocation: /new\r\nContent-Length: 0\r\n\r\n"},
        {true, "GET /unanswered HTTP/1.1\r\nHost: plain.test\r\n\r\n"}};
    const fs::path capture = Capture({proxied});
    const RunResult run =
        Replay({capture.string(), "--format", "json", "--hashes", "--headers", "--max-response-body", "1"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::vector<json> lines = JsonLines(run.out);
    const std::vector<json> http = OfType(lines, "http");
    ASSERT_EQ(http.size(), 3U) << run.out;

    const json& download = http[0].at("http");
    EXPECT_EQ(http[0].at("tx_id"), 0);
    // The host comes from the target and is turned to lower case, while the URL is kept as sent,
    // capitals included.
    EXPECT_EQ(download.at("hostname"), "origin.example");
    EXPECT_EQ(download.at("http_port"), 8081);
    EXPECT_EQ(download.at("url"), "http://Origin.Example:8081/dl/tool.exe?x=1");
    EXPECT_EQ(download.at("http_user_agent"), longAgent) << "the header line, not the record's 256 bytes";
    EXPECT_EQ(download.at("http_refer"), "http://ref.test/");
    EXPECT_EQ(download.at("http_content_type"), "application/x-msdownload");
    EXPECT_EQ(download.at("status"), 200);
    EXPECT_EQ(download.at("length"), 1024) << "what the module kept under --max-response-body 1";
    // The contradicting Host line is still shown among the headers, so the event hides nothing of
    // what was sent.
    EXPECT_EQ(download.at("request_headers").at(0), json({{"name", "Host"}, {"value", "other.test"}}));
    // The body was cut at the limit, yet this event is not marked: the mark here is for its own
    // fields, and the cut body is told by the fileinfo event.
    EXPECT_FALSE(download.contains("truncated")) << download.dump();

    const json& moved = http[1].at("http");
    EXPECT_EQ(http[1].at("tx_id"), 1);
    // The brackets belong to the notation and are taken off, so the colons of the address are not
    // mistaken for the one before the port.
    EXPECT_EQ(moved.at("hostname"), "::1");
    EXPECT_EQ(moved.at("http_port"), 8443);
    EXPECT_EQ(moved.at("protocol"), "HTTP/1.0");
    EXPECT_EQ(moved.at("redirect"), "/new");
    EXPECT_EQ(moved.at("length"), 0);

    // The connection ended before the last response.
    const json& unanswered = http[2].at("http");
    EXPECT_EQ(unanswered.at("hostname"), "plain.test");
    // Without a port in Host the field is absent; quorhost does not fill in the usual one.
    EXPECT_FALSE(unanswered.contains("http_port"));
    EXPECT_EQ(unanswered.at("response"), "not seen");

    const fs::path events = dir_ / "events.json";
    WriteFile(events, run.out);
    const RunResult valid = Run({"/usr/bin/python3", QUORHOST_VALIDATOR, QUORHOST_SCHEMA, events.string()});
    EXPECT_EQ(valid.exitCode, 0) << valid.out << valid.err;

    const std::vector<json> files = OfType(lines, "fileinfo");
    // Only the download is a file: the redirect has an empty body, and the last request has no
    // response.
    ASSERT_EQ(files.size(), 1U) << run.out;
    const json& file = files[0].at("fileinfo");
    // The path of the target, without scheme, host and query.
    EXPECT_EQ(file.at("filename"), "/dl/tool.exe");
    EXPECT_EQ(file.at("size"), 1024);
    EXPECT_EQ(file.at("truncated"), true);
    EXPECT_EQ(file.at("state"), "TRUNCATED");
    EXPECT_NE(file.at("magic").get<std::string>().find("MS-DOS"), std::string::npos) << file.dump();
    // The digest is of the 1024 bytes that were kept and not of the 3000 sent, in line with the
    // size and the mark above.
    EXPECT_EQ(file.at("sha1"), Sha1Hex(exe.substr(0, 1024)));
    EXPECT_EQ(file.at("sha256").get<std::string>().size(), 64U);

    // A head whose lines the module kept in part, and a user agent left only in the record's field.
    const RunResult cut = Replay({capture.string(), "--format", "json", "--max-header-lines", "1"});
    ASSERT_EQ(cut.exitCode, 0) << cut.err;
    const json first = OfType(JsonLines(cut.out), "http").at(0).at("http");
    // With one header line kept, the agent's own line is gone, and the 256 bytes in the record are
    // what is left of it.
    EXPECT_EQ(first.at("http_user_agent"), longAgent.substr(0, 256));
    // The list names each part that is not whole: the shortened agent, and the headers of both
    // directions, of which the module kept one line.
    EXPECT_EQ(first.at("truncated"), json({"http_user_agent", "request_headers", "response_headers"})) << first.dump();
    EXPECT_FALSE(first.contains("request_headers")) << "only with --headers";
    WriteFile(events, cut.out);
    const RunResult cutValid = Run({"/usr/bin/python3", QUORHOST_VALIDATOR, QUORHOST_SCHEMA, events.string()});
    EXPECT_EQ(cutValid.exitCode, 0) << cutValid.out << cutValid.err;

    // Off, the JSON lines are the scan events alone; only, they stand in for them.
    const RunResult off = Replay({capture.string(), "--format", "json", "--http-events", "off"});
    EXPECT_TRUE(OfType(JsonLines(off.out), "http").empty());
    EXPECT_TRUE(OfType(JsonLines(off.out), "flow").empty());
    EXPECT_FALSE(OfType(JsonLines(off.out), "scan").empty());
    const RunResult only = Replay({capture.string(), "--format", "json", "--http-events", "only"});
    EXPECT_TRUE(OfType(JsonLines(only.out), "scan").empty());
    EXPECT_EQ(OfType(JsonLines(only.out), "http").size(), 3U);

    // A body scanned as it arrives is one transaction all the same, of the whole body.
    Conversation streamed;
    const std::string body(6000, 's');
    // The body comes in three segments of 2000 bytes, the first together with the head, and a
    // second transaction follows to show where the first one ends.
    streamed.segments = {{true, "GET /s HTTP/1.1\r\nHost: h\r\n\r\n"},
                         {false, "HTTP/1.1 200 OK\r\nContent-Length: 6000\r\n\r\n" + body.substr(0, 2000)},
                         {false, body.substr(2000, 2000)},
                         {false, body.substr(4000)},
                         {true, "GET /t HTTP/1.1\r\nHost: h\r\n\r\n"},
                         {false, HttpResponse("200 OK", "t")}};
    const RunResult partial =
        Replay({Capture({streamed}).string(), "--format", "json", "--partial-response-scan", "1"});
    ASSERT_EQ(partial.exitCode, 0) << partial.err;
    const std::vector<json> partialLines = JsonLines(partial.out);
    EXPECT_GT(OfType(partialLines, "scan").size(), 5U) << "the body is scanned more than once";
    std::vector<std::string> transactions;
    for (const json& event : OfType(partialLines, "http"))
        transactions.push_back(event.at("http").at("url").get<std::string>() + " " +
                               event.at("http").at("length").dump());
    // The first length is that of the whole body, 6000, and not that of its last piece.
    EXPECT_EQ(transactions, (std::vector<std::string>{"/s 6000", "/t 1"}));
    EXPECT_EQ(OfType(partialLines, "fileinfo").size(), 2U);
}

TEST_F(QuorhostTest, ReorderedSegmentsAreReassembledBeforeTheModuleSeesThem) {
    const std::string body = "MZ" + std::string(3000, 'x') + "end";
    const std::string response = HttpResponse("200 OK", body);
    Conversation c;
    // The response is cut at bytes 100 and 1100. The module must see the pieces in this order
    // although they are captured in another.
    c.segments = {{true, "GET /tool.exe HTTP/1.1\r\nHost: example.test\r\n\r\n"},
                  {false, response.substr(0, 100)},
                  {false, response.substr(100, 1000)},
                  {false, response.substr(1100)}};
    // Segments 2 and 3, the middle and the end of the response, change places in the capture.
    c.swapped = {{2, 3}};
    const fs::path capture = Capture({c});
    // The first rule asks for the digest when the response's head is scanned, the second compares
    // it when the body is. The digest is worked out from the body in its proper order, so the
    // block happens only if the segments were put right first.
    const fs::path policy = Policy(R"({"rules": [
        {"name": "digest", "point": "response-head", "digest": true},
        {"name": "known bad", "point": "response-body", "sha1": ")" +
                                   Sha1Hex(body) + R"(", "verdict": "block"}]})");

    const RunResult run = Replay({capture.string(), "--policy", policy.string(), "--format", "json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto scans = Scans(JsonLines(run.out));
    // The head of the request, the head of the response and its body. A body seen in pieces or out
    // of order would give other scans, and the indexes below depend on these three.
    ASSERT_EQ(scans.size(), 3U) << run.out;
    EXPECT_EQ(scans[2].at("point"), "response-body");
    EXPECT_EQ(scans[2].at("body"), body.size());
    EXPECT_EQ(scans[2].at("rule"), "known bad");
    EXPECT_EQ(scans[2].at("result"), 17);
    EXPECT_EQ(scans[2].at("http").at("sha1"), Sha1Hex(body));
    EXPECT_EQ(scans[2].at("digest"), Sha1Hex(body));
    EXPECT_EQ(scans[2].at("digest_matches_body"), true);
    // The block at the body ends the inspection of this connection.
    EXPECT_EQ(OfType(JsonLines(run.out), "stop").size(), 1U);
}

TEST_F(QuorhostTest, RewrittenRequestHeadIsWrittenAndTheConnectionGoesOn) {
    Conversation c;
    c.segments = {{true, "GET /private HTTP/1.1\r\nHost: example.test\r\nCookie: secret=1\r\nAccept: */*\r\n\r\n"},
                  {false, HttpResponse("200 OK", "fine")}};
    // The header to remove is written in small letters and the one in the request with a capital,
    // so the names must be compared without regard to case.
    const fs::path policy = Policy(R"({"rules": [{"point": "request-head", "verdict": "rewrite-head",
        "rewrite": {"line": "GET /public HTTP/1.1", "remove_headers": ["cookie"], "add_headers": ["X-Rewritten: 1"]}}]})");

    const RunResult run = Replay({Capture({c}).string(), "--policy", policy.string(), "--format", "json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto lines = JsonLines(run.out);
    const auto outputs = OfType(lines, "output");
    ASSERT_EQ(outputs.size(), 1U) << run.out;
    const json& output = outputs[0].at("output");
    EXPECT_EQ(output.at("dir"), 1);
    EXPECT_EQ(output.at("kind"), 0);
    EXPECT_EQ(output.at("first_line"), "GET /public HTTP/1.1");
    // The size is worked out from the text that should result: the new first line, no Cookie, the
    // other headers in their old order, and the added one last.
    EXPECT_EQ(output.at("bytes"), std::string("GET /public HTTP/1.1\r\nHost: example.test\r\nAccept: */*\r\n"
                                              "X-Rewritten: 1\r\n\r\n")
                                      .size());
    EXPECT_EQ(output.at("as_replaced"), true);
    // A rewritten head is not the end of the connection: the response is scanned too.
    const auto scans = Scans(lines);
    ASSERT_EQ(scans.size(), 3U) << run.out;
    // 18 is the result for a message that was handled by writing another in its place, as it is
    // for the replaced banner in the wire capture.
    EXPECT_EQ(scans[0].at("result"), 18);
    EXPECT_EQ(scans[1].at("point"), "response-head");
    EXPECT_TRUE(OfType(lines, "stop").empty());
}

TEST_F(QuorhostTest, ResponseScansMatchOnTheMethodAndHostOfTheirRequest) {
    // A response record names neither: the host pairs each response with its request.
    Conversation c;
    // Both exchanges run over one connection to the same host and differ in method, so the rule
    // may match the second response and not the first.
    c.segments = {{true, "GET /a HTTP/1.1\r\nHost: two.test\r\n\r\n"},
                  {false, HttpResponse("200 OK", "a")},
                  {true, "POST /b HTTP/1.1\r\nHost: two.test\r\nContent-Length: 3\r\n\r\nabc"},
                  {false, HttpResponse("201 Created", "b")}};
    // The rule writes the method in small letters and the host in capitals, and has to match POST
    // and two.test all the same.
    const fs::path policy = Policy(R"({"rules": [{"name": "posted", "point": "response-head", "method": "post",
        "host": "TWO.test", "verdict": "reset-and-replace",
        "replace": {"status": "HTTP/1.1 503 Service Unavailable", "body": "later"}}]})");

    const RunResult run = Replay({Capture({c}).string(), "--policy", policy.string(), "--format", "json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto lines = JsonLines(run.out);
    std::vector<std::string> seen;
    for (const auto& scan : Scans(lines))
        seen.push_back(scan.at("point").get<std::string>() + " " +
                       scan.at("http").at("http_method").get<std::string>() + " " +
                       scan.at("verdict_name").get<std::string>());
    // The list ends with the head of the second response: its body is not scanned, because the
    // connection was reset and the response replaced at the head.
    const std::vector<std::string> expected{"request-head GET pass",  "response-head GET pass",
                                            "response-body GET pass", "request-head POST pass",
                                            "request-body POST pass", "response-head POST reset-and-replace"};
    EXPECT_EQ(seen, expected) << run.out;
    const auto outputs = OfType(lines, "output");
    ASSERT_EQ(outputs.size(), 1U);
    const json& output = outputs[0].at("output");
    EXPECT_EQ(output.at("first_line"), "HTTP/1.1 503 Service Unavailable");
    // The policy gives a status line and a body of 5 bytes. The Content-Length between them is
    // added when the message is made.
    EXPECT_EQ(output.at("bytes"),
              std::string("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 5\r\n\r\nlater").size());
    EXPECT_EQ(output.at("as_replaced"), true);
}

TEST_F(QuorhostTest, Ipv6ConnectionIsInspected) {
    Conversation c;
    c.ipv6 = true;
    c.client = "::1";
    c.server = "::1";
    // Host carries the address in brackets, as a URL does, so the URL that is built from it
    // contains colons before the path.
    c.segments = {{true, "GET /six HTTP/1.1\r\nHost: [::1]\r\n\r\n"}, {false, HttpResponse("200 OK", "6")}};
    const RunResult run = Replay({Capture({c}).string(), "--format", "json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto lines = JsonLines(run.out);
    const auto connections = OfType(lines, "connection");
    ASSERT_EQ(connections.size(), 1U);
    EXPECT_EQ(connections[0].at("dest_ip"), "::1");
    EXPECT_EQ(connections[0].at("dest_port"), 80);
    EXPECT_EQ(connections[0].at("connection").at("protocol"), "HTTP");
    const auto scans = Scans(lines);
    ASSERT_EQ(scans.size(), 3U) << run.out;
    EXPECT_NE(scans[0].at("http").at("url").get<std::string>().find("/six"), std::string::npos);
    // The body of the response passes, so the connection was followed to its end over IPv6.
    EXPECT_EQ(scans[2].at("result"), 16);
}

// A body over the configured limit is scanned cut at it, and the module
// names the cut as an anomaly instead of stopping.
TEST_F(QuorhostTest, ConfigurationLimitsReachTheModule) {
    Conversation c;
    c.segments = {{true, "GET /big HTTP/1.1\r\nHost: example.test\r\n\r\n"},
                  {false, HttpResponse("200 OK", std::string(4096, 'b'))}};
    const fs::path capture = Capture({c});
    struct Case {
        std::vector<std::string> limit;
        uint64_t bodyScanned;
        json anomalies;
    };
    // The limit counts in KiB and the body has 4096 bytes. A limit of 1 cuts it to 1024 and is
    // named as an anomaly; a limit of 4 is just met and cuts nothing.
    const Case cases[] = {{{}, 4096, json::object()},
                          {{"--max-response-body", "1"}, 1024, {{"body over limit", 1}}},
                          {{"--max-response-body", "4"}, 4096, json::object()}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.limit.empty() ? "defaults" : k.limit[1]);
        std::vector<std::string> args{capture.string(), "--format", "json"};
        args.insert(args.end(), k.limit.begin(), k.limit.end());
        const RunResult run = Replay(args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const auto lines = JsonLines(run.out);
        const auto scans = Scans(lines);
        ASSERT_EQ(scans.size(), 3U) << run.out;
        EXPECT_EQ(scans[2].at("point"), "response-body");
        EXPECT_EQ(scans[2].at("body"), k.bodyScanned);
        // The cut does not change the verdict: the call still passes, and the connection is not
        // stopped.
        EXPECT_EQ(scans[2].at("call_result"), 16);
        EXPECT_TRUE(OfType(lines, "stop").empty()) << run.out;
        EXPECT_EQ(lines.back().at("summary").at("module_anomalies"), k.anomalies);
    }
}

TEST_F(QuorhostTest, TraceMessagesAreFormattedInCallOrder) {
    const RunResult run = Replay({Sample("demo.pcap").string(), "--policy", Sample("demo-policy.json").string(),
                                  "--format", "json", "--trace", "4:0x38"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // A module built without tracing says so in a warning. The test is then skipped, since its
    // replay rightly holds no trace events.
    if (run.err.find("not available in this build") != std::string::npos) GTEST_SKIP() << run.err;
    const auto lines = JsonLines(run.out);
    const auto traces = OfType(lines, "trace");
    ASSERT_FALSE(traces.empty()) << run.out;
    // The summary counts the messages shown, so it must agree with the number of trace lines.
    EXPECT_EQ(lines.back().at("summary").at("trace_messages"), traces.size());
    for (const auto& trace : traces) {
        const std::string text = trace.at("trace").at("text");
        // Every message is found in the table and every conversion has its argument.
        EXPECT_EQ(text.find("<?>"), std::string::npos) << text;
        EXPECT_EQ(text.find("message "), std::string::npos) << text;
        EXPECT_EQ(text.rfind("L", 0), 0U) << text;
    }
    // A scan's own line sits among the messages of the QuorScanData call that made it.
    bool scanAmidTraces = false;
    // Starts at 1 and ends one before the last, so that each line looked at has a neighbour on
    // both sides. A single scan with a trace line before and after it is enough.
    for (size_t i = 1; i + 1 < lines.size(); ++i)
        scanAmidTraces =
            scanAmidTraces || (lines[i].at("event_type") == "scan" && lines[i - 1].at("event_type") == "trace" &&
                               lines[i + 1].at("event_type") == "trace");
    EXPECT_TRUE(scanAmidTraces);
    // Without --trace the same replay carries no trace line.
    const RunResult quiet =
        Replay({Sample("demo.pcap").string(), "--policy", Sample("demo-policy.json").string(), "--format", "json"});
    EXPECT_TRUE(OfType(JsonLines(quiet.out), "trace").empty());
    // The host reads the HTTP component's warnings for itself; --trace shows
    // only what it asked for: here the framework's messages (0x10).
    const RunResult framework = Replay({Sample("wire.pcap").string(), "--format", "json", "--trace", "4:0x10"});
    ASSERT_EQ(framework.exitCode, 0) << framework.err;
    const auto frameworkTraces = OfType(JsonLines(framework.out), "trace");
    // Without this check the loop would pass on a replay that showed no messages at all.
    EXPECT_FALSE(frameworkTraces.empty());
    for (const auto& trace : frameworkTraces) {
        const std::string text = trace.at("trace").at("text");
        // Skips the three characters at the start, which begin with the L checked above, and takes
        // the name up to the first colon.
        const std::string module = text.substr(3, text.find(':') - 3);
        EXPECT_TRUE(module == "base" || module == "scan-data") << text;
    }
}

}  // namespace
}  // namespace quorhost_test
