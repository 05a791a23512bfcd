// SPDX-License-Identifier: MIT
#include <cerrno>
#include <ctime>

#include "platform/Platform.h"

namespace platform {

void SleepMilliseconds(uint32_t milliseconds) {
    timespec remaining{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // A signal cuts nanosleep short; sleep out the rest as Sleep would.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

}  // namespace platform
