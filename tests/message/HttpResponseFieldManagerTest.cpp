// SPDX-License-Identifier: MIT
#include "message/HttpResponseFieldManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FieldProbes.h"

namespace {

using messagetest::FeedHead;
using messagetest::HeadLine;
using messagetest::kNamed;
using messagetest::ResponseProbe;
using messagetest::Snapshot;

// Stands for "no Content-Length seen". It equals 0xFFFFFFFF, which a length too large for 32 bits
// also saturates to, so the number alone does not tell the two apart; the framing and the header
// lines do.
constexpr uint32_t kNone = CHttpResponseFieldManager::kNoContentLength;

// Members left out of a case keep the values of a new response.
struct Expected {
    // As designated initializers demand, the cases name these members in the order of declaration.
    std::vector<int32_t> results = {};  // one per line; empty: every line 0
    // 0 means that no code was read, but a status line with code 000 gives the same number.
    int32_t statusCode = 0;
    std::string statusLine = {};
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t contentLength = kNone;
    int32_t framing = BODY_FRAMING_NONE;
    std::vector<std::string> headerLines = {};
    std::string location = {};
};

struct Case {
    // A std::string, because some tests below put their case names together at run time.
    std::string name;
    std::vector<HeadLine> lines;
    Expected expected;
};

// Feeds the lines into a new response and compares the whole snapshot. What a case leaves out must
// still have its starting value, so a stray length, framing or Location also fails the case.
void Check(const Case& c) {
    SCOPED_TRACE(c.name);
    ResponseProbe response;
    const std::vector<int32_t> results = FeedHead(response, c.lines);
    const Expected& e = c.expected;
    EXPECT_EQ(results, e.results.empty() ? std::vector<int32_t>(c.lines.size(), 0) : e.results);
    const auto s = Snapshot(response);
    EXPECT_EQ(s.statusCode, e.statusCode);
    EXPECT_EQ(s.statusLine, e.statusLine);
    EXPECT_EQ(s.major, e.major);
    EXPECT_EQ(s.minor, e.minor);
    EXPECT_EQ(s.contentLength, e.contentLength);
    EXPECT_EQ(s.framing, e.framing);
    EXPECT_EQ(s.headerLines, e.headerLines);
    // Holds the trimmed copy, which is empty when no Location arrived.
    EXPECT_EQ(s.location, e.location);
}

TEST(ResponseStore, NewResponse) {
    ResponseProbe response;
    EXPECT_EQ(response.GetKind(), HTTP_MESSAGE_RESPONSE);
    // Written as a number on purpose: comparing with kNone would still pass if the constant itself
    // changed.
    EXPECT_EQ(response.GetContentLength(), 0xFFFFFFFFu);
    EXPECT_EQ(response.GetStatusCode(), 0);
}

TEST(ResponseStore, StatusLine) {
    // After the version, a number directly behind it is taken even when short, so "1.1 14 X" gives
    // 14, and of a longer one the first three digits count, so "1.1 2000" gives 200. Otherwise the
    // first word of three digits is used: "1.1 OK 301 302" gives 301. "20x" is no number, so the
    // code stays 0. A bad version gives result 1, yet the status line is recorded even then.
    const Case cases[] = {
        {"200 OK",
         {{HTTP_KW_VERSION, "1.1 200 OK"}},
         {.statusCode = 200, .statusLine = "HTTP/1.1 200 OK", .major = 1, .minor = 1}},
        {"404 without a reason",
         {{HTTP_KW_VERSION, "1.0 404"}},
         {.statusCode = 404, .statusLine = "HTTP/1.0 404", .major = 1, .minor = 0}},
        {"four digits: the first three count",
         {{HTTP_KW_VERSION, "1.1 2000"}},
         {.statusCode = 200, .statusLine = "HTTP/1.1 2000", .major = 1, .minor = 1}},
        // A version without a code opens a response with code 0, as clients read it.
        {"no code", {{HTTP_KW_VERSION, "1.1"}}, {.statusLine = "HTTP/1.1", .major = 1, .minor = 1}},
        {"no code, only a reason",
         {{HTTP_KW_VERSION, "1.1  K H/1.1"}},
         {.statusLine = "HTTP/1.1  K H/1.1", .major = 1, .minor = 1}},
        {"a short code right after the version, as clients read it",
         {{HTTP_KW_VERSION, "1.1 14 X"}},
         {.statusCode = 14, .statusLine = "HTTP/1.1 14 X", .major = 1, .minor = 1}},
        {"code with a letter", {{HTTP_KW_VERSION, "1.1 20x"}}, {.statusLine = "HTTP/1.1 20x", .major = 1, .minor = 1}},
        {"single digit version", {{HTTP_KW_VERSION, "2 200"}}, {.results = {1}, .statusLine = "HTTP/2 200"}},
        {"2.0 is stored as 1.1",
         {{HTTP_KW_VERSION, "2.0 200"}},
         {.statusCode = 200, .statusLine = "HTTP/2.0 200", .major = 1, .minor = 1}},
        {"empty", {{HTTP_KW_VERSION, ""}}, {.results = {1}, .statusLine = "HTTP/"}},
        {"only blanks", {{HTTP_KW_VERSION, "  \r"}}, {.results = {1}, .statusLine = "HTTP/  \r"}},
        {"the first word of three digits",
         {{HTTP_KW_VERSION, "1.1 OK 301 302"}},
         {.statusCode = 301, .statusLine = "HTTP/1.1 OK 301 302", .major = 1, .minor = 1}},
        {"words separated by tabs",
         {{HTTP_KW_VERSION, "1.1\t \t302\tFound"}},
         {.statusCode = 302, .statusLine = "HTTP/1.1\t \t302\tFound", .major = 1, .minor = 1}},
        {"a second status line replaces the first",
         {{HTTP_KW_VERSION, "1.1 100 Continue"}, {HTTP_KW_VERSION, "1.0 201 Created"}},
         {.statusCode = 201, .statusLine = "HTTP/1.0 201 Created", .major = 1, .minor = 0, .contentLength = 0}},
        {"a second status line without a code keeps the code",
         {{HTTP_KW_VERSION, "1.1 200 OK"}, {HTTP_KW_VERSION, "1.0 OK"}},
         {.statusCode = 200, .statusLine = "HTTP/1.0 OK", .major = 1, .minor = 0}},
        {"request line keyword in a response", {{HTTP_METHOD_GET, "/ HTTP/1.1"}}, {.results = {1}}},
        {"every request line keyword is rejected",
         {{HTTP_METHOD_HEAD, "/"}, {HTTP_METHOD_POST, "/"}, {HTTP_METHOD_PATCH, "/"}, {HTTP_KW_VERSION, "1.1 200"}},
         {.results = {1, 1, 1, 0}, .statusCode = 200, .statusLine = "HTTP/1.1 200", .major = 1, .minor = 1}},
    };
    // State carries over from one status line to the next. After "100 Continue" the length is 0,
    // and the following 201 does not put it back to kNone. In the same way a second line without a
    // code leaves the earlier 200 standing. Rejected request lines leave nothing behind, so a
    // status line after them is read as usual.
    for (const Case& c : cases) Check(c);
}

// Statuses without a body zero the length at once and keep it zero; others
// read a later Content-Length.
TEST(ResponseStore, StatusesWithoutABody) {
    struct Status {
        // Kept as text because it goes into the status line as it stands; a number would lose the
        // leading zeros of "000" and "099".
        const char* code;
        bool body;
    };
    // The codes lie on both sides of each border: 099 and 200 around the range 100 to 199, and 205
    // and 303 beside the single codes 204 and 304.
    const Status statuses[] = {
        {"100", false}, {"101", false}, {"199", false}, {"204", false}, {"304", false}, {"000", true},
        {"099", true},  {"200", true},  {"205", true},  {"303", true},  {"404", true},  {"999", true},
    };
    for (const Status& status : statuses) {
        const std::string code = status.code;
        const int32_t number = std::stoi(code);
        const std::string statusLine = "HTTP/1.1 " + code + " X";
        // The status line alone decides here: a code without a body moves the length from kNone to
        // 0 before any header is read.
        Check({code + " alone",
               {{HTTP_KW_VERSION, "1.1 " + code + " X"}},
               {.statusCode = number,
                .statusLine = statusLine,
                .major = 1,
                .minor = 1,
                .contentLength = status.body ? kNone : 0}});
        // For a status without a body the header is still recorded and still sets the framing;
        // only the length stays 0. Framing by Content-Length therefore does not promise that any
        // bytes follow.
        Check({code + " then Content-Length 500",
               {{HTTP_KW_VERSION, "1.1 " + code + " X"}, {HTTP_HDR_CONTENT_LENGTH, " 500"}},
               {.statusCode = number,
                .statusLine = statusLine,
                .major = 1,
                .minor = 1,
                .contentLength = status.body ? 500u : 0u,
                .framing = BODY_FRAMING_CONTENT_LENGTH,
                .headerLines = {"Content-Length: 500"}}});
    }
    // Without a status line the 500 is not taken over, although framing and header line are. This
    // differs from a status line with code 000, which counts as having a body and gives 500, even
    // though the status code reads 0 in both.
    Check({"Content-Length before any status line",
           {{HTTP_HDR_CONTENT_LENGTH, " 500"}},
           {.contentLength = 0, .framing = BODY_FRAMING_CONTENT_LENGTH, .headerLines = {"Content-Length: 500"}}});
}

// The tolerant reading gives the length; a value that is no plain number
// leaves some clients reading to the close, the longest reading: such a
// response has no length framing.
TEST(ResponseStore, TolerantContentLength) {
    struct Length {
        std::string value;
        uint32_t length;
        // True when the trimmed value is digits only. That alone decides the framing, not the size
        // of the number: 99999999999 saturates and still counts as plain, while "-1" does not.
        bool plain;
    };
    // The cases fit three readings, each used only when the one before gives 0: decimal from the
    // start, hexadecimal from the start, then the largest number anywhere. " 0x1F" is 0 in decimal
    // and 31 in hexadecimal. " bytes 0-99/1234" stops at 11, the b, and never gets to 1234. "
    // g0x10 and 7" has no digit at the start in either base, so the larger of 16 and 7 wins.
    const Length lengths[] = {
        {" 500", 500, true},
        {" 0", 0, true},
        {" 0x1F", 31, false},             // decimal 0, hexadecimal 31
        {" abc", 2748, false},            // the hexadecimal reading of the whole value
        {" size 10 of 20", 20, false},    // the largest number found
        {" bytes 0-99/1234", 11, false},  // hexadecimal reading stops after the b
        {" xyz", 0, false},               // no hexadecimal digit
        {" none", 0, false},
        {"", 0, false},
        {"   ", 0, false},
        {" 42 ", 42, true},
        {" -1", 0xFFFFFFFFu, false},
        {" 99999999999", 0xFFFFFFFFu, true},
        {" g0x10 and 7", 16, false},
        {" length=0x0 0x20", 32, false},
        {" q=5;r=4294967296", 0xFFFFFFFFu, false},
        {" 7, 7", 7, false},
    };
    // The status line has to come first in each case, since a length that arrives before it is
    // recorded as 0.
    for (const Length& l : lengths) {
        Check({"Content-Length:" + l.value,
               {{HTTP_KW_VERSION, "1.1 200 OK"}, {HTTP_HDR_CONTENT_LENGTH, l.value}},
               {.statusCode = 200,
                .statusLine = "HTTP/1.1 200 OK",
                .major = 1,
                .minor = 1,
                .contentLength = l.length,
                .framing = l.plain ? BODY_FRAMING_CONTENT_LENGTH : BODY_FRAMING_NONE,
                .headerLines = {"Content-Length:" + l.value}}});
    }
}

TEST(ResponseStore, FramingAndLocation) {
    // Opens each case below with a status that allows a body, so the length is not forced to 0.
    const HeadLine ok = {HTTP_KW_VERSION, "1.1 200 OK"};
    const Expected base = {.statusCode = 200, .statusLine = "HTTP/1.1 200 OK", .major = 1, .minor = 1};
    // Copies the expectation of the bare status line and replaces what the headers may change.
    // Callers pass the length each time, kNone where no Content-Length is sent.
    auto with = [&base](uint32_t length, int32_t framing, std::vector<std::string> lines, std::string location) {
        Expected e = base;
        e.contentLength = length;
        e.framing = framing;
        e.headerLines = std::move(lines);
        e.location = std::move(location);
        return e;
    };
    // As in a request, chunked takes the framing whichever header comes first, and the length 10
    // stays readable beside it. Chunked alone leaves the length at kNone, not 0. The Location copy
    // loses blanks only, so " \t/x" keeps its tab, and a second Location replaces the copy while
    // both lines stay in the list.
    const Case cases[] = {
        {"chunked before the length",
         {ok, {HTTP_HDR_TRANSFER_ENCODING, " chunked"}, {HTTP_HDR_CONTENT_LENGTH, " 10"}},
         with(10, 2, {"Transfer-Encoding: chunked", "Content-Length: 10"}, "")},
        {"chunked after the length",
         {ok, {HTTP_HDR_CONTENT_LENGTH, " 10"}, {HTTP_HDR_TRANSFER_ENCODING, " gzip,chunked"}},
         with(10, 2, {"Content-Length: 10", "Transfer-Encoding: gzip,chunked"}, "")},
        {"chunked alone",
         {ok, {HTTP_HDR_TRANSFER_ENCODING, " chunked"}},
         with(kNone, 2, {"Transfer-Encoding: chunked"}, "")},
        {"codings in any letter case",
         {ok, {HTTP_HDR_TRANSFER_ENCODING, " Chunked"}},
         with(kNone, 2, {"Transfer-Encoding: Chunked"}, "")},
        {"Location trimmed of spaces",
         {ok, {HTTP_HDR_LOCATION, "   http://a.example/next  "}},
         with(kNone, 0, {"Location:   http://a.example/next  "}, "http://a.example/next")},
        {"Location keeps a tab", {ok, {HTTP_HDR_LOCATION, " \t/x"}}, with(kNone, 0, {"Location: \t/x"}, "\t/x")},
        {"the last Location counts",
         {ok, {HTTP_HDR_LOCATION, " /a"}, {HTTP_HDR_LOCATION, " /b"}},
         with(kNone, 0, {"Location: /a", "Location: /b"}, "/b")},
        {"unlisted header is not in the line list",
         {ok, {kNamed, " 1", "X-Thing"}, {HTTP_HDR_SERVER, " s"}},
         with(kNone, 0, {"Server: s"}, "")},
    };
    for (const Case& c : cases) Check(c);
}

TEST(ResponseStore, UnlistedHeadersGoToTheNamedFields) {
    ResponseProbe response;
    // Names are compared by exact spelling, so "X-Thing" and "x-thing" are two entries, and the
    // second value must not overwrite the first. Values are trimmed like those of listed fields.
    EXPECT_EQ(response.SetNamedField("X-Thing", " 1 ", 3, false, true), 0);
    EXPECT_EQ(response.SetNamedField("x-thing", " 2", 2, false, true), 0);
    EXPECT_EQ(response.NamedFields().size(), 2u);
    EXPECT_EQ(response.NamedFields().at("X-Thing"), "1");
    EXPECT_EQ(response.GetHeaderLineCount(), 0u);
}

}  // namespace
