// SPDX-License-Identifier: MIT
// Many threads using the module at once, as a host does: each opens, feeds
// and frees its own sessions while others ask for protocol detection and one
// waits in QuorExit. Built with ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frame/HttpHandler.h"
#include "support/ExportHarness.h"

namespace quortest {
namespace {

// Worker, detector and exit threads share one FakeHost and one initialised module. Each worker
// opens an anchor session, counts down the latch, then opens, feeds and frees short sessions, and
// frees the anchor last. The exit thread waits for the latch, calls QuorExit and notes how many
// frees had begun when it returned. Threads only raise atomic counters; the main thread joins them
// and then compares the results with the host's open and close calls.
constexpr int kWorkers = 8;
constexpr int kSessionsPerWorker = 24;
constexpr int kDetectors = 2;

TEST(ConcurrentSessionsTest, SessionsOnManyThreadsWhileExitWaits) {
    FakeHost host;
    host.SetConfig(GenerousConfig());
    ASSERT_EQ(QuorInit(host.Table(), host.Registration()), QUOR_OK);

    std::atomic<int> freeStarted{0};
    std::atomic<int> wrongResults{0};
    std::atomic<bool> workersDone{false};
    // Each worker keeps one session open until its loop ends, so the registry
    // cannot run empty before the last worker is through.
    std::latch anchorsOpen(kWorkers);

    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            const ConnectionInfo anchorInfo = Ipv4Info(40000 + w);
            ModuleSession anchor(&anchorInfo, nullptr, nullptr);
            // Counts down whether or not the anchor opened, so the exit thread cannot wait
            // forever.
            anchorsOpen.count_down();
            for (int s = 0; s < kSessionsPerWorker; ++s) {
                // The arguments stay distinct: sessions use 10000 to 10723, since 24 sessions fit
                // in a step of 100, and anchors use 40000 to 40007.
                const ConnectionInfo info = Ipv4Info(10000 + w * 100 + s);
                ModuleSession session(&info, nullptr, nullptr);
                if (!session.ok()) {
                    ++wrongResults;
                    continue;
                }
                std::vector<int32_t> results;
                for (const Chunk& chunk : KeepAliveExchange())
                    results.push_back(session.Send(chunk.direction, chunk.bytes));
                if (results != kKeepAliveResults) ++wrongResults;
                // Raised before Free, because the last Free may let QuorExit return at once.
                // Counting afterwards could leave freedAtExit one short.
                ++freeStarted;
                session.Free();
            }
            ++freeStarted;
            anchor.Free();
        });
    }

    std::vector<std::thread> detectors;
    for (int d = 0; d < kDetectors; ++d) {
        detectors.emplace_back([&] {
            const std::string http = "GET / HTTP/1.1\r\n";
            const std::string partial = "HTT";
            const std::string other = "\x16\x03\x01";
            while (!workersDone.load()) {
                const auto detect = [](const std::string& bytes) {
                    return QuorIsSupport(0, 0, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
                };
                if (detect(http) != QUOR_OK || detect(partial) != QUOR_NEED_MORE_DATA ||
                    detect(other) != QUOR_NOT_HTTP) {
                    ++wrongResults;
                }
            }
        });
    }

    int32_t exitResult = -99;
    int freedAtExit = -1;
    std::thread exiter([&] {
        anchorsOpen.wait();
        exitResult = QuorExit();
        freedAtExit = freeStarted.load();
    });

    for (auto& worker : workers) worker.join();
    // Set once the workers are joined, so detection overlaps their sessions, and before the
    // detectors are joined, since their loops end on this flag alone.
    workersDone.store(true);
    for (auto& detector : detectors) detector.join();
    exiter.join();

    // 8 * (24 + 1) = 200, where the extra one is each worker's anchor.
    const int total = kWorkers * (kSessionsPerWorker + 1);
    EXPECT_EQ(exitResult, QUOR_OK);
    EXPECT_EQ(freedAtExit, total) << "QuorExit returned before every session was freed";
    EXPECT_EQ(wrongResults.load(), 0);
    EXPECT_EQ(TheHandler().Sessions().Count(), 0U);

    // Every context opened is distinct and was closed exactly once.
    std::multiset<uint64_t> opened;
    for (const OpenContextCall& call : host.OpenContextCalls()) opened.insert(call.result);
    EXPECT_EQ(opened.size(), size_t{total});
    EXPECT_EQ(std::set<uint64_t>(opened.begin(), opened.end()).size(), opened.size());
    const auto closed = host.CloseContextCalls();
    // Threads close in no fixed order, so multisets are compared: order is ignored, but a context
    // closed twice still shows.
    EXPECT_EQ(std::multiset<uint64_t>(closed.begin(), closed.end()), opened);
    EXPECT_EQ(host.Allocations().LiveBlocks(), 0U);
    EXPECT_TRUE(host.Allocations().Errors().empty());
}

}  // namespace
}  // namespace quortest
