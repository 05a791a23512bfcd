// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>

#include "platform/Platform.h"

namespace {

TEST(SleepTest, SleepsAtLeastTheGivenTime) {
#ifdef _WIN32
    // Sleep counts in timer ticks, and the first tick may come early.
    constexpr auto kSlack = std::chrono::milliseconds(16);
#else
    constexpr auto kSlack = std::chrono::milliseconds(0);
#endif
    for (uint32_t milliseconds : {0U, 30U, 120U}) {
        SCOPED_TRACE(milliseconds);
        auto start = std::chrono::steady_clock::now();
        platform::SleepMilliseconds(milliseconds);
        auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GE(elapsed + kSlack, std::chrono::milliseconds(milliseconds));
        // Generous: only a sleep that is off by orders of magnitude fails.
        EXPECT_LT(elapsed, std::chrono::milliseconds(milliseconds + 2000));
    }
}

TEST(SystemTimeTest, CountsHundredNanosecondsSince1601) {
    constexpr uint64_t kUnixEpoch = 116444736000000000ULL;  // 1970-01-01 in 100 ns units since 1601
    constexpr int64_t kTicksPerSecond = 10000000;
    const auto before = static_cast<int64_t>(std::time(nullptr));
    const uint64_t now = platform::SystemTimeAsFileTime();
    const auto after = static_cast<int64_t>(std::time(nullptr));

    ASSERT_GT(now, kUnixEpoch);
    const auto seconds = static_cast<int64_t>((now - kUnixEpoch) / kTicksPerSecond);
    EXPECT_GE(seconds, before - 2);
    EXPECT_LE(seconds, after + 2);
}

TEST(SystemTimeTest, ResolvesBelowOneSecond) {
    // A clock that only counts whole seconds (a missing sub-second part) shows
    // the same remainder on every read.
    bool sawFraction = false;
    for (int i = 0; i < 20 && !sawFraction; ++i) {
        sawFraction = platform::SystemTimeAsFileTime() % 10000000 != 0;
        platform::SleepMilliseconds(1);
    }
    EXPECT_TRUE(sawFraction);
}

}  // namespace
