// SPDX-License-Identifier: MIT
// Every message on the wire is inspected, each response with the request it
// answers, whatever the messages share a chunk with and wherever TCP cut them:
// packed and pipelined messages, empty lines, interim responses, tunnels.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/ExportHarness.h"

namespace quortest {
namespace {

// A scan as one line: the point, the direction, the URL, the first item (the
// request or status line) and the body when there is one.
std::string Describe(const RecordSnapshot& r) {
    std::string text = ScanPointName(r.scanPoint) + " " + std::to_string(r.direction) + " " + r.url;
    if (!r.items.empty()) text += " | " + r.items.front().bytes;
    // The emptiness test has to come first, because back() on an empty vector is undefined. A body
    // is recognised only as the last item.
    if (!r.items.empty() && r.items.back().kind == SCAN_ITEM_BODY) {
        const std::string& body = r.items.back().bytes;
        // A body of up to 40 bytes is printed as it is; a longer one stands as its size, so 1000
        // bytes read "1000 bytes".
        text += " | body " + (body.size() <= 40 ? body : std::to_string(body.size()) + " bytes");
    }
    return text;
}

const std::string kGetA = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
// This request has a User-Agent and kGetA and kGetC have none, so a value that leaks between
// requests under some cuts changes the agent field in RecordsDoNotDependOnTheCuts.
const std::string kGetAds = "GET /ads/b HTTP/1.1\r\nHost: h\r\nUser-Agent: second\r\n\r\n";
const std::string kGetC = "GET /c HTTP/1.1\r\nHost: h\r\n\r\n";
const std::string kOk1 = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1";
// Differs from kOk1 in the body byte alone, so the body text tells which of two otherwise equal
// responses was scanned under a URL.
const std::string kOk2 = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n2";

// One connection played through a new session: the chunks go in as listed, and both the results
// and the scans must match in number and order.
struct Shape {
    const char* name;
    std::vector<Chunk> chunks;
    // A chunk has a single result however many messages it holds: three packed requests with the
    // second blocked give one QUOR_BLOCKED.
    std::vector<int32_t> results;  // one per chunk
    std::vector<std::string> scans;
    // Keys count from 0 over the whole connection, both directions together, so {{1,
    // VERDICT_BLOCK}} blocks the second scan. The default initializer lets a row leave the map
    // out.
    std::map<size_t, int32_t> verdicts = {};  // by scan number; the others pass
};

class WireShapesTest : public ModuleFixture {};

TEST_F(WireShapesTest, EveryMessageIsScannedWithItsOwnRequest) {
    // The rows fix how messages in a chunk affect each other. After a block or a replacement the
    // rest of the chunk is not scanned, while after a failure it is, and a later pass does not
    // hide the failure. Empty lines alone cause no scan. The answer to HEAD announces 100 bytes
    // but has none; taking them as a body would swallow the 39 bytes of kOk2 behind it. Once a
    // CONNECT or a requested upgrade has succeeded, bytes that look like GET /ads/b must not be
    // scanned.
    const Shape shapes[] = {
        {"packed requests",
         {{1, kGetA + kGetAds + kGetC}},
         {QUOR_PASS},
         {"request-head 1 http://h/a | GET /a HTTP/1.1", "request-head 1 http://h/ads/b | GET /ads/b HTTP/1.1",
          "request-head 1 http://h/c | GET /c HTTP/1.1"}},
        {"packed requests, the second blocked",
         {{1, kGetA + kGetAds + kGetC}},
         {QUOR_BLOCKED},
         {"request-head 1 http://h/a | GET /a HTTP/1.1", "request-head 1 http://h/ads/b | GET /ads/b HTTP/1.1"},
         {{1, VERDICT_BLOCK}}},
        {"packed requests, the second replaced",
         {{1, kGetA + kGetAds + kGetC}},
         {QUOR_HANDLED},
         {"request-head 1 http://h/a | GET /a HTTP/1.1", "request-head 1 http://h/ads/b | GET /ads/b HTTP/1.1"},
         {{1, VERDICT_REPLACE_MESSAGE}}},
        {"a POST with its body and a GET in one chunk",
         {{1, kPostHead + kPostBody + kGetC}},
         {QUOR_PASS},
         {"request-head 1 http://example.com/upload | POST /upload HTTP/1.1",
          "request-body 1 http://example.com/upload | POST /upload HTTP/1.1 | body hello",
          "request-head 1 http://h/c | GET /c HTTP/1.1"}},
        {"pipelined pairs in separate chunks",
         {{1, kGetA}, {1, kGetC}, {2, kOk1}, {2, kOk2}},
         {QUOR_PASS, QUOR_PASS, QUOR_PASS, QUOR_PASS},
         {"request-head 1 http://h/a | GET /a HTTP/1.1", "request-head 1 http://h/c | GET /c HTTP/1.1",
          "response-head 2 http://h/a | HTTP/1.1 200 OK", "response-body 2 http://h/a | HTTP/1.1 200 OK | body 1",
          "response-head 2 http://h/c | HTTP/1.1 200 OK", "response-body 2 http://h/c | HTTP/1.1 200 OK | body 2"}},
        {"pipelined pairs, each direction in one chunk",
         {{1, kGetA + kGetC}, {2, kOk1 + kOk2}},
         {QUOR_PASS, QUOR_PASS},
         {"request-head 1 http://h/a | GET /a HTTP/1.1", "request-head 1 http://h/c | GET /c HTTP/1.1",
          "response-head 2 http://h/a | HTTP/1.1 200 OK", "response-body 2 http://h/a | HTTP/1.1 200 OK | body 1",
          "response-head 2 http://h/c | HTTP/1.1 200 OK", "response-body 2 http://h/c | HTTP/1.1 200 OK | body 2"}},
        {"HEAD then GET pipelined: the HEAD's answer has no body",
         {{1, "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n" + kGetC},
          {2, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + kOk2}},
         {QUOR_PASS, QUOR_PASS},
         {"request-head 1 http://h/h | HEAD /h HTTP/1.1", "request-head 1 http://h/c | GET /c HTTP/1.1",
          "response-head 2 http://h/h | HTTP/1.1 200 OK", "response-head 2 http://h/c | HTTP/1.1 200 OK",
          "response-body 2 http://h/c | HTTP/1.1 200 OK | body 2"}},
        {"a 304 fails and the response behind it is still scanned",
         {{1, kGetA + kGetC}, {2, "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n" + kOk2}},
         {QUOR_PASS, QUOR_FAILED},
         {"request-head 1 http://h/a | GET /a HTTP/1.1", "request-head 1 http://h/c | GET /c HTTP/1.1",
          "response-head 2 http://h/a | HTTP/1.1 304 Not Modified", "response-head 2 http://h/c | HTTP/1.1 200 OK",
          "response-body 2 http://h/c | HTTP/1.1 200 OK | body 2"}},
        {"empty lines alone and in front",
         {{1, "\r\n"}, {1, "\r\n\r\n" + kGetA + "\r\n"}, {2, "\r\n"}, {2, kOk1}},
         {QUOR_NO_VERDICT_CALL, QUOR_PASS, QUOR_NO_VERDICT_CALL, QUOR_PASS},
         {"request-head 1 http://h/a | GET /a HTTP/1.1", "response-head 2 http://h/a | HTTP/1.1 200 OK",
          "response-body 2 http://h/a | HTTP/1.1 200 OK | body 1"}},
        {"100 Continue, then the request body, then the final response",
         {{1, "PUT /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"},
          {2, "HTTP/1.1 100 Continue\r\n\r\n"},
          {1, "data"},
          {2, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"}},
         {QUOR_PENDING, QUOR_PENDING, QUOR_PASS, QUOR_PASS},
         {"request-head 1 http://h/up | PUT /up HTTP/1.1", "request-body 1 http://h/up | PUT /up HTTP/1.1 | body data",
          "response-head 2 http://h/up | HTTP/1.1 201 Created"}},
        {"a CONNECT tunnel",
         {{1, "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n"},
          {2, "HTTP/1.1 200 Connection established\r\n\r\n"},
          {1, "\x16\x03\x01 GET /ads/b HTTP/1.1\r\n\r\n"},
          {2, "\x16\x03\x03"}},
         {QUOR_PASS, QUOR_PASS, QUOR_STOP_INSPECTION, QUOR_STOP_INSPECTION},
         {"request-head 1 http://h:443 | CONNECT h:443 HTTP/1.1",
          "response-head 2 http://h:443 | HTTP/1.1 200 Connection established"}},
        {"an upgrade the request asked for",
         {{1, "GET /chat HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
          {2, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x02hi"},
          {1, "\x81\x82....GET /ads/b HTTP/1.1\r\n\r\n"}},
         {QUOR_PASS, QUOR_PASS, QUOR_STOP_INSPECTION},
         {"request-head 1 http://h/chat | GET /chat HTTP/1.1",
          "response-head 2 http://h/chat | HTTP/1.1 101 Switching Protocols"}},
        {"a 101 that no request asked for switches nothing",
         {{1, kGetA}, {2, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"}, {1, kGetAds}, {2, kOk2}},
         {QUOR_PASS, QUOR_PASS, QUOR_PASS, QUOR_PASS},
         {"request-head 1 http://h/a | GET /a HTTP/1.1",
          "response-head 2 http://h/a | HTTP/1.1 101 Switching Protocols",
          "request-head 1 http://h/ads/b | GET /ads/b HTTP/1.1", "response-head 2 http://h/ads/b | HTTP/1.1 200 OK",
          "response-body 2 http://h/ads/b | HTTP/1.1 200 OK | body 2"}},
        {"a 2xx to anything but CONNECT switches nothing",
         {{1, kGetA + kGetC}, {2, "HTTP/1.1 200 Connection established\r\nContent-Length: 0\r\n\r\n" + kOk2}},
         {QUOR_PASS, QUOR_PASS},
         {"request-head 1 http://h/a | GET /a HTTP/1.1", "request-head 1 http://h/c | GET /c HTTP/1.1",
          "response-head 2 http://h/a | HTTP/1.1 200 Connection established",
          "response-head 2 http://h/c | HTTP/1.1 200 OK", "response-body 2 http://h/c | HTTP/1.1 200 OK | body 2"}},
        {"a chunked body whose last CRLF arrives alone",
         {{1, kGetA}, {2, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n"}, {2, "\r\n"}},
         {QUOR_PASS, QUOR_PENDING, QUOR_PASS},
         {"request-head 1 http://h/a | GET /a HTTP/1.1", "response-head 2 http://h/a | HTTP/1.1 200 OK",
          "response-body 2 http://h/a | HTTP/1.1 200 OK | body hello"}},
        {"a failed head scan is the call's result",
         {{1, kGetA + kGetC}},
         {QUOR_FAILED},
         {"request-head 1 http://h/a | GET /a HTTP/1.1", "request-head 1 http://h/c | GET /c HTTP/1.1"},
         {{0, 7}}},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        // The host serves all rows, so without this the list of scans would begin with those of
        // the rows before.
        host_.ClearCalls();
        size_t scan = 0;
        // The hook refers to this row's shape and counter, so it is set anew for each row. The
        // counter advances on passing scans too, which keeps it equal to the index in the expected
        // scans.
        host_.SetScanHook([&](ScanRequest*) {
            const auto found = shape.verdicts.find(scan++);
            return found != shape.verdicts.end() ? found->second : VERDICT_PASS;
        });
        // Some rows leave requests unanswered or end in a tunnel; a new session keeps that state
        // away from the next row. A failed open ends the whole test, not just the row.
        ModuleSession session = Open();
        ASSERT_TRUE(session.ok());
        std::vector<int32_t> results;
        for (const Chunk& chunk : shape.chunks) results.push_back(session.Send(chunk.direction, chunk.bytes));
        // A mismatch here does not stop the row, so the scans below are still compared and show
        // which message went wrong.
        EXPECT_EQ(results, shape.results);
        std::vector<std::string> scans;
        // A call without a record keeps its place as "none", so it breaks the comparison instead
        // of vanishing from it.
        for (const ScanCall& call : host_.ScanCalls()) scans.push_back(call.record ? Describe(*call.record) : "none");
        EXPECT_EQ(scans, shape.scans);
    }
}

TEST_F(WireShapesTest, PipelinedDownloadsAreEachDigested) {
    host_.SetScanHook(DigestOfResponses());
    ModuleSession session = Open();
    ASSERT_TRUE(session.ok());
    const std::string exe = ExecutableBody();
    const std::string framed = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(exe.size()) + "\r\n\r\n" + exe;
    EXPECT_EQ(session.Request("GET /one.exe HTTP/1.1\r\nHost: h\r\n\r\nGET /two.exe HTTP/1.1\r\nHost: h\r\n\r\n"),
              QUOR_PASS);
    EXPECT_EQ(session.Response(framed + framed), QUOR_PASS);
    std::vector<std::string> bodies;
    for (const ScanCall& call : host_.ScanCalls()) {
        if (!call.record || call.record->scanPoint != SCAN_RESPONSE_BODY) continue;
        bodies.push_back(call.record->url);
        EXPECT_EQ(call.record->bodyDigest, kExecutableDigest) << call.record->url;
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"http://h/one.exe", "http://h/two.exe"}));
}

// What the host sees does not depend on where TCP cut the connection: one
// message a chunk, each direction's run in one chunk, random cuts across
// message boundaries and one byte a chunk give the same records.
TEST_F(WireShapesTest, RecordsDoNotDependOnTheCuts) {
    // The chunked download below gives its size as 3e8, hexadecimal for 1000, so that literal has
    // to change if the length of this body does.
    const std::string exe = ExecutableBody();
    struct Connection {
        const char* name;
        std::vector<Chunk> messages;  // one message each, in wire order
    };
    const Connection connections[] = {
        {"pipelined",
         {{1, kGetA}, {1, kPostHead + kPostBody}, {1, kGetAds}, {2, kOk1}, {2, kOkHead + kOkBody}, {2, kOk2}}},
        {"head and downloads",
         {{1, "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n"},
          {1, "GET /x.exe HTTP/1.1\r\nHost: h\r\nReferer: http://r/\r\n\r\n"},
          {2, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n"},
          {2, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + exe + "\r\n0\r\n\r\n"},
          {1, "\r\n" + kGetC},
          {2, "HTTP/1.1 304 Not Modified\r\n\r\n"}}},
        {"interim",
         {{1, "POST /u HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"},
          {2, "HTTP/1.1 100 Continue\r\n\r\n"},
          {1, "abc"},
          {2, "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}}},
    };
    // Plays the chunks through a new session and returns one text per record. The results of Send
    // are ignored because they do depend on the cuts: a chunk ending inside a message may be
    // pending where the whole message passes.
    auto replay = [&](const std::vector<Chunk>& chunks) {
        host_.ClearCalls();
        ModuleSession session = Open();
        // ASSERT_TRUE cannot be used here, since it returns without a value and this lambda
        // returns the records.
        EXPECT_TRUE(session.ok());
        for (const Chunk& chunk : chunks) session.Send(chunk.direction, chunk.bytes);
        std::vector<std::string> records;
        for (const ScanCall& call : host_.ScanCalls()) {
            if (!call.record) continue;
            const RecordSnapshot& r = *call.record;
            // Adds the fields Describe leaves out, so that a header, flag or digest which changes
            // with the cuts is noticed even when URL and start line agree.
            std::string text = Describe(r) + " agent=" + r.userAgent + " referer=" + r.referer +
                               " get=" + std::to_string(r.isGet) + " flags=" + std::to_string(r.flags) + " digest=";
            // The dot keeps neighbouring bytes apart: without it 1, 23 and 12, 3 would both read
            // 123.
            for (uint8_t b : r.bodyDigest) text += std::to_string(b) + ".";
            for (const ItemSnapshot& item : r.items) {
                text += " [" + (item.bytes.size() <= 40 ? item.bytes : std::to_string(item.bytes.size())) + "]";
            }
            records.push_back(text);
        }
        return records;
    };
    for (const Connection& c : connections) {
        SCOPED_TRACE(c.name);
        std::vector<Chunk> runs;
        for (const Chunk& m : c.messages) {
            // Only neighbours of the same direction are joined, which keeps requests ahead of
            // their responses. The six "pipelined" messages become two runs; "interim" alternates
            // and keeps its four.
            if (runs.empty() || runs.back().direction != m.direction) runs.push_back({m.direction, ""});
            runs.back().bytes += m.bytes;
        }
        const std::vector<std::string> expected = replay(c.messages);
        // Guards the baseline itself: if nothing were scanned, the comparisons below would match
        // empty lists and pass.
        EXPECT_GE(expected.size(), c.messages.size());
        EXPECT_EQ(replay(runs), expected) << "each direction's run in one chunk";
        std::vector<Chunk> bytes;
        for (const Chunk& r : runs) {
            for (char b : r.bytes) bytes.push_back({r.direction, std::string(1, b)});
        }
        EXPECT_EQ(replay(bytes), expected) << "one byte a chunk";
        // The fixed seed makes a failing round repeatable. The generator lives outside the loop,
        // so the 20 rounds continue one sequence instead of repeating the same cuts.
        std::mt19937 random(20261225);
        for (int round = 0; round < 20; ++round) {
            std::vector<Chunk> cut;
            for (const Chunk& r : runs) {
                for (size_t at = 0; at < r.bytes.size();) {
                    // A piece has 1 to 90 bytes, capped by what is left of the run: with 30 bytes
                    // left, a draw of 60 gives 30. The minimum of 1 guarantees that the loop ends.
                    // Pieces may span messages but not runs.
                    const size_t piece = std::min(r.bytes.size() - at, size_t{1} + random() % 90);
                    cut.push_back({r.direction, r.bytes.substr(at, piece)});
                    at += piece;
                }
            }
            EXPECT_EQ(replay(cut), expected) << "random cuts, round " << round;
        }
    }
}

}  // namespace
}  // namespace quortest
