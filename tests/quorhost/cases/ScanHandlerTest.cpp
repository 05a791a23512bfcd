// SPDX-License-Identifier: MIT
// The scan handler that replay and relay share: responses paired with the
// requests they answer, the policy's verdict and replacement, the digest
// check, and the module's writes set against the replacement.
#include <gtest/gtest.h>
#include <quorhttp/quorhttp.h>

#include <string>
#include <vector>

#include "HostFixture.h"
#include "Policy.h"
#include "ScanHandler.h"

namespace quorhost_test {
namespace {

using quorhost::Policy;
using quorhost::ScanHandler;

class ScanHandlerTest : public HostFixture {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(policy_.Parse(R"({"rules": [
            {"name": "ads", "url": "/ads/", "verdict": "replace",
             "replace": {"status": "HTTP/1.1 403 Forbidden", "body": "no"}},
            {"name": "tools", "point": "response-head", "method": "POST", "verdict": "block"},
            {"name": "exe", "point": "response-head", "digest": true}]})",
                                  "test", &error))
            << error;
    }

    ScanHandler::Answer Scan(uint32_t point, const std::string& url, const Items& items, Items* after = nullptr) {
        ScanRecord* record = NewRecord(point, url, items);
        ScanHandler::Answer answer = scans_.Scan(records_, policy_, record);
        if (after != nullptr) *after = Contents(record);
        FreeRecord(record);
        return answer;
    }
    ScanHandler::Answer Request(const std::string& method, const std::string& target, const std::string& host) {
        return Scan(
            SCAN_REQUEST_HEAD, "http://" + host + target,
            {{SCAN_ITEM_REQUEST_LINE, method + " " + target + " HTTP/1.1"}, {SCAN_ITEM_HEADER_LINE, "Host: " + host}});
    }
    ScanHandler::Answer Response(uint32_t point, const std::string& status, const Items& more = {}) {
        Items items{{SCAN_ITEM_STATUS_LINE, "HTTP/1.1 " + status}};
        items.insert(items.end(), more.begin(), more.end());
        return Scan(point, "", items);
    }

    Policy policy_;
    ScanHandler scans_{2};
};

// Pipelined requests are answered in order; the response's scans name the
// method and host of the request they answer.
TEST_F(ScanHandlerTest, ResponsesTakeTheRequestTheyAnswer) {
    Request("GET", "/a", "a.test");
    Request("POST", "/b", "b.test");
    EXPECT_EQ(scans_.transactions(), 2U);
    EXPECT_TRUE(scans_.RequestsWaiting());

    struct Case {
        uint32_t point;
        const char* status;
        const char* method;
        const char* host;
        int32_t verdict;
        uint64_t txId;
    };
    const Case cases[] = {
        {SCAN_RESPONSE_PRE_HEAD, "100 Continue", "GET", "a.test", VERDICT_PASS, 0},
        {SCAN_RESPONSE_HEAD, "200 OK", "GET", "a.test", VERDICT_PASS, 0},
        {SCAN_RESPONSE_BODY, "200 OK", "GET", "a.test", VERDICT_PASS, 0},
        {SCAN_RESPONSE_HEAD, "201 Created", "POST", "b.test", VERDICT_BLOCK, 1},
        // A response nobody asked for keeps the last request's names, in a transaction of its own.
        {SCAN_RESPONSE_HEAD, "200 OK", "POST", "b.test", VERDICT_BLOCK, 2},
        {SCAN_RESPONSE_BODY, "200 OK", "POST", "b.test", VERDICT_PASS, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(quorhost::PointText(c.point)) + " " + c.status);
        const ScanHandler::Answer answer = Response(c.point, c.status);
        EXPECT_EQ(answer.event.method, c.method);
        EXPECT_EQ(answer.event.hostname, c.host);
        EXPECT_EQ(answer.verdict, c.verdict);
        EXPECT_EQ(answer.event.txId, c.txId);
        EXPECT_FALSE(answer.request);
    }
    EXPECT_FALSE(scans_.RequestsWaiting());
    EXPECT_EQ(scans_.transactions(), 3U);
    EXPECT_EQ(scans_.responseHeads(), 3U);
    // The next request is the transaction after it.
    EXPECT_EQ(Request("GET", "/c", "c.test").event.txId, 3U);
    EXPECT_EQ(scans_.lastStatus(), 200);
    EXPECT_EQ(LiveBlocks(), 0U);
}

