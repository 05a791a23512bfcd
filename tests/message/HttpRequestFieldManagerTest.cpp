// SPDX-License-Identifier: MIT
#include "message/HttpRequestFieldManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FieldProbes.h"

namespace {

using messagetest::FeedHead;
using messagetest::HeadLine;
using messagetest::kNamed;
using messagetest::RequestProbe;
using messagetest::Snapshot;

// What a request head leaves behind. Members left out of a case keep the
// values of a new request.
struct Expected {
    // Cases set members by name, and designated initializers must follow the order of declaration,
    // so moving a member here breaks the cases that use it.
    std::vector<int32_t> results = {};  // one per line; empty: every line 0
    int32_t method = 0;
    std::string target = {};  // empty: GetRequestTarget gives null
    // 0 and 0 also stand for "no version read", which is what a request line without a version
    // leaves.
    uint32_t major = 0;
    uint32_t minor = 0;
    std::string requestLine = {};
    uint32_t contentLength = 0;
    int32_t framing = BODY_FRAMING_NONE;
    // In order of arrival, each line made of the table's keyword and the value exactly as
    // received, untrimmed.
    std::vector<std::string> headerLines = {};
    // This and the two members below are the copies the request keeps for itself, trimmed by their
    // own rule; see CopiesAndHeaderLines.
    std::string host = {};
    std::string userAgent = {};
    std::string referer = {};
};

struct Case {
    const char* name;
    std::vector<HeadLine> lines;
    Expected expected;
};

// Feeds the lines into a new request and compares everything it exposes. Members that a case
// leaves out are compared too, with the values of a new request, so a case that names only a
// method also proves that no target, host or header line appeared.
void Check(const Case& c) {
    SCOPED_TRACE(c.name);
    RequestProbe request;
    const std::vector<int32_t> results = FeedHead(request, c.lines);
    const Expected& e = c.expected;
    // An empty list is widened to one 0 for each line, so the number of results is checked as well
    // as their values.
    EXPECT_EQ(results, e.results.empty() ? std::vector<int32_t>(c.lines.size(), 0) : e.results);
    const auto s = Snapshot(request);
    EXPECT_EQ(s.method, e.method);
    EXPECT_EQ(s.target, e.target);
    // An empty target string in the snapshot cannot show whether the pointer was null, so the
    // pointer is tested separately. A request without a target must give null, not an empty text.
    EXPECT_EQ(request.GetRequestTarget() == nullptr, e.target.empty());
    EXPECT_EQ(s.major, e.major);
    EXPECT_EQ(s.minor, e.minor);
    EXPECT_EQ(s.requestLine, e.requestLine);
    EXPECT_EQ(s.contentLength, e.contentLength);
    EXPECT_EQ(s.framing, e.framing);
    EXPECT_EQ(s.headerLines, e.headerLines);
    // The count is kept for callers who do not walk the lines, so it has to match the list.
    EXPECT_EQ(request.GetHeaderLineCount(), e.headerLines.size());
    EXPECT_EQ(s.host, e.host);
    EXPECT_EQ(s.userAgent, e.userAgent);
    EXPECT_EQ(s.referer, e.referer);
}

TEST(RequestStore, NewRequest) {
    RequestProbe request;
    EXPECT_EQ(request.GetKind(), HTTP_MESSAGE_REQUEST);
    // A new request starts at length 0, whereas a new response starts at 0xFFFFFFFF. Code that
    // handles both kinds cannot use one value for "no length yet".
    EXPECT_EQ(request.GetContentLength(), 0u);
    EXPECT_EQ(request.GetHttpMethod(), HTTP_METHOD_NONE);
    EXPECT_EQ(request.GetRequestTarget(), nullptr);
}

TEST(RequestStore, RequestLine) {
    // The rest of the line is split at the last " HTTP/" in any letter case: "/a HTTP/1.1
    // HTTP/1.0" has target "/a HTTP/1.1" and version 1.0. The marker needs its blank and some text
    // in front. "/aHTTP/1.1" has no marker and is all target, and in " HTTP/1.1" the marker stands
    // at the start, so it is the target itself. Blanks around the target are dropped.
    const Case cases[] = {
        {"plain",
         {{HTTP_METHOD_GET, "/images/logo.png HTTP/1.1"}},
         {.method = 3,
          .target = "/images/logo.png",
          .major = 1,
          .minor = 1,
          .requestLine = "GET /images/logo.png HTTP/1.1"}},
        // The matcher took "get " and "http/" regardless of case; the line
        // is recorded under the table's keyword, the rest as received.
        {"lower case",
         {{HTTP_METHOD_GET, "/a http/1.0"}},
         {.method = 3, .target = "/a", .major = 1, .minor = 0, .requestLine = "GET /a http/1.0"}},
        {"mixed case version keyword",
         {{HTTP_METHOD_POST, "/form hTtP/1.1"}},
         {.method = 4, .target = "/form", .major = 1, .minor = 1, .requestLine = "POST /form hTtP/1.1"}},
        {"the last version marker wins",
         {{HTTP_METHOD_GET, "/a HTTP/1.1 HTTP/1.0"}},
         {.method = 3, .target = "/a HTTP/1.1", .major = 1, .minor = 0, .requestLine = "GET /a HTTP/1.1 HTTP/1.0"}},
        // A method and one target without a version: HTTP/0.9, as servers read it.
        {"no version", {{HTTP_METHOD_GET, "/a"}}, {.method = 3, .target = "/a", .requestLine = "GET /a"}},
        {"version keyword without a blank before it",
         {{HTTP_METHOD_GET, "/aHTTP/1.1"}},
         {.method = 3, .target = "/aHTTP/1.1", .requestLine = "GET /aHTTP/1.1"}},
        {"marker at the very start is the target",
         {{HTTP_METHOD_GET, " HTTP/1.1"}},
         {.method = 3, .target = "HTTP/1.1", .requestLine = "GET  HTTP/1.1"}},
        {"marker without a version", {{HTTP_METHOD_GET, "/ HTTP/"}}, {.method = 3, .requestLine = "GET / HTTP/"}},
        {"shorter than the marker", {{HTTP_METHOD_GET, "/"}}, {.method = 3, .target = "/", .requestLine = "GET /"}},
        {"empty rest of line", {{HTTP_METHOD_GET, ""}}, {.method = 3, .requestLine = "GET "}},
        {"2.0 is stored as 1.1",
         {{HTTP_METHOD_GET, "/a HTTP/2.0"}},
         {.method = 3, .target = "/a", .major = 1, .minor = 1, .requestLine = "GET /a HTTP/2.0"}},
        {"a single digit version fails",
         {{HTTP_METHOD_GET, "/a HTTP/2"}},
         {.method = 3, .requestLine = "GET /a HTTP/2"}},
        {"text after the version is ignored",
         {{HTTP_METHOD_GET, "/a HTTP/1.0 extra"}},
         {.method = 3, .target = "/a", .major = 1, .minor = 0, .requestLine = "GET /a HTTP/1.0 extra"}},
        {"two blanks before the target",
         {{HTTP_METHOD_GET, " /a HTTP/1.1"}},
         {.method = 3, .target = "/a", .major = 1, .minor = 1, .requestLine = "GET  /a HTTP/1.1"}},
        {"blanks before the marker",
         {{HTTP_METHOD_GET, "/a    HTTP/1.1"}},
         {.method = 3, .target = "/a", .major = 1, .minor = 1, .requestLine = "GET /a    HTTP/1.1"}},
        {"a second request line replaces the first",
         {{HTTP_METHOD_GET, "/a HTTP/1.1"}, {HTTP_METHOD_POST, "/b HTTP/1.0"}},
         {.method = 4, .target = "/b", .major = 1, .minor = 0, .requestLine = "POST /b HTTP/1.0"}},
        {"a second request line that does not parse keeps target and version",
         {{HTTP_METHOD_GET, "/a HTTP/1.1"}, {HTTP_METHOD_DELETE, "/b"}},
         {.method = 6, .target = "/a", .major = 1, .minor = 1, .requestLine = "DELETE /b"}},
        {"status line keyword in a request", {{HTTP_KW_VERSION, "1.1 200 OK"}}, {.results = {1}}},
        {"status line keyword after a request line changes nothing",
         {{HTTP_METHOD_GET, "/a HTTP/1.1"}, {HTTP_KW_VERSION, "1.0 200 OK"}},
         {.results = {0, 1}, .method = 3, .target = "/a", .major = 1, .minor = 1, .requestLine = "GET /a HTTP/1.1"}},
    };
    // A request line that does not parse still gives result 0 and still replaces the method and
    // the recorded line; only target and version stay as they were. "/a HTTP/2" on a new request
    // thus leaves a null target, and DELETE "/b" after a complete line leaves "/a" and 1.1. Result
    // 1 is kept for a status line, which changes nothing at all.
    for (const Case& c : cases) Check(c);
}

TEST(RequestStore, EveryMethodKeywordOpensTheRequestLine) {
    // Relies on the method identifiers running without a gap from HEAD (2) to PATCH (10).
    for (int32_t id = HTTP_METHOD_HEAD; id <= HTTP_METHOD_PATCH; ++id) {
        SCOPED_TRACE(KeywordText(id));
        RequestProbe request;
        EXPECT_EQ(request.SetField(id, "* HTTP/1.1", 10, false, true), 0);
        EXPECT_EQ(request.GetHttpMethod(), id);
        // No separator is added, because the keyword brings its own blank: "GET " and "* HTTP/1.1"
        // give "GET * HTTP/1.1".
        EXPECT_EQ(request.RequestLine(), KeywordText(id) + "* HTTP/1.1");
        ASSERT_NE(request.GetRequestTarget(), nullptr);
        EXPECT_STREQ(request.GetRequestTarget(), "*");
        // The request line is kept apart and must not count as a header line.
        EXPECT_EQ(request.GetHeaderLineCount(), 0u);
    }
}

TEST(RequestStore, ContentLengthAndFraming) {
    const HeadLine get = {HTTP_METHOD_GET, "/ HTTP/1.1"};
    const Expected base = {.method = 3, .target = "/", .major = 1, .minor = 1, .requestLine = "GET / HTTP/1.1"};
    // Copies the expectation of the plain GET line and changes only what a framing header can
    // affect. The framing numbers in the cases are 0 for none, 1 for a Content-Length and 2 for
    // chunked.
    auto with = [&base](uint32_t length, int32_t framing, std::vector<std::string> lines) {
        Expected e = base;
        e.contentLength = length;
        e.framing = framing;
        e.headerLines = std::move(lines);
        return e;
    };
    // The length is read as a decimal number from the front of the value: " 12abc" gives 12, and "
    // 0x10" gives 0 because reading stops at the x. "-1" wraps and too large a number saturates,
    // both to 0xFFFFFFFF. Any Content-Length sets framing 1, even one without digits. Chunked sets
    // framing 2 whichever header comes first, and the length is still recorded beside it, so
    // readers must look at the framing before they use the length.
    const Case cases[] = {
        {"decimal", {get, {HTTP_HDR_CONTENT_LENGTH, " 42"}}, with(42, 1, {"Content-Length: 42"})},
        {"digits then letters", {get, {HTTP_HDR_CONTENT_LENGTH, " 12abc"}}, with(12, 1, {"Content-Length: 12abc"})},
        {"no digits", {get, {HTTP_HDR_CONTENT_LENGTH, " abc"}}, with(0, 1, {"Content-Length: abc"})},
        {"empty", {get, {HTTP_HDR_CONTENT_LENGTH, ""}}, with(0, 1, {"Content-Length:"})},
        {"hexadecimal is not read", {get, {HTTP_HDR_CONTENT_LENGTH, " 0x10"}}, with(0, 1, {"Content-Length: 0x10"})},
        {"minus one wraps", {get, {HTTP_HDR_CONTENT_LENGTH, " -1"}}, with(0xFFFFFFFFu, 1, {"Content-Length: -1"})},
        {"too large saturates",
         {get, {HTTP_HDR_CONTENT_LENGTH, " 99999999999"}},
         with(0xFFFFFFFFu, 1, {"Content-Length: 99999999999"})},
        {"tab before the digits", {get, {HTTP_HDR_CONTENT_LENGTH, "\t7"}}, with(7, 1, {"Content-Length:\t7"})},
        {"the last Content-Length counts",
         {get, {HTTP_HDR_CONTENT_LENGTH, " 5"}, {HTTP_HDR_CONTENT_LENGTH, " 6"}},
         with(6, 1, {"Content-Length: 5", "Content-Length: 6"})},
        {"chunked before the length",
         {get, {HTTP_HDR_TRANSFER_ENCODING, " chunked"}, {HTTP_HDR_CONTENT_LENGTH, " 10"}},
         with(10, 2, {"Transfer-Encoding: chunked", "Content-Length: 10"})},
        {"chunked after the length",
         {get, {HTTP_HDR_CONTENT_LENGTH, " 10"}, {HTTP_HDR_TRANSFER_ENCODING, " gzip, chunked"}},
         with(10, 2, {"Content-Length: 10", "Transfer-Encoding: gzip, chunked"})},
        {"chunked alone", {get, {HTTP_HDR_TRANSFER_ENCODING, " chunked"}}, with(0, 2, {"Transfer-Encoding: chunked"})},
        {"codings in any letter case",
         {get, {HTTP_HDR_TRANSFER_ENCODING, " Chunked"}},
         with(0, 2, {"Transfer-Encoding: Chunked"})},
        {"chunked wins over a length that comes after it",
         {get, {HTTP_HDR_TRANSFER_ENCODING, " CHUNKED"}, {HTTP_HDR_CONTENT_LENGTH, " 39"}},
         with(39, 2, {"Transfer-Encoding: CHUNKED", "Content-Length: 39"})},
        // Chunked anywhere but last is ambiguous; the body is de-chunked, as
        // peers that take chunked from anywhere in the list read it.
        {"chunked not last is read as chunked",
         {get, {HTTP_HDR_CONTENT_LENGTH, " 4"}, {HTTP_HDR_TRANSFER_ENCODING, " chunked, gzip"}},
         with(4, 2, {"Content-Length: 4", "Transfer-Encoding: chunked, gzip"})},
        {"the Transfer-Encoding lines make one list",
         {get, {HTTP_HDR_TRANSFER_ENCODING, " chunked"}, {HTTP_HDR_TRANSFER_ENCODING, " gzip"}},
         with(0, 2, {"Transfer-Encoding: chunked", "Transfer-Encoding: gzip"})},
        {"another coding", {get, {HTTP_HDR_TRANSFER_ENCODING, " gzip"}}, with(0, 0, {"Transfer-Encoding: gzip"})},
        // Servers read a HEAD request's body like any other.
        {"HEAD announces a body like any request",
         {{HTTP_METHOD_HEAD, "/ HTTP/1.1"}, {HTTP_HDR_CONTENT_LENGTH, " 100"}},
         {.method = 2,
          .target = "/",
          .major = 1,
          .minor = 1,
          .requestLine = "HEAD / HTTP/1.1",
          .contentLength = 100,
          .framing = 1,
          .headerLines = {"Content-Length: 100"}}},
        {"two lengths: the longer",
         {{HTTP_HDR_CONTENT_LENGTH, " 50"}, {HTTP_METHOD_HEAD, "/ HTTP/1.1"}, {HTTP_HDR_CONTENT_LENGTH, " 100"}},
         {.method = 2,
          .target = "/",
          .major = 1,
          .minor = 1,
          .requestLine = "HEAD / HTTP/1.1",
          .contentLength = 100,
          .framing = 1,
          .headerLines = {"Content-Length: 50", "Content-Length: 100"}}},
        // The method is the one known when the length arrives.
        {"length before the HEAD line",
         {{HTTP_HDR_CONTENT_LENGTH, " 100"}, {HTTP_METHOD_HEAD, "/ HTTP/1.1"}},
         {.method = 2,
          .target = "/",
          .major = 1,
          .minor = 1,
          .requestLine = "HEAD / HTTP/1.1",
          .contentLength = 100,
          .framing = 1,
          .headerLines = {"Content-Length: 100"}}},
    };
    // Framing here is wider than IsChunked, which says no to "chunked, gzip". It also spans
    // several Transfer-Encoding lines: a stored field keeps only its latest occurrence, here
    // "gzip", yet the framing remains 2, so it cannot be worked out from the stored value alone.
    for (const Case& c : cases) Check(c);
}

TEST(RequestStore, CopiesAndHeaderLines) {
    const Case cases[] = {
        {"copies are trimmed of spaces only",
         {{HTTP_HDR_HOST, "  www.example.com  "},
          {HTTP_HDR_USER_AGENT, " Mozilla/5.0\t "},
          {HTTP_HDR_REFERER, " http://ref.example/p \r"}},
         {.headerLines = {"Host:  www.example.com  ", "User-Agent: Mozilla/5.0\t ", "Referer: http://ref.example/p \r"},
          .host = "www.example.com",
          .userAgent = "Mozilla/5.0\t",
          .referer = "http://ref.example/p \r"}},
        {"two Host headers",
         {{HTTP_HDR_HOST, " a.example"}, {HTTP_HDR_HOST, " b.example"}},
         {.headerLines = {"Host: a.example", "Host: b.example"}, .host = "b.example"}},
        {"listed headers are recorded under the table's spelling",
         {{HTTP_HDR_ACCEPT, " */*"}, {HTTP_HDR_X_FLASH_VERSION, " 9"}, {HTTP_HDR_ETAG, "\"x\""}},
         {.headerLines = {"Accept: */*", "x-flash-version: 9", "ETag:\"x\""}}},
        {"an unlisted header is not in the line list",
         {{HTTP_HDR_ACCEPT, " */*"}, {kNamed, " v", "X-Custom"}},
         {.headerLines = {"Accept: */*"}}},
        {"line ends are no header lines", {{HTTP_KW_CRLF, ""}, {HTTP_KW_LF, ""}}, {}},
    };
    // Repeated headers differ by place: the copy holds the last value ("b.example"), while the
    // line list holds both in order. Line ends are accepted with result 0 but leave no trace.
    for (const Case& c : cases) Check(c);
}

TEST(RequestStore, UnlistedHeadersGoToTheNamedFields) {
    RequestProbe request;
    // A request trims named values by the rule of the plain store, so " v " becomes "v", and it
    // records no header line for them. A listed header would have been counted.
    EXPECT_EQ(request.SetNamedField("X-Custom", " v ", 3, false, true), 0);
    EXPECT_EQ(request.NamedFields().at("X-Custom"), "v");
    EXPECT_TRUE(request.ListedFields().empty());
    EXPECT_EQ(request.GetHeaderLineCount(), 0u);
}

// A partial value is only stored; what it means waits for the completing call.
TEST(RequestStore, IncompleteLinesAreNotInterpreted) {
    RequestProbe request;
    // The value is a whole request line, but the last argument says that more may come, so neither
    // method nor line may be set yet.
    EXPECT_EQ(request.SetField(HTTP_METHOD_GET, "/a HTTP/1.1", 11, false, false), 0);
    EXPECT_EQ(request.SetField(HTTP_HDR_HOST, " h", 2, false, false), 0);
    // Even the keyword that a request rejects gives 0 here. The rejection belongs to interpreting
    // the line, so result 1 appears only with the completing call.
    EXPECT_EQ(request.SetField(HTTP_KW_VERSION, "1.1 200", 7, false, false), 0);
    const auto s = Snapshot(request);
    EXPECT_EQ(s.method, 0);
    EXPECT_EQ(s.requestLine, "");
    EXPECT_EQ(s.host, "");
    EXPECT_TRUE(s.headerLines.empty());
}

}  // namespace
