// SPDX-License-Identifier: MIT
// When a session scans, what the record holds, and what it carries from one
// record to the next, as the host sees it through Scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "support/ExportHarness.h"
#include "support/Sha1.h"

namespace quortest {
namespace {

// Plays browser and server traffic into sessions and compares the scans that reach the fake host
// with those the traffic should cause. A test opens a session, feeds it requests and responses,
// and then reads the snapshots of the records from host_. Hooks set on host_ write flags, text or
// a pending count into the live record, and the tests look for the effect in later scans. Since
// host_ serves a whole test, loops that count scans clear its calls first. A derived fixture runs
// further tests with partial response scans turned on.
class ScanTest : public ModuleFixture {};

// The caller must keep offset + size within raw, as nothing here checks it. The casts are there
// because iterators move by a signed distance.
bool AllZero(const std::vector<uint8_t>& raw, size_t offset, size_t size) {
    return std::all_of(raw.begin() + static_cast<std::ptrdiff_t>(offset),
                       raw.begin() + static_cast<std::ptrdiff_t>(offset + size), [](uint8_t b) { return b == 0; });
}

TEST_F(ScanTest, GetHeadInOneChunkIsScannedOnceAndPasses) {
    ModuleSession session = Open();
    ASSERT_TRUE(session.ok());
    // The clock is read on both sides of the call to bracket the record's requestTime. The slack
    // of 10000000 used below is one second, so the unit is 100 nanoseconds.
    const uint64_t before = FileTimeNow();
    EXPECT_EQ(session.Request(kGetHead), QUOR_PASS);
    const uint64_t after = FileTimeNow();

    const auto calls = host_.ScanCalls();
    ASSERT_EQ(calls.size(), 1U) << "a request without body is scanned once";
    const ScanCall& call = calls[0];
    EXPECT_EQ(call.requestKind, uint32_t{SCAN_REQUEST_KIND});
    EXPECT_EQ(call.requestVariant, uint32_t{SCAN_REQUEST_VARIANT});
    EXPECT_EQ(call.recordSize, uint32_t{SCAN_RECORD_SIZE});
    EXPECT_EQ(call.reserved12, 0U);
    EXPECT_TRUE(call.reserved24Zero);
    ASSERT_TRUE(call.record);

    const RecordSnapshot& record = *call.record;
    EXPECT_EQ(record.blockSize, size_t{SCAN_RECORD_SIZE});
    EXPECT_EQ(record.direction, 1U);
    EXPECT_EQ(record.scanPoint, uint32_t{SCAN_REQUEST_HEAD});
    EXPECT_EQ(record.flags, uint32_t{SCAN_FLAG_HEAD_SCAN});
    EXPECT_EQ(record.isGet, 1U);
    EXPECT_EQ(record.url, "http://example.com/index.html?q=1");
    EXPECT_EQ(record.userAgent, "quor-test/1.0");
    EXPECT_EQ(record.referer, "http://referrer.example/page");
    EXPECT_EQ(record.location, "");
    EXPECT_EQ(record.carriedText, "");
    EXPECT_EQ(record.hostPending, 0);
    EXPECT_EQ(record.bodyDigest, Digest{});
    EXPECT_GE(record.requestTime, before - 10000000);  // a second of slack each way
    EXPECT_LE(record.requestTime, after + 10000000);

    // Only the listed headers become items, in the order received.
    EXPECT_EQ(ItemKinds(record),
              (std::vector<uint32_t>{SCAN_ITEM_REQUEST_LINE, SCAN_ITEM_HEADER_LINE, SCAN_ITEM_HEADER_LINE,
                                     SCAN_ITEM_HEADER_LINE, SCAN_ITEM_HEADER_LINE}));
    EXPECT_EQ(ItemTexts(record), (std::vector<std::string>{"GET /index.html?q=1 HTTP/1.1", "Host: example.com",
                                                           "User-Agent: quor-test/1.0", "Accept: */*",
                                                           "Referer: http://referrer.example/page"}));
    for (const ItemSnapshot& item : record.items) {
        EXPECT_EQ(item.storage, uint32_t{SCAN_STORAGE_MEMORY});
        EXPECT_EQ(item.itemBlockSize, sizeof(ScanItem));
        EXPECT_EQ(item.dataBlockSize, item.length + size_t{1});
        EXPECT_TRUE(item.nulAfterBytes);
        EXPECT_EQ(item.reserved28, 0U);
    }
    // The areas no one writes stay as the module zeroed them.
    EXPECT_TRUE(AllZero(record.raw, 6604, 4));
    EXPECT_TRUE(AllZero(record.raw, 6620, 4));
    EXPECT_TRUE(AllZero(record.raw, 6632, 8));
    EXPECT_TRUE(AllZero(record.raw, 6901, 3));
    EXPECT_TRUE(AllZero(record.raw, 6912, 280));
}

TEST_F(ScanTest, HeadOverTwoChunksIsScannedWhenComplete) {
    ModuleSession session = Open();
    ASSERT_TRUE(session.ok());
    // The request line alone has 28 bytes, so the cut at 40 falls behind it and inside the head,
    // which must not be scanned yet.
    EXPECT_EQ(session.Request(kGetHead.substr(0, 40)), QUOR_PENDING);
    EXPECT_EQ(host_.ScanCount(), 0U);
    EXPECT_EQ(session.Request(kGetHead.substr(40)), QUOR_PASS);
    ASSERT_EQ(host_.ScanCount(), 1U);
    // The request line and four listed headers, the same five items as when the head comes in one
    // piece.
    EXPECT_EQ(Scanned(0).items.size(), 5U);
}

TEST_F(ScanTest, BodyScanReusesTheHeadRecordAndAppendsTheBody) {
    ModuleSession session = Open();
    ASSERT_TRUE(session.ok());
    EXPECT_EQ(session.Request(kPostHead), QUOR_PENDING);  // the body has not arrived
    EXPECT_EQ(session.Request(kPostBody), QUOR_PASS);

    const auto calls = host_.ScanCalls();
    ASSERT_EQ(calls.size(), 2U);
    ASSERT_TRUE(calls[0].record && calls[1].record);
    const RecordSnapshot& head = *calls[0].record;
    const RecordSnapshot& body = *calls[1].record;
    EXPECT_EQ(head.isGet, 0U);
    // The body scan must get the record that came back from the head scan. That is why the head's
    // items are still in it, in front of the body.
    EXPECT_EQ(body.address, calls[0].returned);
    EXPECT_EQ(body.scanPoint, uint32_t{SCAN_REQUEST_BODY});
    // 0x8 was cleared after the head scan; 0x4 marks the body scan.
    EXPECT_EQ(body.flags, uint32_t{SCAN_FLAG_BODY_SCAN});
    EXPECT_EQ(ItemTexts(body),
              (std::vector<std::string>{"POST /upload HTTP/1.1", "Host: example.com", "Content-Length: 5", "hello"}));
    EXPECT_EQ(body.items.back().kind, uint32_t{SCAN_ITEM_BODY});
    // A body item's block has exactly the size of its bytes, 5 for "hello", without the extra byte
    // that line items have for a NUL.
    EXPECT_EQ(body.items.back().dataBlockSize, kPostBody.size());
}

// A body of announced length is collected in one host block, no larger than
// the limit keeps, and that block is the body item: the scan makes no copy,
// and a host without memory for it gets the body copied as before. Past 1 MiB
// an announcement is trusted only once the first MiB has come: the body moves
// once, into a block of its whole length.
TEST_F(ScanTest, ABodyOfAnnouncedLengthIsScannedInTheBlockItWasCollectedIn) {
    struct Case {
        uint32_t limitKiB;
        size_t announced;
        size_t kept;
        bool failFirstBodyBlock;
        size_t callsAtScan;  // host allocations after the first chunk, until the scan
    };
    const Case cases[] = {
        {64, 5, 5, false, 1},
        {64, 3000, 3000, false, 1},
        {1, 3000, 1024, false, 1},                  // cut at the limit
        {64, 3000, 3000, true, 2},                  // the host fails the block: a copy at the scan
        {64u << 10, 3u << 20, 3u << 20, false, 2},  // 1 MiB first, then the whole length
        {2u << 10, 3u << 20, 2u << 20, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.announced << " bytes, limit " << c.limitKiB << " KiB");
        ConfigBlock block = GenerousConfig();
        block.maxRequestBodyKiB = c.limitKiB;
        ASSERT_EQ(Start(block), QUOR_OK);
        const void* bodyData = nullptr;
        size_t callsAtScan = 0;
        host_.SetScanHook(ByScanPoint({{SCAN_REQUEST_BODY, [&](ScanRequest* request) {
                                            bodyData = FakeHost::ItemsOf(request->record).back()->data;
                                            callsAtScan = host_.Allocations().AllocationCalls();
                                            return VERDICT_PASS;
                                        }}}));
        const std::string body(c.announced, 'b');
        const std::string head =
            "POST /upload HTTP/1.1\r\nHost: example.com\r\nContent-Length: " + std::to_string(c.announced) + "\r\n\r\n";
        const std::string first = head + body.substr(0, 1);
        if (c.failFirstBodyBlock) {
            // The block is the last thing the first chunk asks for, once the
            // body has begun.
            ModuleSession probe = Open();
            ASSERT_TRUE(probe.ok());
            const size_t before = host_.Allocations().AllocationCalls();
            EXPECT_EQ(probe.Request(first), QUOR_PENDING);
            host_.Allocations().FailAllocation(host_.Allocations().AllocationCalls() +
                                               (host_.Allocations().AllocationCalls() - before));
        }
        const size_t failedBefore = host_.Allocations().FailedAllocations();
        ModuleSession session = Open();
        ASSERT_TRUE(session.ok());
        EXPECT_EQ(session.Request(first), QUOR_PENDING);
        EXPECT_EQ(host_.Allocations().FailedAllocations() - failedBefore, c.failFirstBodyBlock ? 1U : 0U);
        const size_t headCalls = host_.Allocations().AllocationCalls();
        const size_t step = c.announced > 100000 ? 65536 : 1000;
        for (size_t at = 1; at < body.size(); at += step) {
            EXPECT_EQ(session.Request(body.substr(at, step)), at + step >= body.size() ? QUOR_PASS : QUOR_PENDING);
        }
        const RecordSnapshot scanned = LastScanned();
        EXPECT_EQ(scanned.scanPoint, uint32_t{SCAN_REQUEST_BODY});
        ASSERT_FALSE(scanned.items.empty());
        const ItemSnapshot& item = scanned.items.back();
        EXPECT_EQ(item.kind, uint32_t{SCAN_ITEM_BODY});
        EXPECT_TRUE(item.bytes == body.substr(0, c.kept)) << item.bytes.size() << " bytes";
        EXPECT_EQ(item.dataBlockSize, c.kept);
        EXPECT_EQ(scanned.HasFlag(SCAN_FLAG_TEXT_CUT), c.kept < c.announced);
        // The item is new at the scan; with the block refused, its copy too.
        EXPECT_EQ(callsAtScan - headCalls, c.callsAtScan);
        EXPECT_NE(bodyData, nullptr);
        host_.Allocations().FailAllocation(0);
    }
}

// A positive hostPending left in the request record makes the module submit the response head once
// before its regular head scan. The verdict on that first look decides whether the regular scan
// follows.
TEST_F(ScanTest, PendingHostWorkAddsAPreScanOfTheResponseHead) {
    struct Case {
        int32_t preScanVerdict;
        size_t scans;
        int32_t result;
    };
    // With a pass there are three scans: request head, pre-scan and response head. With a block
    // the pre-scan is the last one, which leaves two.
    for (const Case& c : {Case{VERDICT_PASS, 3, QUOR_PASS}, Case{VERDICT_BLOCK, 2, QUOR_BLOCKED}}) {
        SCOPED_TRACE(c.preScanVerdict);
        host_.ClearCalls();
        host_.SetScanHook(ByScanPoint({
            {SCAN_REQUEST_HEAD,
             [](ScanRequest* r) {
                 SetHostPending(r->record, 2);
                 return VERDICT_PASS;
             }},
            {SCAN_RESPONSE_PRE_HEAD, [&](ScanRequest*) { return c.preScanVerdict; }},
        }));
        ModuleSession session = Open();
        ASSERT_TRUE(session.ok());
        EXPECT_EQ(session.Request(kGetHead), QUOR_PASS);
        EXPECT_EQ(session.Response(kEmptyOk), c.result);

        const auto calls = host_.ScanCalls();
        ASSERT_EQ(calls.size(), c.scans);
        const RecordSnapshot pre = Scanned(1);
        EXPECT_EQ(pre.scanPoint, uint32_t{SCAN_RESPONSE_PRE_HEAD});
        EXPECT_EQ(pre.flags, uint32_t{SCAN_FLAG_PRE_HEAD_SCAN});
        // The 2 was written into the request's record, so finding it here shows that it was
        // carried into the response's record.
        EXPECT_EQ(pre.hostPending, 2);
        EXPECT_EQ(pre.direction, 2U);
        EXPECT_EQ(ItemTexts(pre), (std::vector<std::string>{"HTTP/1.1 200 OK", "Content-Length: 0"}));
        if (c.scans == 3) {
            // The same record again, not rebuilt, now as the head scan.
            const RecordSnapshot head = Scanned(2);
            EXPECT_EQ(head.address, calls[1].returned);
            EXPECT_EQ(head.scanPoint, uint32_t{SCAN_RESPONSE_HEAD});
            EXPECT_EQ(head.flags, uint32_t{SCAN_FLAG_HEAD_SCAN});
            EXPECT_EQ(head.hostPending, 2);
        }
    }
}

TEST_F(ScanTest, HostBitsAndTextAreCarriedIntoTheNextRecord) {
    // These three bits are grouped because they share a rule: none of them is carried when the
    // host also sets SCAN_FLAG_CARRY_40000.
    constexpr uint32_t kPlain = SCAN_FLAG_CARRY_4000 | SCAN_FLAG_CARRY_20000 | SCAN_FLAG_CARRY_80000;
    struct Case {
        const char* name;
        uint32_t hostFlags;
        uint32_t intoResponseHead;  // built after a request head
        uint32_t intoRequestHead;   // built after a response head
    };
    // The direction matters for the plain bits: a response head takes over all three, a later
    // request head only SCAN_FLAG_CARRY_4000. SCAN_FLAG_CARRY_100000 goes along both ways, with or
    // without SCAN_FLAG_CARRY_40000. The last case expects 0 because none of its bits may reach
    // the next record.
    const Case cases[] = {
        {"plain bits", kPlain | SCAN_FLAG_CARRY_100000, kPlain | SCAN_FLAG_CARRY_100000,
         SCAN_FLAG_CARRY_4000 | SCAN_FLAG_CARRY_100000},
        {"0x40000 stands alone", kPlain | SCAN_FLAG_CARRY_40000, SCAN_FLAG_CARRY_40000, SCAN_FLAG_CARRY_40000},
        {"0x100000 stays beside 0x40000", SCAN_FLAG_CARRY_40000 | SCAN_FLAG_CARRY_100000,
         SCAN_FLAG_CARRY_40000 | SCAN_FLAG_CARRY_100000, SCAN_FLAG_CARRY_40000 | SCAN_FLAG_CARRY_100000},
        {"other bits stay behind",
         SCAN_FLAG_HOST_SUBMIT | SCAN_FLAG_WANT_DIGEST | SCAN_FLAG_TEXT_CUT | SCAN_FLAG_NO_BODY_SCAN |
             SCAN_FLAG_READ_TO_CLOSE | SCAN_FLAG_SECURE_MARKED,
         0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host_.ClearCalls();
        int requestHeads = 0;
        host_.SetScanHook(ByScanPoint({
            {SCAN_REQUEST_HEAD,
             [&](ScanRequest* r) {
                 // Only the first request head is written to. The second one must show just what
                 // came over from the response's record.
                 if (requestHeads++ > 0) return VERDICT_PASS;
                 r->record->flags |= c.hostFlags;
                 // All 257 bytes, without a NUL: the copy keeps 256.
                 std::memset(r->record->carriedText, 'c', SCAN_CARRIED_TEXT_SIZE);
                 // A negative count is carried like a positive one but adds no pre-scan: the test
                 // ends with three scans, not four.
                 SetHostPending(r->record, -3);
                 return VERDICT_PASS;
             }},
            {SCAN_RESPONSE_HEAD,
             [&](ScanRequest* r) {
                 r->record->flags |= c.hostFlags;
                 std::strcpy(r->record->carriedText, "from the response");
                 // The 5 is there to be left behind; the next request head must start with 0
                 // again.
                 SetHostPending(r->record, 5);
                 return VERDICT_PASS;
             }},
        }));
        ModuleSession session = Open();
        ASSERT_TRUE(session.ok());
        EXPECT_EQ(session.Request(kGetHead), QUOR_PASS);
        EXPECT_EQ(session.Response(kEmptyOk), QUOR_PASS);
        EXPECT_EQ(session.Request(kGetHead), QUOR_PASS);
        ASSERT_EQ(host_.ScanCount(), 3U);

        const RecordSnapshot response = Scanned(1);
        // The module sets the head scan flag itself for this scan, beside the bits it carried
        // over.
        EXPECT_EQ(response.flags, c.intoResponseHead | SCAN_FLAG_HEAD_SCAN);
        // The host filled all 257 bytes, so 256 characters here mean that the copy gave up the
        // last one for its NUL.
        EXPECT_EQ(response.carriedText, std::string(256, 'c'));
        EXPECT_EQ(response.hostPending, -3) << "a response head takes hostPending along";

        const RecordSnapshot request = Scanned(2);
        EXPECT_EQ(request.flags, c.intoRequestHead | SCAN_FLAG_HEAD_SCAN);
        EXPECT_EQ(request.carriedText, "from the response");
        EXPECT_EQ(request.hostPending, 0) << "a request head leaves hostPending behind";
    }
}

// A server may answer an upload before its body is complete (a 401 or 413):
// the rest of the body is still body, scanned in a request record of its own.
TEST_F(ScanTest, EarlyResponseLeavesTheUploadOpen) {
    // The flags are set by the host on the response head. They decide only about the response
    // body; the open upload is scanned in all three cases.
    struct Case {
        const char* name;
        uint32_t hostFlags;
        bool bodyScanned;
    };
    const Case cases[] = {
        {"no flags", 0, true},
        {"0x2000 alone skips the body", SCAN_FLAG_NO_BODY_SCAN, false},
        {"0x2000 with 0x2 scans it", SCAN_FLAG_NO_BODY_SCAN | SCAN_FLAG_HOST_SUBMIT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host_.ClearCalls();
        host_.SetScanHook(ByScanPoint({{SCAN_RESPONSE_HEAD, [&](ScanRequest* r) {
                                            r->record->flags |= c.hostFlags;
                                            return VERDICT_PASS;
                                        }}}));
        ModuleSession session = Open();
        ASSERT_TRUE(session.ok());
        // Three of the ten announced bytes arrive, so seven are still owed when the server
        // answers.
        EXPECT_EQ(session.Request("POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"), QUOR_PENDING);
        EXPECT_EQ(session.Response(kOkHead + kOkBody), QUOR_PASS);
        // Request head and response head make two scans, and the response body is the third where
        // it is scanned.
        EXPECT_EQ(host_.ScanCount(), c.bodyScanned ? 3U : 2U);
        if (c.bodyScanned) {
            EXPECT_EQ(LastScanned().scanPoint, uint32_t{SCAN_RESPONSE_BODY});
            EXPECT_EQ(LastScanned().items.back().bytes, kOkBody);
        }
        // GET-like bytes inside the announced length are body, not a head.
        EXPECT_EQ(session.Request("GET /xy"), QUOR_PASS);
        const RecordSnapshot body = LastScanned();
        EXPECT_EQ(body.scanPoint, uint32_t{SCAN_REQUEST_BODY});
        EXPECT_EQ(body.direction, 1U);
        EXPECT_EQ(body.url, "http://h/a");
        // The body item joins both parts, 3 + 7 = 10 bytes, behind the head items of the upload
        // and not of the response.
        EXPECT_EQ(ItemTexts(body),
                  (std::vector<std::string>{"POST /a HTTP/1.1", "Host: h", "Content-Length: 10", "abcGET /xy"}));
        // With the tenth byte the upload is over, so the next request bytes are read as a head
        // again.
        EXPECT_EQ(session.Request(kGetHead), QUOR_PASS);
        EXPECT_EQ(LastScanned().scanPoint, uint32_t{SCAN_REQUEST_HEAD});
        EXPECT_EQ(LastScanned().url, "http://example.com/index.html?q=1");
    }
}

TEST_F(ScanTest, ResponseToHeadPassesOnItsHeadAndDropsTheTransactions) {
    ModuleSession session = Open();
    ASSERT_TRUE(session.ok());
    EXPECT_EQ(session.Request("HEAD /file HTTP/1.1\r\nHost: h\r\n\r\n"), QUOR_PASS);
    // The length in an answer to HEAD describes a body that is not sent. The response must
    // therefore pass on its head alone and not wait for 100 bytes.
    EXPECT_EQ(session.Response("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"), QUOR_PASS);
    EXPECT_EQ(host_.ScanCount(), 2U);
    // Not taken as 100 body bytes: a new response.
    EXPECT_EQ(session.Response("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"), QUOR_PASS);
    ASSERT_EQ(host_.ScanCount(), 3U);
    EXPECT_EQ(LastScanned().items.front().bytes, "HTTP/1.1 404 Not Found");
}

// These responses carry neither a length nor a chunked coding. The head is scanned and the call
// then answers failed, but the session must still take the next request.
TEST_F(ScanTest, ResponseWithoutBodyFramingOfStatus204Or304Fails) {
    for (const char* response : {"HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\n"}) {
        SCOPED_TRACE(response);
        host_.ClearCalls();
        ModuleSession session = Open();
        ASSERT_TRUE(session.ok());
        EXPECT_EQ(session.Request(kGetHead), QUOR_PASS);
        EXPECT_EQ(session.Response(response), QUOR_FAILED);
        EXPECT_EQ(host_.ScanCount(), 2U) << "the head is scanned, no body";
        EXPECT_EQ(session.Request(kGetHead), QUOR_PASS);
    }
}

// Starts the module again with partial response scans on, so that the sessions opened by these
// tests submit a response body while it is still arriving.
class EarlyBodyScanTest : public ScanTest {
protected:
    void SetUp() override {
        ScanTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // checked here before the module is started again.
        if (HasFatalFailure()) return;
        ConfigBlock block = GenerousConfig();
        block.partialResponseScan = 1;
        ASSERT_EQ(Start(block), QUOR_OK);
    }
};

TEST_F(EarlyBodyScanTest, EveryIncompleteBodyChunkIsSubmittedSoFar) {
    ModuleSession session = Open();
    ASSERT_TRUE(session.ok());
    EXPECT_EQ(session.Request(kGetHead), QUOR_PASS);
    EXPECT_EQ(session.Response("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), QUOR_PENDING);
    EXPECT_EQ(session.Response("def"), QUOR_PENDING);
    EXPECT_EQ(session.Response("ghij"), QUOR_PASS);

    // Request head, response head and one body scan for each of the three response chunks.
    ASSERT_EQ(host_.ScanCount(), 5U);
    const std::vector<std::string> bodies = {"abc", "abcdef", "abcdefghij"};
    for (size_t i = 0; i < bodies.size(); ++i) {
        SCOPED_TRACE(i);
        // The first two scans are the heads, so the bodies start at index 2. A partial scan holds
        // the whole body received so far and not only the new bytes: after "abc" comes "abcdef".
        const RecordSnapshot record = Scanned(2 + i);
        EXPECT_EQ(record.scanPoint, uint32_t{SCAN_RESPONSE_BODY});
        // Only the final scan is flagged as a body scan.
        EXPECT_EQ(record.HasFlag(SCAN_FLAG_BODY_SCAN), i == 2);
        EXPECT_EQ(ItemTexts(record), (std::vector<std::string>{"HTTP/1.1 200 OK", "Content-Length: 10", bodies[i]}));
    }
}

TEST_F(EarlyBodyScanTest, VerdictOnAPartialBodyDecides) {
    struct Case {
        int32_t verdict;
        int32_t result;
    };
    // A pass on a partial body settles nothing yet, so the call stays pending, while block and
    // handled take effect at once. The 7 is none of these three verdicts and must end in a
    // failure.
    for (const Case& c : {Case{VERDICT_PASS, QUOR_PENDING}, Case{VERDICT_BLOCK, QUOR_BLOCKED},
                          Case{VERDICT_HANDLED, QUOR_HANDLED}, Case{7, QUOR_FAILED}}) {
        SCOPED_TRACE(c.verdict);
        // A new session for each verdict, since a block or a handled answer ends the inspection of
        // its connection.
        ModuleSession session = Open();
        ASSERT_TRUE(session.ok());
        EXPECT_EQ(session.Request(kGetHead), QUOR_PASS);
        // Queued after the request has been scanned, so the first verdict goes to the response
        // head and the second to the partial body.
        host_.QueueVerdicts({VERDICT_PASS, c.verdict});
        EXPECT_EQ(session.Response("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), c.result);
    }
}

TEST_F(EarlyBodyScanTest, HostCanTurnPartialScansOff) {
    host_.SetScanHook(ByScanPoint({{SCAN_RESPONSE_HEAD, [](ScanRequest* r) {
                                        r->record->flags |= SCAN_FLAG_NO_BODY_SCAN;
                                        return VERDICT_PASS;
                                    }}}));
    ModuleSession session = Open();
    ASSERT_TRUE(session.ok());
    EXPECT_EQ(session.Request(kGetHead), QUOR_PASS);
    EXPECT_EQ(session.Response("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), QUOR_PENDING);
    EXPECT_EQ(session.Response("defghij"), QUOR_PASS);
    // Just the two heads: the flag holds back the partial scan of "abc" and also the scan of the
    // complete ten bytes.
    EXPECT_EQ(host_.ScanCount(), 2U);
}

// ---- Body digest ------------------------------------------------------------------

std::string Chunked(const std::string& body, size_t piece) {
    std::string coded;
    for (size_t at = 0; at < body.size(); at += piece) {
        const size_t n = std::min(piece, body.size() - at);
        coded += HexNumber(n) + "\r\n" + body.substr(at, n) + "\r\n";
    }
    return coded + "0\r\n\r\n";
}

TEST_F(ScanTest, HostRequestedDigestIsTheSha1OfExactlyTheBody) {
    const std::string body = ExecutableBody();
    if (std::optional<Digest> openssl = ReferenceSha1(body)) {
        ASSERT_EQ(*openssl, kExecutableDigest);
    } else {
#ifndef _WIN32
        ADD_FAILURE() << "libcrypto not found for the cross-check";
#endif
    }

    struct Case {
        const char* name;
        std::string head;
        std::string coded;  // the body as it travels
        Digest digest;
    };
    const std::string framedHead =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n";
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string other = body;
    other[0] = 'P';
    other[1] = 'K';
    const Case cases[] = {
        {"content length", framedHead, body, kExecutableDigest},
        {"chunked, digest over the decoded data", chunkedHead, Chunked(body, 300), kExecutableDigest},
        {"not an executable", framedHead, other, Digest{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host_.ClearCalls();
        host_.SetScanHook(DigestOfResponses());
        ModuleSession session = Open();
        ASSERT_TRUE(session.ok());
        EXPECT_EQ(session.Request(kGetHead), QUOR_PASS);
        EXPECT_EQ(session.Response(c.head + c.coded.substr(0, 333)), QUOR_PENDING);
        EXPECT_EQ(session.Response(c.coded.substr(333)), QUOR_PASS);

        ASSERT_EQ(host_.ScanCount(), 3U);
        const RecordSnapshot scanned = LastScanned();
        EXPECT_EQ(scanned.scanPoint, uint32_t{SCAN_RESPONSE_BODY});
        EXPECT_EQ(scanned.bodyDigest, c.digest);
        EXPECT_EQ(scanned.HasFlag(SCAN_FLAG_WANT_DIGEST), c.digest != Digest{});
        EXPECT_EQ(scanned.items.back().bytes, c.digest != Digest{} ? body : other);
    }
}

TEST_F(ScanTest, HttpsMarkOfTheOutputContextNeedsASecureConnection) {
    struct Case {
        uint32_t secure;
        uint8_t mark;
        bool nullContext;
        bool flagged;
    };
    // The flag needs both sides: secure must be exactly 1, as 2 does not count, and the mark byte
    // must not be zero, where 0x80 counts as well as 1. Without an output context there is no
    // mark, so the flag stays off.
    const Case cases[] = {
        {1, 1, false, true},  {1, 0x80, false, true}, {1, 0, false, false},
        {0, 1, false, false}, {2, 1, false, false},   {1, 0, true, false},
    };
    for (const Case& c : cases) {
        // The mark is turned into an int because a uint8_t would be printed as a character.
        SCOPED_TRACE(::testing::Message()
                     << "secure " << c.secure << " mark " << int{c.mark} << " null " << c.nullContext);
        host_.ClearCalls();
        output_.SetMarkByte(c.mark);
        ConnectionInfo info = Ipv4Info();
        info.secure = c.secure;
        // The null case passes no output context at all, which is different from a context whose
        // mark is 0.
        ModuleSession session = c.nullContext ? ModuleSession(&info, nullptr, nullptr) : Open(info);
        ASSERT_TRUE(session.ok());
        EXPECT_EQ(session.Request(kGetHead), QUOR_PASS);
        EXPECT_EQ(Scanned(0).HasFlag(SCAN_FLAG_SECURE_MARKED), c.flagged);
    }
}

}  // namespace
}  // namespace quortest