TEST_F(ScanHandlerTest, QueueForgetsTheOldestRequestBeyondItsBound) {
    Request("GET", "/1", "one");
    Request("GET", "/2", "two");
    Request("GET", "/3", "three");
    EXPECT_EQ(scans_.transactions(), 3U);
    EXPECT_EQ(Response(SCAN_RESPONSE_HEAD, "200 OK").event.hostname, "two");
    EXPECT_EQ(Response(SCAN_RESPONSE_HEAD, "200 OK").event.hostname, "three");
}

// Whether body bytes follow a head that passed decides what the relay holds.
TEST_F(ScanHandlerTest, BodyFollowsAHeadThatFramesOne) {
    struct Case {
        const char* name;
        bool request;
        const char* method;
        const char* status;
        Items headers;
        bool follows;
    };
    const std::vector<Case> cases = {
        {"request without framing", true, "GET", "", {}, false},
        {"request with a length", true, "PUT", "", {{SCAN_ITEM_HEADER_LINE, "Content-Length: 5"}}, true},
        {"request of length 0", true, "PUT", "", {{SCAN_ITEM_HEADER_LINE, "content-length: 0"}}, false},
        {"chunked request", true, "PUT", "", {{SCAN_ITEM_HEADER_LINE, "Transfer-Encoding: chunked"}}, true},
        {"response to the close", false, "GET", "200 OK", {}, true},
        {"response of length 0", false, "GET", "200 OK", {{SCAN_ITEM_HEADER_LINE, "Content-Length: 0"}}, false},
        {"304", false, "GET", "304 Not Modified", {{SCAN_ITEM_HEADER_LINE, "Content-Length: 9"}}, false},
        {"interim", false, "GET", "100 Continue", {}, false},
        {"response to HEAD", false, "HEAD", "200 OK", {{SCAN_ITEM_HEADER_LINE, "Content-Length: 9"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanHandler scans(4);
        Items request{{SCAN_ITEM_REQUEST_LINE, std::string(c.method) + " /x HTTP/1.1"}};
        if (c.request) request.insert(request.end(), c.headers.begin(), c.headers.end());
        ScanRecord* record = NewRecord(SCAN_REQUEST_HEAD, "/x", request);
        ScanHandler::Answer answer = scans.Scan(records_, policy_, record);
        FreeRecord(record);
        if (!c.request) {
            Items response{{SCAN_ITEM_STATUS_LINE, std::string("HTTP/1.1 ") + c.status}};
            response.insert(response.end(), c.headers.begin(), c.headers.end());
            record = NewRecord(SCAN_RESPONSE_HEAD, "/x", response);
            answer = scans.Scan(records_, policy_, record);
            FreeRecord(record);
        }
        EXPECT_TRUE(answer.head);
        EXPECT_EQ(answer.bodyFollows, c.follows);
    }
}

// A replacement is left in the record; the module's writes of it, in one
// piece or several, are checked against it on their last piece.
TEST_F(ScanHandlerTest, WritesAreSetAgainstTheReplacement) {
    Items after;
    const ScanHandler::Answer answer =
        Scan(SCAN_REQUEST_HEAD, "http://a/ads/x", {{SCAN_ITEM_REQUEST_LINE, "GET /ads/x HTTP/1.1"}}, &after);
    EXPECT_EQ(answer.verdict, VERDICT_REPLACE_MESSAGE);
    EXPECT_EQ(answer.event.rule, "ads");
    EXPECT_EQ(answer.event.result.code, QUOR_HANDLED);
    ASSERT_EQ(after.size(), 2U);
    EXPECT_EQ(after[1], (std::pair<uint32_t, std::string>{SCAN_ITEM_BODY, "no"}));
    const std::string written = after[0].second + "\r\n" + after[1].second;

    auto write = [this](const std::string& piece, bool more) {
        return scans_.Output(2, reinterpret_cast<const uint8_t*>(piece.data()), static_cast<uint32_t>(piece.size()),
                             more ? 1 : 0, QUOR_OUTPUT_MESSAGE);
    };
    const auto whole = write(written, false);
    EXPECT_EQ(whole.matchesReplacement, true);
    EXPECT_EQ(whole.firstLine, "HTTP/1.1 403 Forbidden");

    Scan(SCAN_REQUEST_HEAD, "http://a/ads/y", {{SCAN_ITEM_REQUEST_LINE, "GET /ads/y HTTP/1.1"}});
    const auto first = write(written.substr(0, 10), true);
    EXPECT_FALSE(first.matchesReplacement.has_value());
    EXPECT_FALSE(first.continued);
    const auto last = write(written.substr(10) + "!", false);
    EXPECT_TRUE(last.continued);
    EXPECT_EQ(last.matchesReplacement, false);

    // Without a replacement the host has nothing to compare with.
    EXPECT_FALSE(write("HTTP/1.1 200 OK\r\n\r\n", false).matchesReplacement.has_value());
    EXPECT_EQ(LiveBlocks(), 0U);
}

// The digest the module leaves belongs to the body only where the host
// asked for it and the module kept the flag.
TEST_F(ScanHandlerTest, DigestIsCheckedOnBodiesThatAskedForIt) {
    const std::string body = "MZ\x90";
    const quorhost::Sha1 sha1 = quorhost::ComputeSha1(body);
    Request("GET", "/tool.exe", "a");
    ScanRecord* head = NewRecord(SCAN_RESPONSE_HEAD, "/tool.exe", {{SCAN_ITEM_STATUS_LINE, "HTTP/1.1 200 OK"}});
    EXPECT_TRUE(scans_.Scan(records_, policy_, head).event.askedDigest);
    EXPECT_NE(head->flags & SCAN_FLAG_WANT_DIGEST, 0U);
    FreeRecord(head);

    for (const bool flagKept : {true, false}) {
        for (const bool same : {true, false}) {
            SCOPED_TRACE(std::string(flagKept ? "flag kept" : "flag cleared") + (same ? ", same body" : ", other"));
            ScanRecord* record =
                NewRecord(SCAN_RESPONSE_BODY, "/tool.exe",
                          {{SCAN_ITEM_STATUS_LINE, "HTTP/1.1 200 OK"}, {SCAN_ITEM_BODY, same ? body : body + "x"}});
            std::memcpy(record->bodyDigest, sha1.data(), sha1.size());
            if (flagKept) record->flags |= SCAN_FLAG_WANT_DIGEST;
            const ScanHandler::Answer answer = scans_.Scan(records_, policy_, record);
            FreeRecord(record);
            ASSERT_TRUE(answer.event.digest.has_value());
            if (flagKept)
                EXPECT_EQ(answer.event.digestMatches, same);
            else
                EXPECT_FALSE(answer.event.digestMatches.has_value());
        }
    }
}

TEST(OwnResultTest, EachVerdictMakesItsResult) {
    const std::pair<int32_t, int32_t> cases[] = {
        {VERDICT_PASS, QUOR_PASS},
        {VERDICT_BLOCK, QUOR_BLOCKED},
        {VERDICT_REWRITE_HEAD, QUOR_HANDLED},
        {VERDICT_REPLACE_MESSAGE, QUOR_HANDLED},
        {VERDICT_RESET, QUOR_HANDLED},
        {VERDICT_STOP_INSPECTION, QUOR_STOP_INSPECTION},
        {VERDICT_HANDLED, QUOR_HANDLED},
        {VERDICT_RESET_AND_REPLACE, QUOR_HANDLED},
        {77, QUOR_FAILED},
    };
    for (const auto& [verdict, result] : cases) EXPECT_EQ(quorhost::OwnResult(verdict).code, result) << verdict;
    EXPECT_EQ(quorhost::OwnResult(VERDICT_STOP_INSPECTION).name, "stopped: verdict");
}

}  // namespace
}  // namespace quorhost_test
