// SPDX-License-Identifier: MIT
// The read side: URL assembly and the facts of the transaction a report carries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StreamHarness.h"
#include "stream/MessageFacts.h"

namespace streamtest {
namespace {

class Metadata : public ::testing::Test, public ProcessorRig {
protected:
    std::string Url() const {
        std::string url = "stale";
        processor.BuildUrl(Newest(), url);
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
        {"PROPFIND /dav HTTP/1.1\r\nHost: h\r\n\r\n", 0, "http://h/dav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.request)) + " scheme " + std::to_string(c.scheme));
        EXPECT_EQ(Feed(kRequest, c.request, c.scheme), STREAM_COMPLETE);
        EXPECT_EQ(Url(), c.url);
        StreamProcessorPeer::ClearTransactions(processor);
    }
}

TEST_F(Metadata, FactsOfEachMessageOfATransaction) {
    Feed(kRequest,
         "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nUser-Agent: UA/1\r\nReferer: http://r/\r\nX-Unlisted: 1\r\n\r\n");
    // The response's body is still to come: a complete exchange is dropped.
    Feed(kResponse, "HTTP/1.1 302 Found\r\nLocation:  /next \r\nContent-Length: 5\r\n\r\n");
    const CHttpTransaction* t = Newest();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(MethodName(t), "CONNECT");
    const MessageFacts request = FactsOf(*t, STREAM_REQUEST);
    EXPECT_EQ(request.method, "CONNECT");
    EXPECT_EQ(request.startLine, "CONNECT h:1 HTTP/1.1");
    EXPECT_EQ(request.userAgent, "UA/1");
    EXPECT_EQ(request.referer, "http://r/");
    EXPECT_EQ(request.fields->HeaderLines(),
              (std::vector<std::string>{"Host: h:1", "User-Agent: UA/1", "Referer: http://r/"}));
    const MessageFacts response = FactsOf(*t, STREAM_RESPONSE);
    EXPECT_EQ(response.startLine, "HTTP/1.1 302 Found");
    EXPECT_EQ(response.location, "/next");
    EXPECT_EQ(response.fields->HeaderLines(), (std::vector<std::string>{"Location:  /next ", "Content-Length: 5"}));
}

TEST_F(Metadata, AnExtensionMethodReadsAsSent) {
    Feed(kRequest, "MKCOL /new HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(MethodName(Newest()), "MKCOL");
    EXPECT_EQ(Newest()->request.GetHttpMethod(), HTTP_METHOD_NONE) << "no listed method";
}

TEST_F(Metadata, NothingToReportWithoutTransaction) {
    std::string url = "stale";
    processor.BuildUrl(nullptr, url);
    EXPECT_EQ(url, "");
    EXPECT_EQ(MethodName(nullptr), "");
    EXPECT_EQ(DigestOf(nullptr, STREAM_RESPONSE), nullptr);
}

}  // namespace
}  // namespace streamtest
