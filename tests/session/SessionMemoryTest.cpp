// SPDX-License-Identifier: MIT
// Sessions when the C++ heap runs out: the two nothrow allocations of
// session creation, the transaction table's, and any throwing allocation
// inside an export, which must end there with a documented result.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "frame/HttpHandler.h"
#include "session/HeapFailure.h"
#include "session/HeapFailureFixture.h"
#include "session/HttpSession.h"
#include "stream/StreamProcessorPeer.h"
#include "support/ExportHarness.h"

namespace quortest {
namespace {

class SessionMemoryTest : public HeapFailureFixture {
protected:
    // Creation with the n-th allocation failing; the session without output.
    ModuleSession CreateFailing(size_t n, bool nothrowOnly, bool* triggered) {
        const ConnectionInfo info = Ipv4Info();
        // Armed after the connection info is built, so that counting starts with the construction
        // of the session.
        heapfail::FailNthNew(n, nothrowOnly);
        ModuleSession session(&info, nullptr, nullptr);
        *triggered = heapfail::Triggered();
        // If n was never reached the countdown is still running, and would fail some later
        // allocation of the test.
        heapfail::Disarm();
        return session;
    }

    // Every chunk's result, after the first `skip`; the chunk `failing` (if
    // any) runs with the n-th allocation failing.
    std::vector<int32_t> Feed(const ModuleSession& session, size_t failing, size_t n, bool* triggered) {
        std::vector<int32_t> results;
        const auto& exchange = KeepAliveExchange();
        for (size_t i = 0; i < exchange.size(); ++i) {
            // An index past the last chunk, such as SIZE_MAX, arms nothing; the whole exchange
            // then runs undisturbed and *triggered is left as it was.
            if (i == failing) heapfail::FailNthNew(n);
            const int32_t result = session.Send(exchange[i].direction, exchange[i].bytes);
            if (i == failing) {
                *triggered = heapfail::Triggered();
                heapfail::Disarm();
            }
            // Kept outside the armed stretch, because the vector allocates as it grows and would
            // be counted.
            results.push_back(result);
        }
        return results;
    }
};

TEST_F(SessionMemoryTest, NoMemoryForTheSessionMakesNoSession) {
    bool triggered = false;
    // The session object is the first nothrow allocation. When it fails, creation must end before
    // the host is asked for a context, since nobody would be left to close it.
    ModuleSession session = CreateFailing(1, /*nothrowOnly=*/true, &triggered);
    EXPECT_TRUE(triggered);
    EXPECT_FALSE(session.ok());
    EXPECT_TRUE(host_.OpenContextCalls().empty());
}

TEST_F(SessionMemoryTest, RefusedHostContextRegistersNothingAndMakesNoScanData) {
    host_.SetOpenContextResult(0);
    // Starts as true, so that false below can only come from CreateFailing. It means that the
    // second nothrow allocation was never attempted: creation stopped at the refused context.
    bool scanDataMade = true;
    // The session itself is the first nothrow allocation; the container would be the second.
    ModuleSession session = CreateFailing(2, /*nothrowOnly=*/true, &scanDataMade);
    EXPECT_FALSE(session.ok());
    EXPECT_FALSE(scanDataMade);
    EXPECT_EQ(TheHandler().Sessions().Count(), registered_);
    EXPECT_EQ(host_.OpenContextCalls().size(), 1U);
    EXPECT_TRUE(host_.CloseContextCalls().empty());
}

TEST_F(SessionMemoryTest, NoMemoryForTheScanDataLeavesASessionThatNeverScans) {
    bool triggered = false;
    ModuleSession session = CreateFailing(2, /*nothrowOnly=*/true, &triggered);
    EXPECT_TRUE(triggered);
    ASSERT_TRUE(session.ok());
    auto* internals = static_cast<CHttpSession*>(session.context());
    EXPECT_EQ(internals->GetScanData(), nullptr);
    EXPECT_EQ(TheHandler().Sessions().Count(), registered_ + 1);

    const auto& exchange = KeepAliveExchange();
    const int32_t key = static_cast<int32_t>(Ipv4Info().localPort);
    for (size_t i = 0; i < exchange.size(); ++i) {
        SCOPED_TRACE(i);
        // Nothing is inspected, which fails every chunk.
        EXPECT_EQ(session.Send(exchange[i].direction, exchange[i].bytes), QUOR_FAILED);
        // A completed response still drops the transactions.
        if (i == 3 || i == 5) {
            EXPECT_EQ(StreamProcessorPeer::Transactions(internals->StreamProcessor()).CountFor(key), 0U);
        }
    }
    EXPECT_EQ(host_.ScanCount(), 0U);
    EXPECT_EQ(host_.Allocations().AllocationCalls(), 0U);
}

// The chunk goes unexamined: that is a failure, not a pass, and so is every
// later chunk, since what follows unread bytes cannot be read for sure.
TEST_F(SessionMemoryTest, NoMemoryForATransactionFailsTheChunkAndTheRest) {
    for (size_t n : {1}) {  // the transaction with its list node
        SCOPED_TRACE(n);
        const ConnectionInfo info = Ipv4Info();
        ModuleSession session(&info, nullptr, nullptr);
        ASSERT_TRUE(session.ok());
        const size_t scans = host_.ScanCount();
        heapfail::FailNthNew(n, /*nothrowOnly=*/true);
        const int32_t result = session.Request(kGetHead);
        EXPECT_TRUE(heapfail::Triggered());
        heapfail::Disarm();
        EXPECT_EQ(result, QUOR_FAILED);
        EXPECT_EQ(host_.ScanCount(), scans);
        EXPECT_EQ(session.Request(kGetHead), QUOR_FAILED);
        EXPECT_EQ(host_.ScanCount(), scans);
    }
}

// Fails allocation 1, then 2, and so on, with a new session each time. The first run that does not
// trigger made fewer than n allocations, so every position before it has been tried and the loop
// can end.
TEST_F(SessionMemoryTest, EveryFailingAllocationOfCreateCtxIsSurvived) {
    size_t failures = 0;
    for (size_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        bool triggered = false;
        ModuleSession session = CreateFailing(n, /*nothrowOnly=*/false, &triggered);
        // A failure need not prevent the session, as when only its scan data is missing. A session
        // that does exist must still answer each chunk with a documented result.
        if (session.ok()) {
            bool unused = false;
            for (int32_t result : Feed(session, SIZE_MAX, 0, &unused)) EXPECT_TRUE(IsScanDataResult(result)) << result;
        }
        if (!triggered) {
            EXPECT_TRUE(session.ok()) << "no allocation failed, yet no session";
            break;
        }
        ++failures;
    }
    // The session and its scan data; registration allocates only when the
    // registry has to grow.
    EXPECT_GE(failures, 2U) << "session creation should allocate several times";
}

TEST_F(SessionMemoryTest, EveryFailingAllocationOfScanDataEndsInsideTheExport) {
    const size_t chunks = KeepAliveExchange().size();
    size_t failures = 0;
    for (size_t failing = 0; failing < chunks; ++failing) {
        // Each round uses a new session, so the chunks before the failing one run normally and
        // bring it to the same state every time.
        for (size_t n = 1;; ++n) {
            SCOPED_TRACE(::testing::Message() << "chunk " << failing << ", allocation " << n);
            bool triggered = false;
            {
                const ConnectionInfo info = Ipv4Info();
                ModuleSession session(&info, nullptr, nullptr);
                ASSERT_TRUE(session.ok());
                const std::vector<int32_t> results = Feed(session, failing, n, &triggered);
                for (int32_t result : results) EXPECT_TRUE(IsScanDataResult(result)) << result;
                if (!triggered) {
                    // Only the round without a failure has to give the usual results; after a
                    // failure any documented result will do.
                    EXPECT_EQ(results, kKeepAliveResults);
                }
            }
            // Checked once the inner scope has ended the session, so that a block still live here
            // was lost on the failure path.
            EXPECT_EQ(host_.Allocations().LiveBlocks(), 0U);
            if (!triggered) break;
            ++failures;
        }
    }
    // Heads fit the transaction's own storage, so the allocations are those
    // of the transactions and bodies of the two exchanges.
    EXPECT_GE(failures, 4U) << "the exchanges should allocate on their way";
}

}  // namespace
TEST_F(SessionMemoryTest, ADigestThatMissedBytesForWantOfMemoryIsNotReported) {
    host_.SetScanHook(DigestOfResponses());
    const ConnectionInfo info = Ipv4Info();
    ModuleSession session(&info, nullptr, nullptr);
    ASSERT_TRUE(session.ok());
    const std::string body = "MZ" + std::string(598, 'x');
    ASSERT_EQ(session.Request(kGetHead), QUOR_PASS);
    // The digest context is made as the body begins.
    heapfail::FailNthNew(1, /*nothrowOnly=*/true);
    EXPECT_EQ(session.Response("HTTP/1.1 200 OK\r\nContent-Length: 600\r\n\r\n" + body.substr(0, 300)), QUOR_PENDING);
    EXPECT_TRUE(heapfail::Triggered());
    heapfail::Disarm();
    EXPECT_EQ(session.Response(body.substr(300)), QUOR_FAILED);
    for (size_t i = 0; i < host_.ScanCount(); ++i)
        EXPECT_EQ(Scanned(i).bodyDigest, decltype(RecordSnapshot::bodyDigest){}) << i;
}

}  // namespace quortest
