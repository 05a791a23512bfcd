// SPDX-License-Identifier: MIT
// Hostile shapes inside one message, through the exports: whatever the
// module decides about where a message ends and what it says must be what
// the server or the browser decides, and the same however TCP cut it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/ExportHarness.h"
#include "support/Sha1.h"

namespace quortest {
namespace {

// A scan as one line: point, URL, the cut flag, the items (bodies by length)
// and the digest's first bytes when there is one.
std::string Describe(const RecordSnapshot& r) {
    std::string text = ScanPointName(r.scanPoint) + " " + r.url;
    if (r.HasFlag(SCAN_FLAG_TEXT_CUT)) text += " (cut)";
    for (const ItemSnapshot& item : r.items) {
        text += " | " + (item.kind == SCAN_ITEM_BODY ? "body " + std::to_string(item.bytes.size()) : item.bytes);
    }
    // An all-zero digest means that none was made. Otherwise the first two bytes are written as
    // decimal numbers, so 0x1f and 0x02 would read 31.2.
    if (r.bodyDigest != Digest{})
        text += " | sha1 " + std::to_string(r.bodyDigest[0]) + "." + std::to_string(r.bodyDigest[1]);
    return text;
}

// The module's bound on one message head; open transactions may hold four.
constexpr size_t kHeadBound = 1u << 20;

struct Shape {
    const char* name;
    std::vector<Chunk> messages;  // in wire order
    std::vector<std::string> scans;
    int32_t result;  // that ended the connection (9, 17, 18), else 20 when a chunk failed, else of its last chunk
};

// A host that blocks /blocked and asks for the digest of every response.
class HostileShapesTest : public ModuleFixture {
protected:
    void SetUp() override {
        ModuleFixture::SetUp();
        host_.SetScanHook([](ScanRequest* request) {
            ScanRecord* record = request->record;
            if (record == nullptr) return VERDICT_PASS;
            // The wish for a digest is set during the response head scan, before the body scan
            // whose record has to carry the digest.
            if (record->scanPoint == SCAN_RESPONSE_HEAD) record->flags |= SCAN_FLAG_WANT_DIGEST;
            // The view ends at the first NUL of the URL, so text behind a NUL cannot cause a
            // block.
            return std::string_view(record->url).find("/blocked") != std::string_view::npos ? VERDICT_BLOCK
                                                                                            : VERDICT_PASS;
        });
    }

    // What one replay showed: its scans in call order and the result of the last chunk sent. The
    // starting value of result remains only if no chunk was sent.
    struct Outcome {
        std::vector<std::string> scans;
        int32_t result = QUOR_NO_VERDICT_CALL;
    };

