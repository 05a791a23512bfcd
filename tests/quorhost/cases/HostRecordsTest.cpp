// SPDX-License-Identifier: MIT
// The host's side of a scan record: what it reads for the policy, how it
// leaves a replacement or a rewritten head, and what it refuses to read.
#include <gtest/gtest.h>
#include <quorhttp/quorhttp.h>

#include <string>
#include <string_view>

#include "HostFixture.h"
#include "HostRecords.h"
#include "Policy.h"

namespace quorhost_test {
namespace {

using quorhost::HeaderName;
using quorhost::HeaderValue;
using quorhost::RecordContents;
using quorhost::RequestMethodOf;

// Builds scan records in the engine's memory, runs the record functions on them and compares the
// items, head text and counters that result. The record tests keep one order: NewRecord, the call
// under test, the checks on its result, FreeRecord, and then LiveBlocks, which can reach zero only
// once the record and its items are released. Violations counts refused memory and adds up over a
// test. The test of header and request lines works on plain text and needs no engine.
TEST(HostRecordTextTest, HeaderLinesAndRequestLines) {
    struct Case {
        std::string_view line;
        std::string_view name;
        std::string_view value;
    };
    // Blanks and tabs go from both sides of the colon and from the end: "Content-Length \t:  12
    // \t" gives "Content-Length" and "12". A line without a colon is all name, so its empty value
    // looks the same as that of "X-Empty:".
    const Case headers[] = {
        {"Host: example.test", "Host", "example.test"},
        {"Host:example.test", "Host", "example.test"},
        {"Content-Length \t:  12 \t", "Content-Length", "12"},
        {"X-Empty:", "X-Empty", ""},
        {"no colon at all", "no colon at all", ""},
    };
    for (const Case& c : headers) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(HeaderName(c.line), c.name);
        EXPECT_EQ(HeaderValue(c.line), c.value);
    }
    // Names compare without regard to case but over their whole length: one extra "s" is enough to
    // make them differ.
    EXPECT_TRUE(quorhost::SameName("CONTENT-length", "content-length"));
    EXPECT_FALSE(quorhost::SameName("content-lengths", "content-length"));

