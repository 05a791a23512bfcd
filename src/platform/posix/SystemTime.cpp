// SPDX-License-Identifier: MIT
#include <ctime>

#include "platform/Platform.h"

namespace platform {
namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01, both UTC.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;

}  // namespace

uint64_t SystemTimeAsFileTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return kUnixEpochAsFileTime + static_cast<uint64_t>(now.tv_sec) * 10000000ULL +
           static_cast<uint64_t>(now.tv_nsec) / 100U;
}

}  // namespace platform
