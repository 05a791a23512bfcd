// SPDX-License-Identifier: MIT
#include <windows.h>

#include "platform/Platform.h"

namespace platform {

void SleepMilliseconds(uint32_t milliseconds) { Sleep(milliseconds); }

}  // namespace platform
