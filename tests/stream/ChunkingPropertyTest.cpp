// SPDX-License-Identifier: MIT
// However TCP cuts the messages of a connection, the processor must learn the
// same from them: transactions, head fields, header lines, bodies and digests.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "StreamHarness.h"
#include "stream/MessageFacts.h"
#include "support/Sha1.h"

namespace streamtest {
namespace {

// A digest line whose result the design ties to the first stored piece: the
// executable test looks at the first append only, and one byte is never MZ.
constexpr char kCutBeforeSniff[] = "digest: decided on one byte";

// Writes down, as lines of text, everything the callbacks can learn. Like
// the session, it makes a record when a head completes, with the digest bit
// that the stream's message asks for.
class Transcript {
public:
    // Queues the digest wishes of the stream's messages by direction and in order, for OnEvent to
    // take one at each completed head. The callback holds this, so the transcript has to stay
    // where it is while the rig is fed.
    Transcript(ProcessorRig& rig, const Stream& stream) : rig_(rig) {
        for (const Message& m : stream) {
            // A piece marked continues, such as the late upload body in InterimResponses, belongs
            // to an earlier message and completes no head; an entry for it would shift the wishes
            // of the messages after it.
            if (!m.continues) wantDigest_[m.direction].push_back(m.wantDigest);
        }
        rig_.recorder.after = [this](const Event& e) { OnEvent(e); };
    }

    // To be called once, after the last delivery. Its line adds what the event lines do not show,
    // the transactions still open and whether the connection has left HTTP, and
    // TranscriptsPairEveryMessage expects it as the last element.
    void AtEnd() {
        lines.push_back("at end: transactions=" + std::to_string(rig_.Transactions()) +
                        " left-http=" + std::to_string(rig_.processor.LeftHttp()));
    }

    std::vector<std::string> lines;

private:
    // Takes the transaction from the event, since with pipelined requests the newest one need not
    // be the one the event is about.
    static CHttpFieldManager& Side(CHttpTransaction& t, uint32_t direction) {
        return direction == kRequest ? static_cast<CHttpFieldManager&>(t.request) : t.response;
    }

    // Turns one callback into text. A completed head starts a record and is described; body events
    // are followed until the body ends, and its bytes and digest are then written.
    void OnEvent(const Event& e) {
        // The number of STREAM_NEED_MORE events depends on the cuts, so they leave no line;
        // otherwise a split plan would differ from the whole one.
        if (e.status != STREAM_NEED_MORE) {
            lines.push_back(std::string(1, e.phase) + std::to_string(e.direction) + ":" + std::to_string(e.status));
        }
        const uint32_t d = e.direction;
        // What follows reads the transaction, so its absence is written down, where a comparison
        // can show it, and the event ends there.
        if (e.transaction == nullptr) {
            lines.push_back("no transaction");
            return;
        }
        if (e.phase == 'H') {
            // Set back by unfinished head events too, so that the length noted for an earlier body
            // of this direction cannot be taken for the next one's.
            sniffLength_[d] = 0;
            if (e.status != STREAM_COMPLETE) return;
            bool want = false;
            if (!wantDigest_[d].empty()) {
                want = wantDigest_[d].front();
                wantDigest_[d].pop_front();
            }
            // The record has to be in place before the first body byte, because the body phase
            // clears the digest bit in it when the body does not start with MZ. The callback runs
            // between the two phases even when head and body share a delivery.
            rig_.NewRecord(want ? SCAN_FLAG_WANT_DIGEST : 0);
            DescribeHead(d, *e.transaction);
            return;
        }
        const CHttpFieldManager& fields = Side(*e.transaction, d);
        // Notes how much was stored when the content kind was first seen decided, which is the
        // size of the first piece. This has to stand before the return below: if a 700-byte body
        // is cut after its first byte, the event that shows length 1 is one that asks for more.
        if (sniffLength_[d] == 0 && fields.IsContentKindSniffed()) sniffLength_[d] = fields.GetBodyLength();
        if (e.status == STREAM_NEED_MORE) return;
        lines.push_back("body: " + BodyOf(fields) + " complete=" + std::to_string(fields.IsBodyComplete()));
        if (const ScanRecord* record = rig_.Record(); record != nullptr && e.status == STREAM_COMPLETE) {
            // MZ cannot be recognised in a first piece of one byte, so the digest may differ from
            // the uncut run. A fixed marker takes the place of its value, and SameTranscript lets
            // that pass.
            if (sniffLength_[d] == 1) {
                lines.push_back(kCutBeforeSniff);
            } else {
                // The message's own digest, as the session hands it to the record.
                static const uint8_t kNone[SCAN_DIGEST_SIZE] = {};
                // A missing digest is written as zeros, so messages without one still give a line
                // to compare.
                const uint8_t* digest = DigestOf(e.transaction, static_cast<StreamDirection>(d));
                lines.push_back("digest: " + quortest::HexOf(digest != nullptr ? digest : kNone, SCAN_DIGEST_SIZE) +
                                " want=" + std::to_string((record->flags & SCAN_FLAG_WANT_DIGEST) != 0));
            }
        }
    }