    // Servers take blanks or a tab before the method and between it and the target.
    const std::pair<std::string_view, std::string_view> methods[] = {
        {"GET /a HTTP/1.1", "GET"},
        {"  POST /a HTTP/1.1", "POST"},
        {"\tHEAD\t/ HTTP/1.0", "HEAD"},
        {"OPTIONS", "OPTIONS"},
        {"   ", ""},
    };
    // A line with nothing after the method is still a method, and a line of blanks gives an empty
    // one.
    for (const auto& [line, method] : methods) EXPECT_EQ(RequestMethodOf(line), method) << line;
}

// Each TEST_F gets its own fixture object, and with it its own engine and counters.
class HostRecordsTest : public HostFixture {};

TEST_F(HostRecordsTest, ReadsWhatThePolicyMatchesOn) {
    // The blank before PUT, the lower-case "host" and the blanks round its value must not show in
    // the results. The case of the value itself is kept: "Example.Test".
    ScanRecord* request = NewRecord(SCAN_REQUEST_HEAD, "http://example.test/a",
                                    {{SCAN_ITEM_REQUEST_LINE, " PUT /a HTTP/1.1"},
                                     {SCAN_ITEM_HEADER_LINE, "host:  Example.Test "},
                                     {SCAN_ITEM_HEADER_LINE, "Content-Length: 3"},
                                     {SCAN_ITEM_BODY, "abc"}});
    const RecordContents read = records_.Read(request);
    EXPECT_EQ(read.view.point, SCAN_REQUEST_HEAD);
    EXPECT_EQ(read.view.url, "http://example.test/a");
    EXPECT_EQ(read.requestMethod, "PUT");
    EXPECT_EQ(read.requestHost, "Example.Test");
    EXPECT_EQ(read.protocol, "HTTP/1.1");
    // A request has no status line, which reads as -1.
    EXPECT_EQ(read.view.status, -1);
    // Only header items count here. The request line and the body are items of the same list but
    // are not among the header lines.
    EXPECT_EQ(read.view.headerLines.size(), 2U);
    ASSERT_TRUE(read.view.hasBody);
    EXPECT_EQ(read.view.body, "abc");
    // The item belongs to the record, so it is looked at before FreeRecord gives it back.
    ASSERT_NE(read.bodyItem, nullptr);
    EXPECT_EQ(read.bodyItem->length, 3U);
    FreeRecord(request);

    // A status is three digits after the protocol, or none.
    struct Case {
        const char* line;
        int status;
        std::string_view protocol;
    };
    // "2x4" and "20" are not three digits, so both give -1, yet the protocol before them is still
    // read.
    const Case statuses[] = {
        {"HTTP/1.1 204 No Content", 204, "HTTP/1.1"},
        {"HTTP/1.0 304", 304, "HTTP/1.0"},
        {"HTTP/1.1 2x4 Odd", -1, "HTTP/1.1"},
        {"HTTP/1.1 20", -1, "HTTP/1.1"},
        {"HTTP/1.1", -1, "HTTP/1.1"},
    };
    for (const Case& c : statuses) {
        SCOPED_TRACE(c.line);
        ScanRecord* response = NewRecord(SCAN_RESPONSE_HEAD, "/", {{SCAN_ITEM_STATUS_LINE, c.line}});
        const RecordContents contents = records_.Read(response);
        EXPECT_EQ(contents.view.status, c.status);
        EXPECT_EQ(contents.protocol, c.protocol);
        EXPECT_FALSE(contents.view.hasBody);
        FreeRecord(response);
    }
    // Covers the request and the five responses, each freed before the next was made.
    EXPECT_EQ(LiveBlocks(), 0U);
    EXPECT_EQ(Violations(), 0U);
}

TEST_F(HostRecordsTest, ReplacementTakesThePlaceOfEveryItem) {
    for (const std::string body : {"<h1>blocked</h1>", ""}) {
        SCOPED_TRACE(body.empty() ? "without a body" : "with a body");
        ScanRecord* record = NewRecord(SCAN_REQUEST_HEAD, "/ads",
                                       {{SCAN_ITEM_REQUEST_LINE, "GET /ads HTTP/1.1"},
                                        {SCAN_ITEM_HEADER_LINE, "Host: a"},
                                        {SCAN_ITEM_BODY, "request body"}});
        // The length follows the body: 16 for "<h1>blocked</h1>", 0 for the empty one.
        const std::string head = "HTTP/1.1 403 Forbidden\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        records_.ReplaceMessage(record, {head, body});
        // The whole head, line ends included, goes into one status line item, although the record
        // held a request. An empty body gets no item at all, not an item of length 0.
        Items expected{{SCAN_ITEM_STATUS_LINE, head}};
        if (!body.empty()) expected.emplace_back(SCAN_ITEM_BODY, body);
        EXPECT_EQ(Contents(record), expected);
        FreeRecord(record);
        // The items replaced were freed, none twice.
        EXPECT_EQ(LiveBlocks(), 0U);
    }
    EXPECT_EQ(Violations(), 0U);
}

TEST_F(HostRecordsTest, RewriteChangesTheHeadAndKeepsTheBodyLast) {
    ScanRecord* record = NewRecord(SCAN_REQUEST_HEAD, "/a",
                                   {{SCAN_ITEM_REQUEST_LINE, "GET /a HTTP/1.1"},
                                    {SCAN_ITEM_HEADER_LINE, "Host: a"},
                                    {SCAN_ITEM_HEADER_LINE, "COOKIE: x=1"},
                                    {SCAN_ITEM_HEADER_LINE, "Accept: */*"},
                                    {SCAN_ITEM_BODY, "b"}});
    // "cookie" has to remove "COOKIE: x=1", so removal goes by name without regard to case.
    quorhost::HeadRewrite rewrite;
    rewrite.line = "GET /b HTTP/1.1";
    rewrite.removeHeaders = {"cookie"};
    rewrite.addHeaders = {"X-Seen: 1"};
    records_.RewriteHead(record, rewrite);
    // The request line is replaced where it stands, and the added header goes after the headers
    // that stay but before the body. One item goes and one comes, so there are five again.
    const Items expected{{SCAN_ITEM_REQUEST_LINE, "GET /b HTTP/1.1"},
                         {SCAN_ITEM_HEADER_LINE, "Host: a"},
                         {SCAN_ITEM_HEADER_LINE, "Accept: */*"},
                         {SCAN_ITEM_HEADER_LINE, "X-Seen: 1"},
                         {SCAN_ITEM_BODY, "b"}};
    EXPECT_EQ(Contents(record), expected);
    // What the module writes for it: every head item on its line, then the empty line.
    EXPECT_EQ(records_.HeadText(record), "GET /b HTTP/1.1\r\nHost: a\r\nAccept: */*\r\nX-Seen: 1\r\n\r\n");
    FreeRecord(record);
    EXPECT_EQ(LiveBlocks(), 0U);
    EXPECT_EQ(Violations(), 0U);
}

// The host reads only its own live blocks: a record or an item the module
// made elsewhere is a violation, and reading stops there.
TEST_F(HostRecordsTest, RefusesWhatIsNotItsOwnMemory) {
    ScanRecord* record = NewRecord(SCAN_REQUEST_HEAD, "/", {{SCAN_ITEM_REQUEST_LINE, "GET / HTTP/1.1"}});
    // The request itself lies on the stack and is accepted: it is the record it points to that
    // must be the host's own memory.
    ScanRequest request{};
    request.requestKind = SCAN_REQUEST_KIND;
    request.requestVariant = SCAN_REQUEST_VARIANT;
    request.recordSize = SCAN_RECORD_SIZE;
    request.record = record;
    EXPECT_TRUE(records_.CheckRequest(&request));
    EXPECT_EQ(Violations(), 0U);

    // Kind, variant and size stay as they were when the request was accepted, so only the record's
    // address can cause this refusal.
    ScanRecord foreign{};
    request.record = &foreign;
    EXPECT_FALSE(records_.CheckRequest(&request));
    EXPECT_EQ(Violations(), 1U);
    // A null request is refused and counted like any other violation, which brings the total to 2.
    EXPECT_FALSE(records_.CheckRequest(nullptr));
    EXPECT_EQ(Violations(), 2U);

    ScanItem stray{};
    stray.kind = SCAN_ITEM_HEADER_LINE;
    // The stray item hangs behind the one real item. Items returns the real one, stops at the
    // stray and counts a single violation, the third.
    record->itemList->next = &stray;
    EXPECT_EQ(records_.Items(record).size(), 1U);
    EXPECT_EQ(Violations(), 3U);
    // FreeRecord walks the same list through Items, so the stray is unlinked first; otherwise that
    // walk would run into it again.
    record->itemList->next = nullptr;
    FreeRecord(record);
    EXPECT_EQ(LiveBlocks(), 0U);
}

}  // namespace
}  // namespace quorhost_test
