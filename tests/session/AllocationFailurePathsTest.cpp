// SPDX-License-Identifier: MIT
// The module's own allocations whose failure has a defined outcome: the scan
// data container's item list, the SHA-1 context of a body whose digest the
// host asked for, a session without scan data, and an exception while a
// session is made.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "frame/HttpHandler.h"
#include "session/HeapFailure.h"
#include "session/HeapFailureFixture.h"
#include "session/HttpScanData.h"
#include "session/HttpSession.h"
#include "support/ExportHarness.h"

namespace quortest {
namespace {

// ---- The item list of the scan data container ------------------------------------

class ScanDataGrowthTest : public ::testing::Test {
protected:
    void SetUp() override { heapfail::PauseInHostCalls(host_.MutableTable()); }
    void TearDown() override { heapfail::Disarm(); }

    // Header lines until the list has room for `room` more items only.
    static void Fill(CHttpScanData& data, size_t room = 0) {
        while (data.Items().size() + room < data.Items().capacity())
            ASSERT_EQ(data.AddHeaderLine("Filler: 1"), SCAN_DATA_OK);
    }

    FakeHost host_;
};

TEST_F(ScanDataGrowthTest, AnItemTheFullListCannotTakeIsRefusedAndFreed) {
    static const uint8_t kBody[] = {'b', 'o', 'd', 'y'};
    struct Case {
        const char* name;
        bool bodyLast;  // the full list ends in a body, which stays last
        std::function<int32_t(CHttpScanData&)> add;
    };
    const Case cases[] = {
        {"request line", false, [](CHttpScanData& d) { return d.AddRequestLine("GET / HTTP/1.1"); }},
        {"status line", false, [](CHttpScanData& d) { return d.AddStatusLine("HTTP/1.1 200 OK"); }},
        {"header line", false, [](CHttpScanData& d) { return d.AddHeaderLine("Host: a"); }},
        {"header line before the body", true, [](CHttpScanData& d) { return d.AddHeaderLine("Host: a"); }},
        {"copied body", false, [](CHttpScanData& d) { return d.CopyBody(kBody, sizeof(kBody)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CHttpScanData data(host_.Table()->AllocMemory, host_.Table()->FreeMemory);
        ASSERT_EQ(data.NewRecord(), SCAN_DATA_OK);
        Fill(data, c.bodyLast ? 1 : 0);
        if (c.bodyLast) {
            ASSERT_EQ(data.CopyBody(kBody, sizeof(kBody)), SCAN_DATA_OK);
        }
        ASSERT_EQ(data.Items().size(), data.Items().capacity());
        const std::vector<ScanItem*> before = data.Items();
        const size_t liveBlocks = host_.Allocations().LiveBlocks();

        heapfail::FailNthNew(1);
        const int32_t rc = c.add(data);
        EXPECT_TRUE(heapfail::Triggered()) << "the list did not need to grow";
        heapfail::Disarm();
        EXPECT_EQ(rc, SCAN_DATA_NO_MEMORY);
        EXPECT_EQ(data.Items(), before);
        EXPECT_EQ(host_.Allocations().LiveBlocks(), liveBlocks) << "the refused item's host memory was kept";

        // With memory back the list grows.
        EXPECT_EQ(c.add(data), SCAN_DATA_OK);
        EXPECT_EQ(data.Items().size(), before.size() + 1);
        if (c.bodyLast) {
            EXPECT_EQ(data.Items().back(), before.back());
        }
    }
}

TEST_F(ScanDataGrowthTest, ABodyTheFullListCannotTakeStaysWithItsCaller) {
    CHttpScanData data(host_.Table()->AllocMemory, host_.Table()->FreeMemory);
    ASSERT_EQ(data.NewRecord(), SCAN_DATA_OK);
    Fill(data);
    const std::vector<ScanItem*> before = data.Items();
    void* block = host_.Table()->AllocMemory(4);
    heapfail::FailNthNew(1);
    EXPECT_EQ(data.SetBody(block, SCAN_STORAGE_MEMORY, 4), SCAN_DATA_NO_MEMORY);
    EXPECT_TRUE(heapfail::Triggered());
    heapfail::Disarm();
    EXPECT_EQ(data.Items(), before);
    EXPECT_TRUE(host_.Allocations().IsLive(block)) << "a refused body is its caller's to free";
    host_.Table()->FreeMemory(block);
}

TEST_F(ScanDataGrowthTest, ARecordWithoutRoomReservedForItsItemsIsStillMade) {
    CHttpScanData data(host_.Table()->AllocMemory, host_.Table()->FreeMemory);
    heapfail::FailNthNew(1);
    EXPECT_EQ(data.NewRecord(), SCAN_DATA_OK);
    EXPECT_TRUE(heapfail::Triggered());
    heapfail::Disarm();
    ASSERT_NE(data.Record(), nullptr);
    EXPECT_EQ(data.Items().capacity(), 0U);
    // The list grows as items come instead.
    EXPECT_EQ(data.AddRequestLine("GET / HTTP/1.1"), SCAN_DATA_OK);
    EXPECT_EQ(data.AddHeaderLine("Host: a"), SCAN_DATA_OK);
    EXPECT_EQ(data.Items().size(), 2U);
}

TEST_F(ScanDataGrowthTest, ItemsTheHostHandsBackThatCannotBeTrackedAreFreed) {
    CHttpScanData data(host_.Table()->AllocMemory, host_.Table()->FreeMemory);
    ScanRecord* record = host_.NewRecord();
    std::vector<ScanItem*> items;
    for (int i = 0; i < 3; ++i) items.push_back(host_.NewItem(SCAN_ITEM_HEADER_LINE, "X-Host: " + std::to_string(i)));
    LinkItems(record, items);

    // A container that never held items has no room for the first one.
    heapfail::FailNthNew(1);
    data.AttachRecord(record);
    EXPECT_TRUE(heapfail::Triggered());
    heapfail::Disarm();
    EXPECT_EQ(data.Record(), record);
    EXPECT_EQ(record->itemList, nullptr);
    EXPECT_TRUE(data.Items().empty());
    for (const ScanItem* item : items) EXPECT_FALSE(host_.Allocations().IsLive(item));
    EXPECT_EQ(host_.Allocations().LiveBlocks(), 1U) << "only the record is left";
}

// ---- Sessions --------------------------------------------------------------------

class AllocationFailurePathsTest : public HeapFailureFixture {};

// The SHA-1 context is made when the body phase of a response whose digest
// the host asked for first meets it; without it the digest fails: the body
// ends as a failure (20) and is not scanned, no record carries a digest, and
// the connection goes on.
TEST_F(AllocationFailurePathsTest, NoMemoryForTheDigestFailsTheBodyAndReportsNoDigest) {
    const std::string body = ExecutableBody();
    const std::string lengthHead = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    const std::string chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunked = "3e8\r\n" + body + "\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> chunks;  // of the response
        size_t failing;                   // the chunk in which the context is made
    };
    const Case cases[] = {
        {"content-length head and body in one chunk", {lengthHead + body}, 0},
        {"chunked body in one chunk", {chunkedHead, chunked}, 1},
        // The next chunk makes a context again; the digest still missed the first.
        {"chunked body whose first chunk missed the digest",
         {chunkedHead, chunked.substr(0, 505), chunked.substr(505)},
         1},
    };
    host_.SetScanHook(DigestOfResponses());
    const Digest none{};
    for (const bool failing : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << (failing ? ", no memory" : ", memory enough"));
            host_.ClearCalls();
            ModuleSession session = Open();
            ASSERT_TRUE(session.ok());
            ASSERT_EQ(session.Request(kGetHead), QUOR_PASS);
            int32_t result = QUOR_NO_VERDICT_CALL;
            size_t scansBefore = 0;
            for (size_t i = 0; i < c.chunks.size(); ++i) {
                const bool fail = failing && i == c.failing;
                if (i + 1 == c.chunks.size()) scansBefore = host_.ScanCount();
                if (fail) heapfail::FailNthNew(1, /*nothrowOnly=*/true);
                result = session.Response(c.chunks[i]);
                if (fail) {
                    EXPECT_TRUE(heapfail::Triggered());
                    heapfail::Disarm();
                }
            }
            EXPECT_EQ(result, failing ? QUOR_FAILED : QUOR_PASS);
            // The last chunk scans the response head when it holds it, and the body unless its digest failed.
            const size_t headScans = c.chunks.size() == 1 ? 1 : 0;
            if (failing) {
                EXPECT_EQ(host_.ScanCount(), scansBefore + headScans) << "a body whose digest failed was scanned";
                for (size_t i = 0; i < host_.ScanCount(); ++i) EXPECT_EQ(Scanned(i).bodyDigest, none) << i;
            } else {
                ASSERT_EQ(host_.ScanCount(), scansBefore + headScans + 1);
                EXPECT_EQ(LastScanned().bodyDigest, kExecutableDigest);
            }

            // The connection goes on.
            ASSERT_EQ(session.Request(kGetHead), QUOR_PASS);
            EXPECT_EQ(session.Response(kOkHead + kOkBody), QUOR_PASS);
            EXPECT_EQ(LastScanned().scanPoint, uint32_t{SCAN_RESPONSE_BODY});
        }
    }
}

// A digest that failed in the chunk where its body ended must not fail the
// next digested body of the connection: the mark that bytes missed the digest
// goes with the body even when its first digested chunk also completes it.
TEST_F(AllocationFailurePathsTest, TheNextBodyIsDigestedAfterADigestFailedWithItsOnlyChunk) {
    const std::string body = ExecutableBody();
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body;
    host_.SetScanHook(DigestOfResponses());
    ModuleSession session = Open();
    ASSERT_TRUE(session.ok());
    ASSERT_EQ(session.Request(kGetHead), QUOR_PASS);
    heapfail::FailNthNew(1, /*nothrowOnly=*/true);
    EXPECT_EQ(session.Response(response), QUOR_FAILED);
    EXPECT_TRUE(heapfail::Triggered());
    heapfail::Disarm();

    ASSERT_EQ(session.Request(kGetHead), QUOR_PASS);
    EXPECT_EQ(session.Response(response), QUOR_PASS);
    EXPECT_EQ(LastScanned().scanPoint, uint32_t{SCAN_RESPONSE_BODY});
    EXPECT_EQ(LastScanned().bodyDigest, kExecutableDigest);
}

// The type ApplyVerdict takes a direction as, whatever it is named.
template <typename R, typename Session, typename Direction, typename... Rest>
Direction DirectionParameter(R (Session::*)(Direction, Rest...));
using VerdictDirection = decltype(DirectionParameter(&CHttpSession::ApplyVerdict));

// A session whose scan data container could not be made scans nothing; a
// verdict that would write the record's items has nothing to write.
TEST_F(AllocationFailurePathsTest, VerdictsThatWriteTheRecordFailWithoutScanData) {
    const ConnectionInfo info = Ipv4Info();
    // The session itself is the first nothrow allocation, the container the second.
    heapfail::FailNthNew(2, /*nothrowOnly=*/true);
    ModuleSession session = Open(info);
    EXPECT_TRUE(heapfail::Triggered());
    heapfail::Disarm();
    ASSERT_TRUE(session.ok());
    auto* internals = static_cast<CHttpSession*>(session.context());
    ASSERT_EQ(internals->GetScanData(), nullptr);

    for (const int32_t verdict : {VERDICT_REWRITE_HEAD, VERDICT_REPLACE_MESSAGE, VERDICT_RESET_AND_REPLACE}) {
        for (const uint32_t direction : {1U, 2U}) {
            SCOPED_TRACE(::testing::Message() << "verdict " << verdict << ", host direction " << direction);
            EXPECT_EQ(internals->ApplyVerdict(static_cast<VerdictDirection>(direction), verdict), STREAM_STOP);
            EXPECT_EQ(internals->Result(), QUOR_FAILED);
        }
    }
    EXPECT_EQ(output_.CallCount(), 0U);
    EXPECT_EQ(host_.Allocations().AllocationCalls(), 0U);
}

// Copying the connection's address texts and registering the session may
// throw; the host context opened before is closed again, nothing stays
// registered, and what the session had made goes with it.
TEST_F(AllocationFailurePathsTest, AnExceptionWhileASessionIsMadeGivesNoSessionAndKeepsNothing) {
    // Longer than a string keeps inline, so that copying them allocates.
    ConnectionInfo info = Ipv4Info();
    info.localAddressText = "::ffff:192.0.2.10";
    info.remoteAddressText = "::ffff:198.51.100.20";
    std::vector<ModuleSession> kept;

    // Makes a session with the n-th allocation failing; true when it failed.
    // A session refused after its host context was opened had that context
    // closed again and is not registered.
    auto makeFailing = [&](size_t n, bool* afterOpen) {
        const size_t opened = host_.OpenContextCalls().size();
        const size_t closed = host_.CloseContextCalls().size();
        heapfail::FailNthNew(n);
        ModuleSession session = Open(info);
        const bool triggered = heapfail::Triggered();
        heapfail::Disarm();
        *afterOpen = false;
        if (!triggered) {
            EXPECT_TRUE(session.ok());
            kept.push_back(std::move(session));
            return false;
        }
        if (session.ok()) return true;
        EXPECT_EQ(TheHandler().Sessions().Count(), registered_ + kept.size());
        const std::vector<OpenContextCall> opens = host_.OpenContextCalls();
        const std::vector<uint64_t> closes = host_.CloseContextCalls();
        *afterOpen = opens.size() > opened;
        if (*afterOpen) {
            EXPECT_EQ(closes.size(), closed + 1);
            EXPECT_EQ(closes.back(), opens.back().result);
        }
        return true;
    };

    // Every allocation of one session in turn: both texts are copied after
    // the host context is open. The last attempt, which fails nothing, finds
    // room in the registry, which the attempts before it grew as needed.
    size_t allocations = 0;
    size_t failedAfterOpen = 0;
    for (size_t n = 1;; ++n) {
        SCOPED_TRACE(::testing::Message() << "allocation " << n);
        bool afterOpen = false;
        if (!makeFailing(n, &afterOpen)) {
            allocations = n - 1;
            break;
        }
        failedAfterOpen += afterOpen ? 1 : 0;
    }
    EXPECT_GE(failedAfterOpen, 2U);

    // Registration is the last step: sessions are added until one must grow
    // the registry, and that growth fails, after the scan data was made.
    bool registryFailed = false;
    while (!registryFailed && kept.size() < 4096) {
        SCOPED_TRACE(::testing::Message() << "session " << kept.size());
        if (makeFailing(allocations + 1, &registryFailed)) {
            ASSERT_TRUE(registryFailed);
        }
    }
    EXPECT_TRUE(registryFailed) << "no session had to grow the registry";
    EXPECT_TRUE(Open(info).ok()) << "with memory back the registry grows";
    kept.clear();
    EXPECT_EQ(host_.Allocations().LiveBlocks(), 0U);
}

}  // namespace
}  // namespace quortest
