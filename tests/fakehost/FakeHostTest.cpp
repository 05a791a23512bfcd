// SPDX-License-Identifier: MIT
// The double's own contract, where a fault would hide faults of the module.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>

#include "support/FakeHost.h"
#include "support/OutputRecorder.h"

namespace quortest {
namespace {

// The inner braces destroy the host inside the checked statement, so the leak found at its end is
// caught by the macro instead of failing this test.
TEST(FakeHostTest, ReportsLeaksDoubleFreesAndUnknownBlocks) {
    EXPECT_NONFATAL_FAILURE(
        {
            FakeHost host;
            host.Table()->AllocMemory(24);
        },
        "24 bytes");
    // The macro accepts exactly one failure, so the second free must be reported once and the
    // block must not count as leaked as well.
    EXPECT_NONFATAL_FAILURE(
        {
            FakeHost host;
            void* block = host.Table()->AllocMemory(8);
            host.Table()->FreeMemory(block);
            host.Table()->FreeMemory(block);
        },
        "double free");
    EXPECT_NONFATAL_FAILURE(
        {
            FakeHost host;
            int local = 0;
            host.Table()->FreeMemory(&local);
        },
        "unknown block");
    // This host is outside the macro: a report about freeing null or about a zero-size block would
    // fail the test directly.
    FakeHost clean;
    clean.Table()->FreeMemory(nullptr);
    clean.Table()->FreeMemory(clean.Table()->AllocMemory(0));
}

TEST(FakeHostTest, FailsTheChosenAllocationsOnly) {
    {
        FakeHost host;
        // Allocations are numbered from 1, so the second of the three calls below gets null and
        // the third succeeds again.
        host.Allocations().FailAllocation(2);
        void* first = host.Table()->AllocMemory(4);
        void* second = host.Table()->AllocMemory(4);
        void* third = host.Table()->AllocMemory(4);
        EXPECT_NE(first, nullptr);
        EXPECT_EQ(second, nullptr);
        EXPECT_NE(third, nullptr);
        // The count is not restarted: the next call is number 4, which fails because it lies past
        // 2. Failed calls count too, hence the total of 4.
        host.Allocations().FailAllocation(2, /*andAllLater=*/true);
        EXPECT_EQ(host.Table()->AllocMemory(4), nullptr);
        EXPECT_EQ(host.Allocations().AllocationCalls(), 4U);
        host.Table()->FreeMemory(first);
        host.Table()->FreeMemory(third);
    }

    // The sweep runs once clean and once per allocation, each on a fresh host.
    std::vector<size_t> failing;
    ForEachAllocationFailure([&](FakeHost& sweep) {
        failing.push_back(sweep.FailingAllocation());
        // In a failing run one of the three allocations returns null, which FreeMemory accepts.
        // Three allocations give the clean run, numbered 0, and failing runs 1 to 3.
        for (int i = 0; i < 3; ++i) sweep.Table()->FreeMemory(sweep.Table()->AllocMemory(16));
    });
    EXPECT_EQ(failing, (std::vector<size_t>{0, 1, 2, 3}));
}

TEST(FakeHostTest, ScanSnapshotsTheRecordBeforeTheHostChangesIt) {
    FakeHost host;
    ScanRecord* record = host.NewRecord();
    record->flags = SCAN_FLAG_HEAD_SCAN;
    // Nine characters and the terminating NUL.
    std::memcpy(record->url, "http://a/", 10);
    host.ReplaceItems(record,
                      {host.NewItem(SCAN_ITEM_REQUEST_LINE, "GET / HTTP/1.1"), host.NewItem(SCAN_ITEM_BODY, "xyz")});

    // The queued verdict serves the first scan without running the hook; otherwise the second
    // snapshot would already show the replaced items.
    host.QueueVerdicts({VERDICT_BLOCK});
    host.SetScanHook([&](ScanRequest* request) {
        host.ReplaceItems(request->record, {host.NewItem(SCAN_ITEM_STATUS_LINE, "HTTP/1.1 403 Forbidden")});
        request->record->flags = 0;
        return VERDICT_REPLACE_MESSAGE;
    });
    // The same request and record go through all three scans, so what the hook changes in the
    // second is visible in the third.
    ScanRequest request{SCAN_REQUEST_KIND, SCAN_REQUEST_VARIANT, SCAN_RECORD_SIZE, 0, record, {}};
    EXPECT_EQ(host.Table()->Scan(0x1000, &request), VERDICT_BLOCK);  // queue before hook
    EXPECT_EQ(host.Table()->Scan(0x1000, &request), VERDICT_REPLACE_MESSAGE);
    host.SetScanHook(nullptr);
    EXPECT_EQ(host.Table()->Scan(0x1000, &request), VERDICT_PASS);
    auto calls = host.ScanCalls();
    ASSERT_EQ(calls.size(), 3U);
    ASSERT_TRUE(calls[1].record);
    // The hook changed the record during this very call, yet the snapshot must hold the flags and
    // both items from before it.
    const RecordSnapshot& seen = *calls[1].record;
    EXPECT_EQ(seen.flags, uint32_t{SCAN_FLAG_HEAD_SCAN});
    EXPECT_EQ(seen.url, "http://a/");
    EXPECT_EQ(seen.blockSize, sizeof(ScanRecord));
    ASSERT_EQ(seen.items.size(), 2U);
    EXPECT_EQ(seen.items[0].bytes, "GET / HTTP/1.1");
    EXPECT_TRUE(seen.items[0].nulAfterBytes);
    EXPECT_EQ(seen.items[1].kind, uint32_t{SCAN_ITEM_BODY});
    EXPECT_EQ(calls[2].record->items.at(0).bytes, "HTTP/1.1 403 Forbidden");

    host.DropRecord(&request);
    EXPECT_EQ(request.record, nullptr);
}

TEST(FakeHostTest, OpenContextKeepsTheTexts) {
    FakeHost host;
    std::string local = "10.0.0.1";
    // Zeroed, so the remote address text is null and must be recorded as absent rather than as an
    // empty string.
    ConnectionInfo info{};
    info.localAddressText = local.c_str();
    info.localPort = 50000;
    OpenContextFn open = host.Table()->OpenContext;
    uint64_t first = open(7, nullptr, &info);
    // The caller's buffer changes after the call, so the recorded text matches below only if the
    // host made its own copy.
    local = "overwritten";
    // Affects later calls only; the refused one is still recorded, which makes two calls.
    host.SetOpenContextResult(0);
    EXPECT_EQ(open(7, nullptr, &info), 0U);

    auto calls = host.OpenContextCalls();
    ASSERT_EQ(calls.size(), 2U);
    EXPECT_NE(first, 0U);
    EXPECT_EQ(calls[0].localAddressText, "10.0.0.1");
    EXPECT_FALSE(calls[0].remoteAddressText.has_value());
    EXPECT_EQ(calls[0].info.localPort, 50000U);
}

TEST(OutputRecorderTest, RecordsPiecesAndExposesTheMarkByte) {
    OutputRecorder output;
    output.SetMarkByte(1);
    EXPECT_EQ(static_cast<uint8_t*>(output.Context())[12], 1);
    const uint8_t piece[] = {'a', 'b', 'c'};
    output.Callback()(output.Context(), 2, piece, 3, 1, QUOR_OUTPUT_MESSAGE);
    // Passes just one byte of the same array, so direction 2 adds up to "abc" and "a", while
    // direction 1 stays empty.
    output.Callback()(output.Context(), 2, piece, 1, 0, QUOR_OUTPUT_MESSAGE);
    ASSERT_EQ(output.CallCount(), 2U);
    EXPECT_EQ(output.Calls()[0].more, 1U);
    EXPECT_EQ(output.Written(2), "abca");
    EXPECT_EQ(output.Written(1), "");
}

}  // namespace
}  // namespace quortest
