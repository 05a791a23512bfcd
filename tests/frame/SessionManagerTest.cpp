// SPDX-License-Identifier: MIT
// The session registry: which removals change it, and when a waiting stop returns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "frame/SessionManager.h"

namespace {

// The registry only compares pointers; it never touches a session.
CHttpSession* FakeSession(int& storage) { return reinterpret_cast<CHttpSession*>(&storage); }

TEST(SessionManagerTest, RemovalsTakeOutExactlyTheGivenSession) {
    int a = 0;
    int b = 0;
    int never = 0;
    CSessionManager registry;
    registry.AddSession(FakeSession(a));
    registry.AddSession(FakeSession(b));
    EXPECT_EQ(registry.Count(), 2U);

    EXPECT_FALSE(registry.RemoveSession(FakeSession(never)));
    EXPECT_FALSE(registry.RemoveSession(nullptr));
    EXPECT_EQ(registry.Count(), 2U);

    // Removed in the opposite order of registration.
    EXPECT_TRUE(registry.RemoveSession(FakeSession(b)));
    EXPECT_EQ(registry.Count(), 1U);
    registry.RemoveSession(FakeSession(a));
    EXPECT_EQ(registry.Count(), 0U);
    registry.RemoveSession(FakeSession(a));
    EXPECT_EQ(registry.Count(), 0U);

    // A pointer registered twice goes with one removal.
    registry.AddSession(FakeSession(a));
    registry.AddSession(FakeSession(a));
    registry.RemoveSession(FakeSession(a));
    EXPECT_EQ(registry.Count(), 0U);
}

TEST(SessionManagerTest, WaitOnAnEmptyRegistryDoesNotSleep) {
    CSessionManager registry;
    const auto start = std::chrono::steady_clock::now();
    registry.WaitForAllSessions();
    // A single poll interval would already show that it slept.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(CSessionManager::kPollMilliseconds));
}

TEST(SessionManagerTest, WaitReturnsOnlyAfterAnotherThreadRemovedTheLastSession) {
    int session = 0;
    CSessionManager registry;
    registry.AddSession(FakeSession(session));

    std::atomic<bool> removing{false};
    std::atomic<bool> waitReturned{false};
    std::promise<void> waiting;
    std::future<void> waitingSeen = waiting.get_future();
    bool removedFirst = false;
    std::thread waiter([&] {
        waiting.set_value();
        registry.WaitForAllSessions();
        removedFirst = removing.load();
        waitReturned.store(true);
    });
    waitingSeen.wait();
    std::thread remover([&] {
        // Several polls find the session still there.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        EXPECT_FALSE(waitReturned.load());
        // Adding and removing while the waiter sleeps: the lock is free.
        int other = 0;
        registry.AddSession(FakeSession(other));
        registry.RemoveSession(FakeSession(other));
        removing.store(true);
        registry.RemoveSession(FakeSession(session));
    });
    remover.join();
    waiter.join();
    EXPECT_TRUE(removedFirst) << "WaitForAllSessions returned with a session registered";
}

}  // namespace