    // Writes what a completed head has yielded. For a response the request part comes from the
    // same transaction, so pairing it with the wrong request changes the line.
    // TranscriptsPairEveryMessage cuts the request line and status out by their labels and depends
    // on their wording and order here.
    void DescribeHead(uint32_t d, CHttpTransaction& t) {
        const CHttpFieldManager& fields = Side(t, d);
        uint32_t major = 0;
        uint32_t minor = 0;
        fields.GetVersion(major, minor);
        std::string text = "head " + std::to_string(d) + ": version=" + std::to_string(major) + "." +
                           std::to_string(minor) + " framing=" + std::to_string(fields.GetBodyFraming());
        // The request the message belongs to, for requests and responses alike.
        const char* target = t.request.GetRequestTarget();
        // A null target is replaced before it is joined on, because adding a null char pointer to
        // a std::string is undefined.
        text += " method=" + std::to_string(t.request.GetHttpMethod()) +
                " line=" + std::string(t.request.RequestLine()) + " target=" + (target != nullptr ? target : "(none)") +
                " host=" + std::string(t.request.Host()) + " agent=" + std::string(t.request.UserAgent()) +
                " referer=" + std::string(t.request.Referer()) +
                " length=" + std::to_string(t.request.GetContentLength());
        if (d == kResponse) {
            text += " status=" + std::to_string(t.response.GetStatusCode()) +
                    " line=" + std::string(t.response.StatusLine()) +
                    " location=" + std::string(t.response.Location()) +
                    " length=" + std::to_string(t.response.GetContentLength());
        }
        lines.push_back(text);
        for (const std::string& line : fields.HeaderLines()) lines.push_back("  line: " + line);
        // Asks for the whole range of ids instead of a list of expected fields, so a field that
        // appears under one cutting and not another is noticed. An id that does not give FIELD_OK
        // leaves no line.
        for (int32_t id = HTTP_METHOD_HEAD; id <= HTTP_HDR_UPGRADE; ++id) {
            std::string value;
            if (fields.GetField(id, value) == FIELD_OK) lines.push_back("  field " + std::to_string(id) + ": " + value);
        }
        std::string url;
        rig_.processor.BuildUrl(&t, url);
        lines.push_back("  url: " + url);
    }

