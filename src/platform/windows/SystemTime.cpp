// SPDX-License-Identifier: MIT
#include <windows.h>

#include "platform/Platform.h"

namespace platform {

uint64_t SystemTimeAsFileTime() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

}  // namespace platform
