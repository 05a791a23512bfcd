// SPDX-License-Identifier: MIT
// The host's own reading of a connection's messages: what a stream begins
// with, which request a response answers, what an early end leaves
// unfinished, and when the connection leaves HTTP. None of it may depend on
// how TCP cut the streams.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "MessageTracker.h"

namespace quorhost_test {
namespace {

using quorhost::HostDirection;
using quorhost::MessageTracker;

// Feeds the two byte streams of a connection to a MessageTracker and compares what it then reports
// with an expected text. StateOf folds the state of both directions into one line, and BodyLog
// does the same for the calls a body sink receives, so one comparison covers everything at once.
// Where both directions are used, request bytes go in first, because a response is named after the
// request it answers and its body can depend on that request's method.
constexpr HostDirection kRequest = HostDirection::kToServer;
constexpr HostDirection kResponse = HostDirection::kToClient;

// Passes pointer and length, so an empty string is a call with length 0. The case without a
// response and the cuts at the very start or end of a stream make such calls.
void Feed(MessageTracker& tracker, HostDirection direction, const std::string& bytes) {
    tracker.Feed(direction, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// What the tracker says of both streams, in one text to compare.
std::string StateOf(const MessageTracker& tracker) {
    std::string text;
    for (const HostDirection direction : {kRequest, kResponse}) {
        const std::optional<MessageTracker::Unfinished> open = tracker.InProgress(direction);
        if (open) {
            // The missing part appears only where the tracker can give a number, as with a
            // Content-Length. A chunked body that is cut shows the bytes read and nothing more.
            text += open->message + (open->inBody ? " in its body, " : " in its head, ") +
                    std::to_string(open->bodyBytes) + " bytes" +
                    (open->missing ? ", " + std::to_string(*open->missing) + " missing" : "");
        } else {
            text += "none";
        }
        text += " | lines " + std::to_string(tracker.HeaderLines(direction)) + ", body " +
                std::to_string(tracker.BodyBytes(direction)) + " | ";
    }
    // A response stops being due once it has begun, even if its head is cut, as in the case
    // "response head cut".
    return text + tracker.ResponseDue().value_or("nothing due") + (tracker.Upgraded() ? " | upgraded" : "") +
           (tracker.Tunnelled() ? " | tunnelled" : "");
}

TEST(MessageTrackerTest, ClassifiesTheFirstBytes) {
    // "H" may still become either HEAD or HTTP, so it stays unknown, while "G" can no longer begin
    // a response.
    const std::pair<std::string, MessageTracker::Start> cases[] = {
        {"", MessageTracker::Start::kUnknown},
        {"H", MessageTracker::Start::kUnknown},
        {"G", MessageTracker::Start::kRequest},
        {"GET / HTTP/1.1\r\n", MessageTracker::Start::kRequest},
        {"HTTP/1.1 200 OK\r\n", MessageTracker::Start::kResponse},
        {"\x16\x03\x01\x02\x00", MessageTracker::Start::kNeither},
        {"SSH-2.0-OpenSSH_9.2\r\n", MessageTracker::Start::kNeither},
    };
    for (const auto& [bytes, start] : cases) EXPECT_EQ(MessageTracker::Classify(bytes), start) << bytes;
}

// Each case ends its streams somewhere and says what was left unfinished.
TEST(MessageTrackerTest, NamesWhatAnEarlyEndCutShort) {
    struct Case {
        const char* name;
        std::string request;
        std::string response;
        std::string expected;
    };
    const std::string get = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
    // Announces 10 body bytes and brings "abcd", hence 4 bytes read and 6 missing.
    const std::string post = "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabcd";
    const Case cases[] = {
        {"all complete", get, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         "none | lines 1, body 0 | none | lines 1, body 2 | nothing due"},
        {"request body cut", post, "",
         "the request POST /up in its body, 4 bytes, 6 missing | lines 2, body 4 | none | lines 0, body 0 | "
         "the response to POST /up"},
        {"response head cut", get, "HTTP/1.1 200 OK\r\nContent-Len",
         "none | lines 1, body 0 | the response 200 to GET /a in its head, 0 bytes | lines 1, body 0 | nothing due"},
        {"pipelined, second unanswered", get + "GET /b HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
         "none | lines 0, body 0 | none | lines 1, body 0 | the response to GET /b"},
        {"interim response answers nothing", get, "HTTP/1.1 100 Continue\r\n\r\n",
         "none | lines 1, body 0 | none | lines 0, body 0 | the response to GET /a"},
        {"chunked body cut", get, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc",
         "none | lines 1, body 0 | the response 200 to GET /a in its body, 3 bytes | lines 1, body 3 | nothing due"},
        {"response to HEAD has no body", "HEAD /a HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n",
         "none | lines 0, body 0 | none | lines 1, body 0 | nothing due"},
        {"upgrade", "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x81\x05hello",
         "none | lines 2, body 0 | none | lines 2, body 0 | nothing due | upgraded"},
        {"tunnel", "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n\x16\x03\x01",
         "HTTP/1.1 200 Connection established\r\n\r\n\x16\x03\x03",
         "none | lines 1, body 0 | none | lines 0, body 0 | nothing due | tunnelled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A tracker carries the state of one connection, so each case needs a new one.
        MessageTracker tracker;
        Feed(tracker, kRequest, c.request);
        Feed(tracker, kResponse, c.response);
        EXPECT_EQ(StateOf(tracker), c.expected);
    }
}

// A response that runs to the close ends there; a hole ends the reading.
TEST(MessageTrackerTest, CloseEndsABodyReadToTheCloseAndAHoleEndsTheStream) {
    MessageTracker closed;
    Feed(closed, kRequest, "GET /a HTTP/1.1\r\n\r\n");
    // With neither a length nor chunked coding, only the close can end this body, so "part" leaves
    // the response open until then.
    Feed(closed, kResponse, "HTTP/1.1 200 OK\r\n\r\npart");
    ASSERT_TRUE(closed.InProgress(kResponse).has_value());
    closed.Close();
    EXPECT_FALSE(closed.InProgress(kResponse).has_value());
    // Close ends the message but keeps its count: the 4 bytes of "part".
    EXPECT_EQ(closed.BodyBytes(kResponse), 4U);

    MessageTracker lost;
    Feed(lost, kRequest, "POST /a HTTP/1.1\r\nContent-Length: 8\r\n\r\nab");
    lost.Lose(kRequest);
    // These are exactly the 6 bytes the body still lacks. After Lose they must not count, or the
    // request would pass for complete; it stays open with the 2 bytes read before the hole.
    Feed(lost, kRequest, "cdefgh");
    const auto open = lost.InProgress(kRequest);
    ASSERT_TRUE(open.has_value());
    EXPECT_EQ(open->bodyBytes, 2U);
}

// The same bytes cut anywhere, in both streams, leave the same reading.
TEST(MessageTrackerTest, ReadingDoesNotDependOnHowTheStreamsWereCut) {
    // A complete chunked POST, a complete GET /b, and a GET /c that stops after its request line,
    // so the state to compare includes an open head.
    const std::string request =
        "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
        "GET /b HTTP/1.1\r\nHost: h\r\n\r\nGET /c HTTP/1.1\r\n";
    // The 100 answers nothing, so the 201 goes to the POST and the 200 to GET /b. That last body
    // stops at 3 of 6 bytes, so this stream ends open as well.
    const std::string response =
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nokk"
        "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nhal";
    MessageTracker whole;
    Feed(whole, kRequest, request);
    Feed(whole, kResponse, response);
    const std::string expected = StateOf(whole);
    // The bound is inclusive, so the first or the second piece can be empty. A cut past the end of
    // the shorter stream is held to its size, and that stream then arrives whole.
    for (size_t cut = 0; cut <= std::max(request.size(), response.size()); ++cut) {
        SCOPED_TRACE(cut);
        MessageTracker split;
        const size_t inRequest = std::min(cut, request.size());
        const size_t inResponse = std::min(cut, response.size());
        // The streams alternate here, so a response can start before its request has been read: at
        // cut 40 the 201 has begun while the head of the POST is still open. The final state must
        // be the same even so.
        Feed(split, kRequest, request.substr(0, inRequest));
        Feed(split, kResponse, response.substr(0, inResponse));
        Feed(split, kRequest, request.substr(inRequest));
        Feed(split, kResponse, response.substr(inResponse));
        ASSERT_EQ(StateOf(split), expected);
    }
    // And byte by byte.
    MessageTracker bytes;
    for (char byte : request) Feed(bytes, kRequest, std::string(1, byte));
    for (char byte : response) Feed(bytes, kResponse, std::string(1, byte));
    EXPECT_EQ(StateOf(bytes), expected);
}

// What a body sink hears, as one text.
class BodyLog : public MessageTracker::BodySink {
public:
    std::string text;
    // Writes ">" for a request and "<" for a response, then the message and its content codings.
    // Without a coding that part is empty, as in ">[the request POST /u | ]".
    void BodyBegins(HostDirection direction, const std::string& message, const std::string& coding) override {
        text += std::string(direction == kRequest ? ">" : "<") + "[" + message + " | " + coding + "]";
    }
    // Adds the bytes with no mark between calls, so the log does not show how many pieces a body
    // came in, and one expected text serves for every cut.
    void BodyData(HostDirection, const char* data, size_t length) override { text.append(data, length); }
    void BodyEnds(HostDirection, bool complete) override { text += complete ? "[end]" : "[cut]"; }
};

// The sink hears each body once, its chunked coding undone and its content
// codings named, whole or cut anywhere; a lost stream cuts its body.
TEST(MessageTrackerTest, BodiesReachTheSinkAsSentWhateverTheCuts) {
    // Nothing but the Content-Length of 3 separates "abc" from the GET that follows it.
    const std::string requests = "POST /u HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /g HTTP/1.1\r\n\r\n";
    // The two Content-Encoding lines, in different case, are heard as one list in their order,
    // "gzip, br". The chunk sizes vanish, and the second chunk's data is the text "12", so the
    // body is "xyz12".
    const std::string responses =
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
        "Content-Encoding: gzip\r\ncontent-encoding: br\r\n\r\n3\r\nxyz\r\n2\r\n12\r\n0\r\n\r\n";
    const std::string expected =
        ">[the request POST /u | ]abc[end]<[the response 200 to POST /u | ]ok[end]"
        "<[the response 200 to GET /g | gzip, br]xyz12[end]";
    // The last size exceeds the length of the requests too, so both streams then arrive in one
    // piece. At 1 and 7 the cuts also fall inside start lines, headers and chunk sizes.
    for (const size_t piece : {size_t{1}, size_t{7}, responses.size()}) {
        SCOPED_TRACE(piece);
        MessageTracker tracker;
        BodyLog log;
        tracker.SetBodySink(&log);
        // All requests go in before any response, which is why the request's body comes first in
        // the log. GET /g has no body and leaves no entry there.
        for (size_t at = 0; at < requests.size(); at += piece) Feed(tracker, kRequest, requests.substr(at, piece));
        for (size_t at = 0; at < responses.size(); at += piece) Feed(tracker, kResponse, responses.substr(at, piece));
        EXPECT_EQ(log.text, expected);
    }
    MessageTracker tracker;
    BodyLog log;
    tracker.SetBodySink(&log);
    Feed(tracker, kRequest, "POST /u HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc");
    // Only 3 of the 9 bytes arrived. Lose and EndBodies together must report the cut exactly once.
    tracker.Lose(kRequest);
    tracker.EndBodies();
    EXPECT_EQ(log.text, ">[the request POST /u | ]abc[cut]");
}

}  // namespace
}  // namespace quorhost_test
