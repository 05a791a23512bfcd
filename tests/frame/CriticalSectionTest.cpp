// SPDX-License-Identifier: MIT
// The lock classes over the platform lock: re-entry by the owner, and the
// guard's release when an exception leaves its block.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "frame/LyssSingleLock.h"
#include "frame/NyCriticalSection.h"

namespace {

bool OtherThreadCanTake(CNyCriticalSection& section) {
    std::atomic<bool> taken{false};
    std::thread other([&] {
        LyssSingleLock guard(&section);
        taken.store(true);
    });
    other.join();  // hangs when the lock was left held
    return taken.load();
}

TEST(CriticalSectionTest, OwnerMayEnterAgainThroughEveryInterface) {
    CNyCriticalSection section;
    LyssSyncObject& lock = section;
    lock.Lock();
    lock.Lock();  // a non-recursive lock deadlocks here
    {
        LyssSingleLock nested(&section);
        LyssSingleLock deeper(&section);
    }
    lock.Unlock();
    lock.Unlock();
    EXPECT_TRUE(OtherThreadCanTake(section));
}

TEST(CriticalSectionTest, GuardReleasesWhenAnExceptionLeavesItsBlock) {
    CNyCriticalSection section;
    EXPECT_THROW(
        {
            LyssSingleLock guard(&section);
            LyssSingleLock again(&section);
            throw std::runtime_error("leaves the guarded block");
        },
        std::runtime_error);
    EXPECT_TRUE(OtherThreadCanTake(section));
}

}  // namespace