    ProcessorRig& rig_;
    std::deque<bool> wantDigest_[2];
    // Stored body length by direction when the content kind was first seen decided; 0 while it is
    // undecided.
    uint32_t sniffLength_[2] = {0, 0};
};

// Runs a plan on a rig of its own, so nothing carries over between plans. The stream supplies the
// digest wishes, the plan the bytes as cut. The transcript has to exist before the first delivery,
// for its callback to see it.
std::vector<std::string> Replay(const Stream& stream, const std::vector<Delivery>& plan, uint32_t scheme) {
    ProcessorRig rig;
    Transcript transcript(rig, stream);
    for (const Delivery& d : plan) rig.Feed(d.direction, d.bytes, scheme);
    transcript.AtEnd();
    return transcript.lines;
}

// Equal line for line, except digest lines that the first piece decides.
bool SameTranscript(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
    const size_t n = std::min(expected.size(), actual.size());
    for (size_t i = 0; i < n; ++i) {
        if (expected[i] == actual[i]) continue;
        // Calling rfind with position 0 tests for a prefix, which the marker has too. One side
        // must be the marker, so two real digests that differ still fail. A one-byte body, like
        // the 1 in PackedRequestsAndBodies, gives the marker on both sides and is already equal
        // above.
        if (expected[i].rfind("digest: ", 0) == 0 && (actual[i] == kCutBeforeSniff || expected[i] == kCutBeforeSniff)) {
            continue;
        }
        ADD_FAILURE() << "line " << i << " differs:\n  whole: " << testing::PrintToString(expected[i])
                      << "\n  split: " << testing::PrintToString(actual[i]);
        return false;
    }
    // The common part is equal and the sizes differ, so the longer list has an element at n, the
    // first line that the other lacks.
    if (expected.size() != actual.size()) {
        ADD_FAILURE() << "transcripts of " << expected.size() << " and " << actual.size()
                      << " lines; next: " << testing::PrintToString(expected.size() > n ? expected[n] : actual[n]);
        return false;
    }
    return true;
}

// Needs a size of at least 2 for the MZ mark. The rest depends on position and salt alone: the
// product is formed before the shift, and the cast keeps its bits 13 to 20, which are the same for
// a size_t of 32 or 64 bits.
std::string Executable(size_t size, uint32_t salt) {
    std::string body(size, '\0');
    body[0] = 'M';
    body[1] = 'Z';
    for (size_t i = 2; i < size; ++i) body[i] = static_cast<char>((i + salt) * 2654435761u >> 13);
    return body;
}

struct Connection {
    const char* name;
    Stream stream;
    uint32_t scheme = 0;
};

std::vector<Connection> Connections() {
    // The 48 bytes match the Content-Length in KeepAliveBrowser, and the 700 below match those of
    // the downloads; a changed size has to be changed there too.
    const std::string page(48, 'p');
    const std::string exe = Executable(700, 1);
    // 90 bytes are 5a in hexadecimal, the chunk size in PipelinedDownloads. ExecutableDownloads
    // sends the same body divided at offset 40, as chunks of 28 and 32, that is 40 + 50 = 90.
    const std::string exe2 = Executable(90, 2);
    // A message reads direction, bytes, digest wanted, continues, the last two left out where
    // false. The readme.txt response asks for a digest although it is text, so that its body has
    // to clear the bit. One chunk in UploadsWithBodies holds an empty line as data, which must not
    // end the body. The first tunnel bytes of ConnectTunnel include a zero byte, so that string is
    // given its length instead of ending there.
    return {
        {"KeepAliveBrowser",
         {{kRequest,
           "GET /index.html?q=1 HTTP/1.1\r\nHost: www.example.test\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n"
           "Accept: text/html,*/*;q=0.8\r\nAccept-Encoding: gzip, deflate\r\nAccept-Language: en-US,en;q=0.5\r\n"
           "Cookie: session=abc123; theme=dark\r\nReferer: http://www.example.test/\r\nConnection: keep-alive\r\n"
           "Upgrade-Insecure-Requests: 1\r\nSec-Fetch-Mode: navigate\r\n\r\n"},
          {kResponse,
           "HTTP/1.1 200 OK\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\nServer: test/1.0\r\n"
           "Content-Type: text/html; charset=utf-8\r\nContent-Length: 48\r\nCache-Control: max-age=60\r\n"
           "X-Cache: HIT\r\nVary: Accept-Encoding\r\nSet-Cookie: a=b\r\n\r\n" +
               page},
          {kRequest,
           "GET /style.css HTTP/1.1\r\nHost: www.example.test\r\nAccept: text/css\r\nCookie: session=abc123\r\n\r\n"},
          {kResponse,
           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/css\r\n\r\n1a\r\n"
           "body { color: #123456; }\n\r\n10;name=value\r\np { margin: 0; }\r\n0\r\n\r\n"}},
         1},
        {"Pipelined",
         {{kRequest, "GET /a HTTP/1.1\r\nHost: pipe.test\r\nAccept: */*\r\n\r\n"},
          {kRequest, "GET /b HTTP/1.1\r\nHost: pipe.test\r\nX-Requested-With: test\r\n\r\n"},
          {kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nETag: \"a\"\r\n\r\nfirst"},
          {kResponse,
           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nsecond\r\n0\r\nExpires: Thu, 01 Jan "
           "1970\r\n\r\n"}}},
        {"UploadsWithBodies",
         {{kRequest,
           "POST /form HTTP/1.1\r\nHost: up.test\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: 27\r\n\r\nname=value&other=%20spaced"
           "!"},
          {kResponse, "HTTP/1.1 201 Created\r\nLocation: /form/1\r\nContent-Length: 2\r\n\r\nok"},
          {kRequest,
           "PUT /blob HTTP/1.1\r\nHost: up.test\r\nTransfer-Encoding: chunked\r\n\r\n4;a=b\r\nWiki\r\n"
           "5\r\npedia\r\ne\r\n in\r\n\r\nchunks.\r\n0\r\n\r\n"},
          {kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}}},
        {"LineFeedsOnlyAndLowerCase",
         {{kRequest, "get /lf HTTP/1.1\nhost: lf.test\naccept: */*\nuser-agent: curl/8.0\n\n"},
          {kResponse, "HTTP/1.1 200 OK\ncontent-type: text/plain\ntransfer-encoding: chunked\n\n5\nhello\n0\n\n"},
          {kRequest, "post /upload HTTP/1.1\r\nhost: up.test\r\ncontent-length: 11\r\n\r\nhello world"},
          {kResponse, "HTTP/1.1 204 No Content\r\nserver: x\r\n\r\n"},
          {kRequest, "GET /after HTTP/1.1\r\nHost: lf.test\r\n\r\n"},
          {kResponse, "http/1.1 302 Found\r\nlocation: http://lf.test/else\r\ncontent-length: 3\r\n\r\nabc"}}},
        {"ExecutableDownloads",
         {{kRequest, "GET /setup.exe HTTP/1.1\r\nHost: dl.test\r\nUser-Agent: Downloader/2\r\n\r\n"},
          {kResponse, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 700\r\n\r\n" + exe,
           true},
          {kRequest, "GET /tool.exe HTTP/1.1\r\nHost: dl.test\r\n\r\n"},
          {kResponse,
           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n28\r\n" + exe2.substr(0, 40) + "\r\n32\r\n" +
               exe2.substr(40) + "\r\n0\r\n\r\n",
           true},
          {kRequest, "GET /readme.txt HTTP/1.1\r\nHost: dl.test\r\n\r\n"},
          {kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nnot an exe!!", true}}},
        {"Revalidation",
         {{kRequest,
           "GET /cached HTTP/1.1\r\nHost: c.test\r\nIf-None-Match: \"v1\"\r\nCache-Control: max-age=0\r\n\r\n"},
          {kResponse, "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nDate: today\r\n\r\n"},
          {kRequest, "GET /fresh HTTP/1.1\r\nHost: c.test\r\nHostname-Hint: h\r\nContent-Disposition: x\r\n\r\n"},
          {kResponse,
           "HTTP/1.0 200 OK\r\nContent-Length: 4\r\nX-Powered-By: unit\r\nKeep-Alive: timeout=5\r\n\r\nfine"}}},
        {"ProxyForms",
         {{kRequest,
           "CONNECT secure.test:443 HTTP/1.1\r\nHost: secure.test:443\r\nProxy-Connection: keep-alive\r\n\r\n"},
          // Refused, so the connection stays HTTP.
          {kResponse, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"},
          {kRequest, "GET http://abs.test/p?x=1 HTTP/1.1\r\nHost: abs.test\r\nVia: 1.1 proxy\r\n\r\n"},
          {kResponse, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nContent-Encoding: identity\r\n\r\nnot found"},
          {kRequest, "OPTIONS * HTTP/1.1\r\nHost: abs.test\r\n\r\n"},
          {kResponse, "HTTP/1.1 200 OK\r\nAccept-Ranges: none\r\nContent-Length: 0\r\n\r\n"}}},
        {"PackedRequestsAndBodies",
         {{kRequest, "\r\nGET /first HTTP/1.1\r\nHost: pack.test\r\n\r\n"},
          {kRequest, "POST /second HTTP/1.1\r\nHost: pack.test\r\nContent-Length: 6\r\n\r\nfield!\r\n"},
          {kRequest,
           "PUT /third HTTP/1.1\r\nHost: pack.test\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
          {kRequest, "GET /ads/fourth HTTP/1.1\r\nHost: pack.test\r\nUser-Agent: packer\r\n\r\n"},
          {kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1"},
          {kResponse, "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n2\r\n0\r\n\r\n"},
          {kResponse, "HTTP/1.1 204 No Content\r\n\r\n"},
          {kResponse, "HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\nnope"}}},
        {"HeadThenGetPipelined",
         {{kRequest, "HEAD /big HTTP/1.1\r\nHost: h.test\r\n\r\n"},
          {kRequest, "GET /small HTTP/1.1\r\nHost: h.test\r\n\r\n"},
          {kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 123456\r\nContent-Type: video/mp4\r\n\r\n"},
          {kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nsmall"}}},
        {"PipelinedDownloads",
         {{kRequest, "GET /one.exe HTTP/1.1\r\nHost: dl.test\r\n\r\n"},
          {kRequest, "GET /two.exe HTTP/1.1\r\nHost: dl.test\r\n\r\n"},
          {kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 700\r\n\r\n" + exe, true},
          {kResponse, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5a\r\n" + exe2 + "\r\n0\r\n\r\n", true}}},
        {"InterimResponses",
         {{kRequest, "PUT /upload HTTP/1.1\r\nHost: u.test\r\nExpect: 100-continue\r\nContent-Length: 12\r\n\r\n"},
          {kResponse, "HTTP/1.1 100 Continue\r\n\r\n"},
          {kRequest, "twelve bytes", false, true},
          {kResponse, "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok"},
          {kRequest, "GET /hints HTTP/1.1\r\nHost: u.test\r\n\r\n"},
          {kResponse,
           "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
           "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npage"}}},
        {"UpgradeAskedFor",
         {{kRequest,
           "GET /chat HTTP/1.1\r\nHost: ws.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"},
          {kResponse,
           "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
           "\x81\x05hello"},
          {kRequest, std::string("\x81\x85\x01\x02\x03\x04iglhn\r\n\r\nGET /hidden HTTP/1.1\r\n\r\n", 33)}}},
        {"UpgradeNotAskedFor",
         {{kRequest, "GET /plain HTTP/1.1\r\nHost: s.test\r\n\r\n"},
          {kResponse, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"},
          {kRequest, "GET /next HTTP/1.1\r\nHost: s.test\r\n\r\n"},
          {kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}}},
        {"ConnectTunnel",
         {{kRequest, "CONNECT secure.test:443 HTTP/1.1\r\nHost: secure.test:443\r\n\r\n"},
          {kResponse, "HTTP/1.0 200 Connection established\r\nProxy-agent: p\r\n\r\n"},
          {kRequest, std::string("\x16\x03\x01\x00\x05hello GET / HTTP/1.1\r\n\r\n", 30)},
          {kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}}},
    };
}

TEST(ChunkingProperty, EveryTwoWaySplitGivesTheSameTranscript) {
    for (const Connection& c : Connections()) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> expected;
        size_t plans = 0;
        // Returning from the callback does not end the walk over the plans, so this flag makes the
        // remaining ones pass by after the first difference and keeps the report to one mismatch
        // for the connection.
        bool failed = false;
        ForEverySplit(c.stream, [&](const std::vector<Delivery>& plan, const std::string& label) {
            if (failed) return;
            SCOPED_TRACE(label);
            ++plans;
            if (plans == 1) {
                expected = Replay(c.stream, plan, c.scheme);  // the whole messages come first
                return;
            }
            failed = !SameTranscript(expected, Replay(c.stream, plan, c.scheme));
        });
        // Guards against a walk that hardly cuts anything, which would let the test succeed
        // without comparing. Plans are counted up to the first difference, so after an early
        // mismatch this check can fail as well.
        EXPECT_GT(plans, 100u);
    }
}

TEST(ChunkingProperty, RandomSplitsGiveTheSameTranscript) {
    for (const Connection& c : Connections()) {
        SCOPED_TRACE(c.name);
        // The reference is built by hand, one delivery for each message, and does not rely on the
        // random plans to include the uncut one.
        std::vector<Delivery> wholePlan;
        for (const Message& m : c.stream) wholePlan.push_back({m.direction, m.bytes});
        const std::vector<std::string> expected = Replay(c.stream, wholePlan, c.scheme);
        bool failed = false;
        ForRandomSplits(c.stream, 1234567u, 150, [&](const std::vector<Delivery>& plan, const std::string& label) {
            if (failed) return;
            SCOPED_TRACE(label);
            failed = !SameTranscript(expected, Replay(c.stream, plan, c.scheme));
        });
    }
}

// Replays one connection uncut, for tests that look at the content of a transcript. An unknown
// name is a failure and gives an empty list, which callers have to allow for.
std::vector<std::string> WholeTranscript(const char* name) {
    for (const Connection& c : Connections()) {
        if (std::string(c.name) != name) continue;
        std::vector<Delivery> plan;
        for (const Message& m : c.stream) plan.push_back({m.direction, m.bytes});
        return Replay(c.stream, plan, c.scheme);
    }
    ADD_FAILURE() << "no connection " << name;
    return {};
}

// The lines of lines that begin with prefix, in order.
std::vector<std::string> Starting(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
}

// The transcripts compared above must hold what matters, or equality would
// prove nothing.
TEST(ChunkingProperty, TranscriptRecordsTheMessages) {
    const std::vector<std::string> lines = WholeTranscript("ExecutableDownloads");
    auto has = [&](const std::string& prefix) { return !Starting(lines, prefix).empty(); };
    // Same size and salt as in Connections, so these are the bytes that setup.exe carries; a
    // change there has to be made here too.
    const std::string exe = Executable(700, 1);
    // The digest is computed here over the whole body in one update, so the expected value does
    // not come from the processor being tested.
    Sha1Digest context;
    Sha1Reset(&context);
    Sha1Update(&context, Bytes(exe), exe.size());
    uint8_t digest[Sha1Digest::kDigestSize];
    Sha1Finish(&context, digest);
    EXPECT_TRUE(has("digest: " + quortest::HexOf(digest, sizeof(digest)) + " want=1"));
    EXPECT_TRUE(has("body: " + exe + " complete=1"));
    EXPECT_TRUE(has("head 0: version=1.1 framing=0 method=3 line=GET /setup.exe HTTP/1.1"));
    EXPECT_TRUE(has("  line: User-Agent: Downloader/2"));
    EXPECT_TRUE(has("  url: http://dl.test/setup.exe"));
    EXPECT_TRUE(has("digest: " + std::string(40, '0') + " want=0")) << "the text body clears the bit";
}

// Pipelined and packed messages: every message is seen, each response with
// the request it answers; interim responses leave no trace; a tunnel ends
// the HTTP only when the request asked for it.
TEST(ChunkingProperty, TranscriptsPairEveryMessage) {
    struct Case {
        const char* connection;
        std::vector<std::string> heads;  // "head 1" lines: the request line and the status
        const char* end;
    };
    // In UpgradeAskedFor the request bytes after the 101 contain the text of a GET, and in
    // ConnectTunnel a whole 200 response follows the tunnel's opening; neither may appear as a
    // head. A 101 that the request did not ask for is an ordinary answer, so the GET behind it
    // still counts.
    const Case cases[] = {
        {"PackedRequestsAndBodies",
         {"GET /first HTTP/1.1 200", "POST /second HTTP/1.1 201", "PUT /third HTTP/1.1 204",
          "GET /ads/fourth HTTP/1.1 403"},
         "at end: transactions=0 left-http=0"},
        {"HeadThenGetPipelined",
         {"HEAD /big HTTP/1.1 200", "GET /small HTTP/1.1 200"},
         "at end: transactions=0 left-http=0"},
        {"PipelinedDownloads",
         {"GET /one.exe HTTP/1.1 200", "GET /two.exe HTTP/1.1 200"},
         "at end: transactions=0 left-http=0"},
        {"InterimResponses",
         {"PUT /upload HTTP/1.1 201", "GET /hints HTTP/1.1 200"},
         "at end: transactions=0 left-http=0"},
        {"UpgradeAskedFor", {"GET /chat HTTP/1.1 101"}, "at end: transactions=1 left-http=1"},
        {"UpgradeNotAskedFor",
         {"GET /plain HTTP/1.1 101", "GET /next HTTP/1.1 200"},
         "at end: transactions=0 left-http=0"},
        {"ConnectTunnel", {"CONNECT secure.test:443 HTTP/1.1 200"}, "at end: transactions=0 left-http=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connection);
        const std::vector<std::string> lines = WholeTranscript(c.connection);
        std::vector<std::string> heads;
        for (const std::string& line : Starting(lines, "head 1: ")) {
            // The offsets 6 and 8 skip the labels themselves. DescribeHead writes the request
            // before the status line, so the first " line=" is the request's: from " line=GET /a
            // HTTP/1.1 target=/a" and " status=200" comes "GET /a HTTP/1.1 200".
            const size_t request = line.find(" line=") + 6;
            const size_t status = line.find(" status=") + 8;
            heads.push_back(line.substr(request, line.find(" target=") - request) + " " + line.substr(status, 3));
        }
        EXPECT_EQ(heads, c.heads);
        EXPECT_EQ(Starting(lines, "head 0: ").size(), c.heads.size()) << "a request head for every response";
        // Calling back() on an empty list is undefined, and WholeTranscript returns one for an
        // unknown name.
        EXPECT_EQ(lines.empty() ? "" : lines.back(), c.end);
    }
    // Both executables of the pipelined pair are digested.
    const std::vector<std::string> digests = Starting(WholeTranscript("PipelinedDownloads"), "digest: ");
    // Requests give a digest line as well when they complete. Both come before the responses here,
    // so the two downloads stand at 2 and 3, and the size is asserted because those indexes are
    // read next.
    ASSERT_EQ(digests.size(), 4u);
    // A missing digest would show as zeros. The bodies are the same in each run, so a real digest
    // cannot begin with 0000 by chance in some runs and not in others.
    EXPECT_EQ(digests[2].find("digest: 0000"), std::string::npos) << digests[2];
    EXPECT_EQ(digests[3].find("digest: 0000"), std::string::npos) << digests[3];
}

}  // namespace
}  // namespace streamtest