    // Feeds the chunks as a host does: it stops at a verdict that ends the
    // inspection.
    Outcome Replay(const std::vector<Chunk>& chunks) {
        host_.ClearCalls();
        Outcome outcome;
        {
            ModuleSession session = Open();
            EXPECT_TRUE(session.ok());
            // Results combine across chunks as they do within one call: a
            // failure is not hidden by the passes after it.
            auto weight = [](int32_t result) {
                return result == QUOR_STOP_INSPECTION || result == QUOR_BLOCKED || result == QUOR_HANDLED ? 2
                       : result == QUOR_FAILED                                                            ? 1
                                                                                                          : 0;
            };
            for (const Chunk& chunk : chunks) {
                const int32_t result = session.Send(chunk.direction, chunk.bytes);
                if (weight(result) >= weight(outcome.result)) outcome.result = result;
                if (weight(result) == 2) break;
            }
        }
        for (const ScanCall& call : host_.ScanCalls())
            outcome.scans.push_back(call.record ? Describe(*call.record) : "none");
        return outcome;
    }
};

// A literal with the NULs inside it.
template <size_t N>
std::string Literal(const char (&text)[N]) {
    // N counts the closing NUL, which is left out. Giving the length matters, since a string built
    // from the bare pointer would end at the first NUL: Literal("a\0b") has N = 4 and yields three
    // bytes.
    return std::string(text, N - 1);
}

// The first two bytes of the SHA-1 of the two-byte body MZ, as Describe shows them.
std::string MzDigest() { return "67.155"; }

std::string ExecutableChunkedFromOneByte(const std::string& exe) {
    return "1\r\nM\r\n" + HexNumber(exe.size() - 1) + "\r\n" + exe.substr(1) + "\r\n0\r\n\r\n";
}

TEST_F(HostileShapesTest, WholeByteByByteAndCutTheSameSoundAnswer) {
    const std::string exe = ExecutableBody();
    std::string manyLines = "GET /many HTTP/1.1\r\nHost: h\r\n";
    for (int i = 0; i < 300; ++i) manyLines += "Accept: a" + std::to_string(i) + "\r\n";
    const std::string bigHead = "GET /big HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(kHeadBound, 'b') + "\r\n\r\n";
    const std::string nearlyBig =
        "GET /pile HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(kHeadBound - 100, 'b') + "\r\n\r\n";
    std::string pipelined;
    std::vector<std::string> pipelinedScans;
    for (int i = 0; i < 1100; ++i) {
        pipelined += "GET /p" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n";
        pipelinedScans.push_back("request-head http://h/p" + std::to_string(i) + " | GET /p" + std::to_string(i) +
                                 " HTTP/1.1 | Host: h");
    }
    pipelinedScans.push_back("request-head http://h/blocked | GET /blocked HTTP/1.1 | Host: h");
    // The fixture's host keeps 256 header lines.
    std::string manyLinesScan = "request-head http://h/many (cut) | GET /many HTTP/1.1 | Host: h";
    for (int i = 0; i < 255; ++i) manyLinesScan += " | Accept: a" + std::to_string(i);
    const Shape shapes[] = {
        {"a request smuggled behind Transfer-Encoding: Chunked",
         {{1,
           "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 41\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n"
           "GET /blocked HTTP/1.1\r\nHost: h\r\n\r\n"}},
         {"request-head http://h/a | POST /a HTTP/1.1 | Host: h | Content-Length: 41 | Transfer-Encoding: Chunked",
          "request-head http://h/blocked | GET /blocked HTTP/1.1 | Host: h"},
         QUOR_BLOCKED},
        {"a chunked response in capitals",
         {{1, "GET /c HTTP/1.1\r\nHost: h\r\n\r\n"},
          {2, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, CHUNKED\r\n\r\n5\r\nhello\r\n0\r\n\r\n"}},
         {"request-head http://h/c | GET /c HTTP/1.1 | Host: h",
          "response-head http://h/c | HTTP/1.1 200 OK | Transfer-Encoding: gzip, CHUNKED",
          "response-body http://h/c | HTTP/1.1 200 OK | Transfer-Encoding: gzip, CHUNKED | body 5"},
         QUOR_PASS},
        {"a folded line does not swallow the length after it",
         {{1,
           "POST /f HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n folded\r\nUser-Agent: a\r\n\t b\r\nContent-Length: "
           "5\r\n\r\nhello"}},
         {"request-head http://h/f | POST /f HTTP/1.1 | Host: h | User-Agent: a b | Content-Length: 5",
          "request-body http://h/f | POST /f HTTP/1.1 | Host: h | User-Agent: a b | Content-Length: 5 | body 5"},
         QUOR_PASS},
        {"a folded unlisted header leaks no name into the next header",
         {{1,
           "POST /a HTTP/1.1\r\nX-A: 1\r\n folded\r\nContent-Length : 5\r\nHost : h\r\n\r\nhelloGET /blocked "
           "HTTP/1.1\r\nHost: h\r\n\r\n"}},
         {"request-head http://h/a | POST /a HTTP/1.1 | Content-Length: 5 | Host: h",
          "request-body http://h/a | POST /a HTTP/1.1 | Content-Length: 5 | Host: h | body 5",
          "request-head http://h/blocked | GET /blocked HTTP/1.1 | Host: h"},
         QUOR_BLOCKED},
        {"an upload and its early answer keep their digests apart",
         {{1, "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nMZabc\r\n"},
          {2, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nMZ"},
          {1, "0\r\n\r\n"}},
         {"request-head http://h/up | POST /up HTTP/1.1 | Host: h | Transfer-Encoding: chunked",
          "response-head http://h/up | HTTP/1.1 200 OK | Content-Length: 2",
          "response-body http://h/up | HTTP/1.1 200 OK | Content-Length: 2 | body 2 | sha1 " + MzDigest(),
          "request-body http://h/up | POST /up HTTP/1.1 | Host: h | Transfer-Encoding: chunked | body 5"},
         QUOR_PASS},
        {"a folded line last in the head",
         {{1, "GET /l HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n folded\r\n\r\n"}},
         {"request-head http://h/l | GET /l HTTP/1.1 | Host: h"},
         QUOR_PASS},
        {"a blank-led line after the start line is skipped",
         {{1, "GET /s HTTP/1.1\r\n Host: evil\r\nHost: h\r\n\r\n"}},
         {"request-head http://h/s | GET /s HTTP/1.1 | Host: h"},
         QUOR_PASS},
        {"a line without a colon is dropped, as servers skip it",
         {{1, "GET /n HTTP/1.1\r\nHost: h\r\nno colon\r\nContent-Length: 5\r\n\r\nhello"}},
         {"request-head http://h/n | GET /n HTTP/1.1 | Host: h | Content-Length: 5",
          "request-body http://h/n | GET /n HTTP/1.1 | Host: h | Content-Length: 5 | body 5"},
         QUOR_PASS},
        {"blanks before the colon in a request",
         {{1, "GET /b HTTP/1.1\r\nHost : evil\r\n\r\n"}},
         {"request-head http://evil/b | GET /b HTTP/1.1 | Host: evil"},
         QUOR_PASS},
        {"blanks before the colon in a response",
         {{1, "GET /r HTTP/1.1\r\nHost: h\r\n\r\n"}, {2, "HTTP/1.1 200 OK\r\nContent-Length\t : 5\r\n\r\nhello"}},
         {"request-head http://h/r | GET /r HTTP/1.1 | Host: h",
          "response-head http://h/r | HTTP/1.1 200 OK | Content-Length: 5",
          "response-body http://h/r | HTTP/1.1 200 OK | Content-Length: 5 | body 5"},
         QUOR_PASS},
        {"trailer lines up to the empty line, then the next response",
         {{1, "GET /t1 HTTP/1.1\r\nHost: h\r\n\r\nGET /t2 HTTP/1.1\r\nHost: h\r\n\r\n"},
          {2,
           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Trailer: 1\r\nY: 2\r\n\r\n"
           "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"}},
         {"request-head http://h/t1 | GET /t1 HTTP/1.1 | Host: h",
          "request-head http://h/t2 | GET /t2 HTTP/1.1 | Host: h",
          "response-head http://h/t1 | HTTP/1.1 200 OK | Transfer-Encoding: chunked",
          "response-body http://h/t1 | HTTP/1.1 200 OK | Transfer-Encoding: chunked | body 2",
          "response-head http://h/t2 | HTTP/1.1 204 No Content | Content-Length: 0"},
         QUOR_PASS},
        {"a head over its bound is scanned cut, and the next request after it",
         {{1, bigHead}, {1, "GET /blocked HTTP/1.1\r\nHost: h\r\n\r\n"}},
         {"request-head http://h/big (cut) | GET /big HTTP/1.1 | Host: h",
          "request-head http://h/blocked | GET /blocked HTTP/1.1 | Host: h"},
         QUOR_BLOCKED},
        {"framing past the head bound is still read",
         {{1, "POST /far HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(kHeadBound, 'b') +
                  "\r\nContent-Length: 5\r\n\r\nhelloGET /blocked HTTP/1.1\r\nHost: h\r\n\r\n"}},
         {"request-head http://h/far (cut) | POST /far HTTP/1.1 | Host: h | Content-Length: 5",
          "request-body http://h/far (cut) | POST /far HTTP/1.1 | Host: h | Content-Length: 5 | body 5",
          "request-head http://h/blocked | GET /blocked HTTP/1.1 | Host: h"},
         QUOR_BLOCKED},
        {"more header lines than the host keeps", {{1, manyLines + "\r\n"}}, {manyLinesScan}, QUOR_PASS},
        {"heads piled up without answers over the budget are scanned all the same",
         {{1, nearlyBig},
          {1, nearlyBig},
          {1, nearlyBig},
          {1, nearlyBig},
          {1, nearlyBig},
          {1, nearlyBig},
          {1, "GET /blocked HTTP/1.1\r\nHost: h\r\n\r\n"}},
         {"request-head http://h/pile | GET /pile HTTP/1.1 | Host: h",
          "request-head http://h/pile | GET /pile HTTP/1.1 | Host: h",
          "request-head http://h/pile | GET /pile HTTP/1.1 | Host: h",
          "request-head http://h/pile | GET /pile HTTP/1.1 | Host: h",
          "request-head http://h/pile | GET /pile HTTP/1.1 | Host: h",
          "request-head http://h/pile | GET /pile HTTP/1.1 | Host: h",
          "request-head http://h/blocked | GET /blocked HTTP/1.1 | Host: h"},
         QUOR_BLOCKED},
        {"more pipelined requests than the connection keeps",
         {{1, pipelined + "GET /blocked HTTP/1.1\r\nHost: h\r\n\r\n"}},
         pipelinedScans,
         QUOR_BLOCKED},
        {"the HTTP/2 preface stops the inspection",
         {{1, Literal("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x12\x04\x00\x00\x00\x00\x00")}},
         {},
         QUOR_STOP_INSPECTION},
        {"a response line without a colon is dropped",
         {{1, "GET /c HTTP/1.1\r\nHost: h\r\n\r\n"}, {2, "HTTP/1.1 200 OK\r\nno colon\r\nContent-Length: 2\r\n\r\nMZ"}},
         {"request-head http://h/c | GET /c HTTP/1.1 | Host: h",
          "response-head http://h/c | HTTP/1.1 200 OK | Content-Length: 2",
          "response-body http://h/c | HTTP/1.1 200 OK | Content-Length: 2 | body 2 | sha1 " + MzDigest()},
         QUOR_PASS},
        {"two response lengths: the longer, and a failure",
         {{1, "GET /l HTTP/1.1\r\nHost: h\r\n\r\n"},
          {2, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nMZ"}},
         {"request-head http://h/l | GET /l HTTP/1.1 | Host: h",
          "response-head http://h/l | HTTP/1.1 200 OK | Content-Length: 1 | Content-Length: 2",
          "response-body http://h/l | HTTP/1.1 200 OK | Content-Length: 1 | Content-Length: 2 | body 2 | sha1 " +
              MzDigest()},
         QUOR_FAILED},
        {"a response length list some clients cannot read runs to the close",
         {{1, "GET /l HTTP/1.1\r\nHost: h\r\n\r\n"}, {2, "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nMZ"}},
         {"request-head http://h/l | GET /l HTTP/1.1 | Host: h",
          "response-head http://h/l | HTTP/1.1 200 OK | Content-Length: 2, 2"},
         QUOR_FAILED},
        {"an HTTP/1.0 response in chunks is de-chunked, as clients read it",
         {{1, "GET /o HTTP/1.1\r\nHost: h\r\n\r\n"},
          {2, "HTTP/1.0 206 X\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nMZ\r\n0\r\n\r\n"}},
         {"request-head http://h/o | GET /o HTTP/1.1 | Host: h",
          "response-head http://h/o | HTTP/1.0 206 X | Transfer-Encoding: chunked",
          "response-body http://h/o | HTTP/1.0 206 X | Transfer-Encoding: chunked | body 2 | sha1 " + MzDigest()},
         QUOR_PASS},
        {"a response chunk extension over 64 KiB",
         {{1, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n"},
          {2, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;" + std::string(70000, 'e') +
                  "\r\nMZ\r\n0\r\n\r\n"}},
         {"request-head http://h/x | GET /x HTTP/1.1 | Host: h",
          "response-head http://h/x | HTTP/1.1 200 OK | Transfer-Encoding: chunked",
          "response-body http://h/x | HTTP/1.1 200 OK | Transfer-Encoding: chunked | body 2 | sha1 " + MzDigest()},
         QUOR_PASS},
        {"empty lines and an extension method",
         {{1,
           "\r\n\nPROPFIND /p HTTP/1.1\r\nHost: h\r\n\r\nPURGE http://abs.example/blocked HTTP/1.1\r\nHost: "
           "h\r\n\r\n"}},
         {"request-head http://h/p | PROPFIND /p HTTP/1.1 | Host: h",
          "request-head http://abs.example/blocked | PURGE http://abs.example/blocked HTTP/1.1 | Host: h"},
         QUOR_BLOCKED},
        {"a tab and a leading blank in a request line",
         {{1, "GET\t/t HTTP/1.1\r\nHost: h\r\n\r\n GET /blocked HTTP/1.1\r\nHost: h\r\n\r\n"}},
         {"request-head http://h/t | GET\t/t HTTP/1.1 | Host: h",
          "request-head http://h/blocked |  GET /blocked HTTP/1.1 | Host: h"},
         QUOR_BLOCKED},
        {"an HTTP/0.9 request is a message of its own",
         {{1, "GET /x\r\nGET /blocked HTTP/1.1\r\nHost: h\r\n\r\n"}},
         {"request-head http:///x | GET /x", "request-head http://h/blocked | GET /blocked HTTP/1.1 | Host: h"},
         QUOR_BLOCKED},
        {"a HEAD request's body is read as servers read it",
         {{1,
           "HEAD /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhelloGET /blocked HTTP/1.1\r\nHost: "
           "h\r\n\r\n"}},
         {"request-head http://h/a | HEAD /a HTTP/1.1 | Host: h | Content-Length: 5",
          "request-body http://h/a | HEAD /a HTTP/1.1 | Host: h | Content-Length: 5 | body 5",
          "request-head http://h/blocked | GET /blocked HTTP/1.1 | Host: h"},
         QUOR_BLOCKED},
        {"a second start line in a head is dropped",
         {{1, "GET /a HTTP/1.1\r\nHTTP/1.1 200 OK\r\n\r\nGET /blocked HTTP/1.1\r\nHost: h\r\n\r\n"}},
         {"request-head http:///a | GET /a HTTP/1.1",
          "request-head http://h/blocked | GET /blocked HTTP/1.1 | Host: h"},
         QUOR_BLOCKED},
        {"a status line without a version's form fails its message, and the next response is read",
         {{1, "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n"},
          {2, "HTTP/2 302 OK\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n"}},
         {"request-head http://h/a | GET /a HTTP/1.1 | Host: h", "request-head http://h/b | GET /b HTTP/1.1 | Host: h",
          "response-head http://h/a | HTTP/1.1 204 No Content"},
         QUOR_FAILED},
        {"a bad start line fails its message and the next is read",
         {{1, "HTTP/1.1 200 OK\r\n\r\nGET /blocked HTTP/1.1\r\nHost: h\r\n\r\n"}},
         {"request-head http://h/blocked | GET /blocked HTTP/1.1 | Host: h"},
         QUOR_BLOCKED},
        {"a chunk size line with endless leading zeros",
         {{1, "POST /z HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(70000, '0') +
                  "5\r\nhello\r\n0\r\n\r\nGET /blocked HTTP/1.1\r\nHost: h\r\n\r\n"}},
         {"request-head http://h/z | POST /z HTTP/1.1 | Host: h | Transfer-Encoding: chunked",
          "request-body http://h/z | POST /z HTTP/1.1 | Host: h | Transfer-Encoding: chunked | body 5",
          "request-head http://h/blocked | GET /blocked HTTP/1.1 | Host: h"},
         QUOR_BLOCKED},
        {"two lengths that differ: the longer reading, and a failure",
         {{1, "POST /d HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhelloxy"}},
         {"request-head http://h/d | POST /d HTTP/1.1 | Host: h | Content-Length: 5 | Content-Length: 7",
          "request-body http://h/d | POST /d HTTP/1.1 | Host: h | Content-Length: 5 | Content-Length: 7 | body 7"},
         QUOR_FAILED},
        {"chunked and then identity: the bytes as sent, to the later end of both readings, and a failure",
         {{1,
           "POST /i HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
           "identity\r\nContent-Length: 25\r\n\r\n5\r\nhello\r\n0\r\n\r\n0123456789GET /blocked HTTP/1.1\r\nHost: "
           "h\r\n\r\n"}},
         {"request-head http://h/i | POST /i HTTP/1.1 | Host: h | Transfer-Encoding: chunked | Transfer-Encoding: "
          "identity | Content-Length: 25",
          "request-body http://h/i | POST /i HTTP/1.1 | Host: h | Transfer-Encoding: chunked | Transfer-Encoding: "
          "identity | Content-Length: 25 | body 25",
          "request-head http://h/blocked | GET /blocked HTTP/1.1 | Host: h"},
         QUOR_BLOCKED},
        {"a folded Transfer-Encoding: the later end of both readings, and a failure",
         {{1,
           "POST /f HTTP/1.1\r\nHost: h\r\nContent-Length: 15\r\nTransfer-Encoding:\r\n chunked\r\n\r\n"
           "5\r\nhello\r\n0\r\n\r\n"}},
         {"request-head http://h/f | POST /f HTTP/1.1 | Host: h | Content-Length: 15 | Transfer-Encoding: chunked",
          "request-body http://h/f | POST /f HTTP/1.1 | Host: h | Content-Length: 15 | Transfer-Encoding: chunked | "
          "body 15"},
         QUOR_FAILED},
        {"HTTP inside a CONNECT tunnel is inspected",
         {{1, "CONNECT h:80 HTTP/1.1\r\nHost: h:80\r\n\r\n"},
          {2, "HTTP/1.1 200 Connection established\r\n\r\n"},
          {1, "GET /blocked HTTP/1.1\r\nHost: h\r\n\r\n"}},
         {"request-head http://h:80 | CONNECT h:80 HTTP/1.1 | Host: h:80",
          "response-head http://h:80 | HTTP/1.1 200 Connection established",
          "request-head http://h/blocked | GET /blocked HTTP/1.1 | Host: h"},
         QUOR_BLOCKED},
        {"TLS inside a CONNECT tunnel leaves HTTP",
         {{1, "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n"},
          {2, "HTTP/1.1 200 Connection established\r\n\r\n"},
          {1, Literal("\x16\x03\x01\x00\x05hello")}},
         {"request-head http://h:443 | CONNECT h:443 HTTP/1.1 | Host: h:443",
          "response-head http://h:443 | HTTP/1.1 200 Connection established"},
         QUOR_STOP_INSPECTION},
        {"an executable whose first chunk is one byte, and the page after it",
         {{1, "GET /x.exe HTTP/1.1\r\nHost: h\r\n\r\nGET /page HTTP/1.1\r\nHost: h\r\n\r\n"},
          {2, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + ExecutableChunkedFromOneByte(exe)},
          {2, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}},
         {"request-head http://h/x.exe | GET /x.exe HTTP/1.1 | Host: h",
          "request-head http://h/page | GET /page HTTP/1.1 | Host: h",
          "response-head http://h/x.exe | HTTP/1.1 200 OK | Transfer-Encoding: chunked",
          "response-body http://h/x.exe | HTTP/1.1 200 OK | Transfer-Encoding: chunked | body 1000 | sha1 " +
              std::to_string(kExecutableDigest[0]) + "." + std::to_string(kExecutableDigest[1]),
          "response-head http://h/page | HTTP/1.1 200 OK | Content-Length: 2",
          "response-body http://h/page | HTTP/1.1 200 OK | Content-Length: 2 | body 2"},
         QUOR_PASS},
        {"a NUL in the target and the Host",
         {{1, Literal("GET /a\0/evil HTTP/1.1\r\nHost: h\0.evil\r\n\r\n")}},
         {Literal("request-head http://h (cut) | GET /a\0/evil HTTP/1.1 | Host: h\0.evil")},
         QUOR_PASS},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        std::vector<Chunk> runs;
        size_t bytes = 0;
        for (const Chunk& m : shape.messages) {
            if (runs.empty() || runs.back().direction != m.direction) runs.push_back({m.direction, ""});
            runs.back().bytes += m.bytes;
            bytes += m.bytes.size();
        }
        auto expect = [&](const Outcome& outcome, const std::string& plan) {
            EXPECT_EQ(outcome.scans, shape.scans) << plan;
            EXPECT_EQ(outcome.result, shape.result) << plan;
        };
        expect(Replay(shape.messages), "message by message");
        expect(Replay(runs), "run by run");
        if (bytes <= 64 * 1024) {
            std::vector<Chunk> single;
            for (const Chunk& r : runs) {
                for (char b : r.bytes) single.push_back({r.direction, std::string(1, b)});
            }
            expect(Replay(single), "one byte a chunk");
        }
        std::mt19937 random(15);
        const int rounds = bytes <= 64 * 1024 ? 20 : 2;
        for (int round = 0; round < rounds; ++round) {
            std::vector<Chunk> cut;
            const size_t most = bytes <= 64 * 1024 ? 40 : 70000;
            for (const Chunk& r : runs) {
                for (size_t at = 0; at < r.bytes.size();) {
                    const size_t piece = std::min(r.bytes.size() - at, size_t{1} + random() % most);
                    cut.push_back({r.direction, r.bytes.substr(at, piece)});
                    at += piece;
                }
            }
            expect(Replay(cut), "random cuts, round " + std::to_string(round));
        }
    }
}

// Random heads made of hostile lines: whatever each one means, it means the
// same fed whole as fed in random pieces.
TEST_F(HostileShapesTest, RandomHostileHeadsDoNotDependOnTheCuts) {
    // Sound lines stand beside malformed ones, and a line may be drawn more than once. A head can
    // thus hold two different lengths, a length together with chunked coding, or a folded line
    // with no header before it.
    const char* const kLines[] = {
        "Host: h\r\n",
        "Host : evil\r\n",
        "X-A: 1\r\n",
        " folded\r\n",
        "\tfolded\r\n",
        "no colon\r\n",
        "Content-Length: 3\r\n",
        "Content-Length : 4\r\n",
        "Transfer-Encoding: Chunked\r\n",
        "User-Agent: a\r\n",
        "Referer: r\r\n",
        " \r\n",
        "X-B:\r\n",
        ": empty name\r\n",
        "X-C: a\rb\r\n",
        "X-D: x\n",
    };
    std::mt19937 random(200);
    size_t differing = 0;
    for (int n = 0; n < 200; ++n) {
        // Odd rounds ask for /blocked, so outcomes in which a verdict ends the inspection can be
        // compared too.
        std::string request = n % 2 == 0 ? "POST /r HTTP/1.1\r\n" : "GET /blocked HTTP/1.1\r\n";
        // Draws 0 to 6 lines; with 0 the head is only its start line and the empty line.
        const size_t lines = random() % 7;
        for (size_t i = 0; i < lines; ++i) request += kLines[random() % std::size(kLines)];
        // What follows the head reads differently with the framing the lines chose. Chunked coding
        // sees an empty body, a length of 3 takes "0\r\n" and a length of 4 takes one byte more. A
        // framing that changed with the cuts would move the point where the next request is looked
        // for.
        request += "\r\n0\r\n\r\nabcdGET /next HTTP/1.1\r\nHost: h\r\n\r\n";
        SCOPED_TRACE(testing::PrintToString(request));
        const Outcome whole = Replay({{1, request}});
        std::vector<Chunk> cut;
        for (size_t at = 0; at < request.size();) {
            // Pieces of 1 to 9 bytes are shorter than most of the lines, so cuts often fall inside
            // names, blanks and line ends.
            const size_t piece = std::min(request.size() - at, size_t{1} + random() % 9);
            cut.push_back({1, request.substr(at, piece)});
            at += piece;
        }
        const Outcome pieces = Replay(cut);
        // The expectations below do not stop the loop, so this count tells at the end how many of
        // the 200 heads differed.
        if (pieces.scans != whole.scans || pieces.result != whole.result) ++differing;
        EXPECT_EQ(pieces.scans, whole.scans);
        EXPECT_EQ(pieces.result, whole.result);
    }
    EXPECT_EQ(differing, 0u);
}

}  // namespace
}  // namespace quortest
