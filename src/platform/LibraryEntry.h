// SPDX-License-Identifier: MIT
// The library entry point's work, called by the platform layer on process
// attach and detach (and for any other notification code).
#pragma once

#include <cstdint>

void OnLibraryAttach();
void OnLibraryDetach();
void OnLibraryOtherEvent(uint32_t code);
