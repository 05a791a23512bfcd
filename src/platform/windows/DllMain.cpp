// SPDX-License-Identifier: MIT
#include <windows.h>

#include <cstdint>

#include "platform/LibraryEntry.h"

// C linkage: the runtime's DLL start-up calls DllMain by that name after it has
// run the module's static initialisers; a C++-mangled one would be replaced by
// the runtime's empty default without a word.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            OnLibraryAttach();
            break;
        case DLL_PROCESS_DETACH:
            OnLibraryDetach();
            break;
        case DLL_THREAD_ATTACH:
        case DLL_THREAD_DETACH:
            break;
        default:
            OnLibraryOtherEvent(static_cast<uint32_t>(reason));
            break;
    }
    return TRUE;
}
