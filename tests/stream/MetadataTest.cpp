// The read side: URL assembly and the facts of the newest transaction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StreamHarness.h"

namespace streamtest {
namespace {

// Each test gets a fresh rig, so the table starts empty and the stored stream key is kKey.
class Metadata : public ::testing::Test, public ProcessorRig {
protected:
    std::string Url() const {
        // Starts non-empty so that a BuildUrl call which leaves its argument alone shows up as
        // "stale" instead of passing for an empty URL.
        std::string url = "stale";
        processor.BuildUrl(url);
        return url;
    }
};

TEST_F(Metadata, BuildUrl) {
    struct Case {
        const char* request;
        uint32_t scheme;
        const char* url;
    };
    const Case cases[] = {
        {"GET /a?b HTTP/1.1\r\nHost: www.example.test\r\n\r\n", 0, "http://www.example.test/a?b"},
        {"GET /a?b HTTP/1.1\r\nHost: www.example.test\r\n\r\n", 1, "https://www.example.test/a?b"},
        {"GET /a HTTP/1.1\r\nHost: h\r\n\r\n", 2, "http://h/a"},
        {"OPTIONS * HTTP/1.1\r\nHost: h.test:8080\r\n\r\n", 0, "http://h.test:8080"},
        {"CONNECT tunnel.test:443 HTTP/1.1\r\nHost: tunnel.test:443\r\n\r\n", 0, "http://tunnel.test:443"},
        {"GET https://proxy.test/x?y HTTP/1.1\r\nHost: other\r\n\r\n", 0, "https://proxy.test/x?y"},
        {"GET ftp://Files.TEST:21/%41 HTTP/1.1\r\n\r\n", 1, "ftp://Files.TEST:21/%41"},
        {"GET /only/path HTTP/1.0\r\n\r\n", 0, "http:///only/path"},
        {"get /lower HTTP/1.1\r\nhost:  Mixed.Case \r\n\r\n", 0, "http://Mixed.Case/lower"},
        {"POST relative HTTP/1.1\r\nHost: h\r\n\r\n", 0, "relative"},
    };
    for (const Case& c : cases) {
        // PrintToString escapes the line ends, so a failing request is shown on one line.
        SCOPED_TRACE(testing::PrintToString(std::string(c.request)) + " scheme " + std::to_string(c.scheme));
        EXPECT_EQ(Feed(kRequest, c.request, c.scheme), STREAM_COMPLETE);
        EXPECT_EQ(Url(), c.url);
        // Without this, a case whose request made no transaction would be checked against the URL
        // of the case before it.
        processor.ClearTransactions();
    }
}

TEST_F(Metadata, ForwardsTheNewestTransactionsFields) {
    Feed(kRequest,
         "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nUser-Agent: UA/1\r\nReferer: http://r/\r\nX-Unlisted: 1\r\n\r\n");
    // The response's body is still to come: a complete exchange is dropped.
    Feed(kResponse, "HTTP/1.1 302 Found\r\nLocation:  /next \r\nContent-Length: 5\r\n\r\n");
    std::string text;
    processor.QueryMethodName(text);
    EXPECT_EQ(text, "CONNECT");
    EXPECT_EQ(processor.QueryMethodId(), HTTP_METHOD_CONNECT);
    EXPECT_STREQ(processor.GetRequestTarget(), "h:1");
    processor.GetRequestLine(text);
    EXPECT_EQ(text, "CONNECT h:1 HTTP/1.1");
    processor.GetStatusLine(text);
    EXPECT_EQ(text, "HTTP/1.1 302 Found");
    processor.GetHost(text);
    EXPECT_EQ(text, "h:1");
    processor.GetUserAgent(text);
    EXPECT_EQ(text, "UA/1");
    processor.GetReferer(text);
    EXPECT_EQ(text, "http://r/");
    processor.GetLocation(text);
    EXPECT_EQ(text, "/next");
    std::vector<std::string> lines;
    processor.GetRequestHeaderLines(lines);
    // X-Unlisted was sent but is missing here, so the list holds the header lines the processor
    // keeps, not all that arrived.
    EXPECT_EQ(lines, (std::vector<std::string>{"Host: h:1", "User-Agent: UA/1", "Referer: http://r/"}));
    processor.GetResponseHeaderLines(lines);
    // The list is replaced, not appended to: none of the request's lines are left in it. Lines
    // keep their inner and trailing spaces, whereas GetLocation above returned the trimmed
    // "/next".
    EXPECT_EQ(lines, (std::vector<std::string>{"Location:  /next ", "Content-Length: 5"}));
    EXPECT_TRUE(processor.HasCompleteHead(kRequest, kKey));
    EXPECT_TRUE(processor.HasCompleteHead(kResponse, kKey));
    EXPECT_FALSE(processor.HasCompleteHead(kResponse, kKey + 1)) << "another key has nothing";
}

// With no transaction the getters differ in what they leave behind: strings are emptied, the
// method id is HTTP_METHOD_NONE, pointers are null, and line lists stay as they were.
TEST_F(Metadata, NothingToReportWithoutTransaction) {
    EXPECT_EQ(Url(), "");
    std::string text = "stale";
    processor.QueryMethodName(text);
    EXPECT_EQ(text, "");
    EXPECT_EQ(processor.QueryMethodId(), HTTP_METHOD_NONE);
    EXPECT_EQ(processor.GetRequestTarget(), nullptr);
    for (auto get : {&CHttpStreamProcessor::GetRequestLine, &CHttpStreamProcessor::GetStatusLine,
                     &CHttpStreamProcessor::GetLocation, &CHttpStreamProcessor::GetHost,
                     &CHttpStreamProcessor::GetReferer, &CHttpStreamProcessor::GetUserAgent}) {
        // Set again in each round, because the getter before has already emptied it and would hide
        // one that writes nothing.
        text = "stale";
        (processor.*get)(text);
        EXPECT_EQ(text, "");
    }
    std::vector<std::string> lines = {"kept"};
    processor.GetRequestHeaderLines(lines);
    processor.GetResponseHeaderLines(lines);
    // A caller that reuses a vector must clear it itself, since old lines survive when there is no
    // transaction.
    EXPECT_EQ(lines, std::vector<std::string>{"kept"});
    EXPECT_EQ(processor.GetFieldManager(kRequest, kKey), nullptr);
    EXPECT_FALSE(processor.HasCompleteHead(kRequest, kKey));
    EXPECT_EQ(Transactions(), 0u) << "asking creates nothing";
}

// The URL reader takes no key argument and looks under the key given to SetStreamKey, while Feed
// files its chunks under kKey. Moving the stored key to 8081 hides the request, and moving it back
// to 8080 finds it again, so changing the key discards nothing.
TEST_F(Metadata, MetadataUsesTheStoredStreamKey) {
    Feed(kRequest, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
    processor.SetStreamKey(kKey + 1);
    EXPECT_EQ(Url(), "");
    processor.SetStreamKey(kKey);
    EXPECT_EQ(Url(), "http://h/a");
}

// Newest means the request that arrived last, while a response goes to the oldest request still
// waiting. The two differ here, so the URL and request line come from /second while the status
// line stays empty.
TEST_F(Metadata, PipelinedRequestsReportTheSecond) {
    Feed(kRequest, "GET /first HTTP/1.1\r\nHost: h\r\n\r\n");
    Feed(kRequest, "GET /second HTTP/1.1\r\nHost: h\r\n\r\n");
    // The cut inside a header name keeps the response head open, so the first transaction is still
    // in the table during the checks.
    EXPECT_EQ(Feed(kResponse, "HTTP/1.1 200 OK\r\nContent-Le"), STREAM_NEED_MORE);
    EXPECT_EQ(Url(), "http://h/second");
    std::string line;
    processor.GetRequestLine(line);
    EXPECT_EQ(line, "GET /second HTTP/1.1");
    processor.GetStatusLine(line);
    EXPECT_EQ(line, "") << "the response being parsed belongs to the first transaction";
    EXPECT_FALSE(processor.HasCompleteHead(kResponse, kKey));
}

// A complete head seen earlier must not be remembered once the table has been cleared.
TEST_F(Metadata, ClearedTableHasNoCompleteHead) {
    Feed(kRequest, "GET / HTTP/1.1\r\n\r\n");
    Feed(kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    processor.ClearTransactions();
    EXPECT_FALSE(processor.HasCompleteHead(kRequest, kKey));
    EXPECT_FALSE(processor.HasCompleteHead(kResponse, kKey));
}

}  // namespace
}  // namespace streamtest
