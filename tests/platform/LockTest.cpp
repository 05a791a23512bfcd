// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/Platform.h"

namespace {

class LockTest : public ::testing::Test {
protected:
    void SetUp() override { platform::InitializeLock(&lock_); }
    void TearDown() override { platform::DeleteLock(&lock_); }

    // Starts a thread that takes the lock once and reports when it got it.
    std::thread Contender(std::atomic<bool>* entered) {
        return std::thread([this, entered] {
            platform::EnterLock(&lock_);
            entered->store(true);
            platform::LeaveLock(&lock_);
        });
    }

    platform::LockStorage lock_{};
};

TEST_F(LockTest, OwnerMayEnterAgainAndOthersWaitUntilTheLastLeave) {
    platform::EnterLock(&lock_);
    platform::EnterLock(&lock_);  // a non-recursive lock deadlocks here

    std::atomic<bool> entered{false};
    std::thread contender = Contender(&entered);
    // Gives the contender time to reach the lock. If it starts late the flag just stays false, so
    // a slow machine cannot fail this check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered.load()) << "another thread entered a held lock";

    platform::LeaveLock(&lock_);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered.load()) << "one leave released a lock entered twice";

    // This leave matches the first enter and must come before the join, which would otherwise wait
    // forever for the blocked contender.
    platform::LeaveLock(&lock_);
    contender.join();
    EXPECT_TRUE(entered.load());
}

TEST_F(LockTest, SerialisesUpdatesFromManyThreads) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    long counter = 0;  // plain on purpose: only the lock protects it
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, &counter] {
            for (int i = 0; i < kRounds; ++i) {
                platform::EnterLock(&lock_);
                // A separate read and write: without exclusion two threads could both read 7 and
                // both store 8, losing an update.
                counter = counter + 1;
                platform::LeaveLock(&lock_);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // 4 threads times 20000 rounds gives 80000.
    EXPECT_EQ(counter, long{kThreads} * kRounds);
}

}  // namespace
