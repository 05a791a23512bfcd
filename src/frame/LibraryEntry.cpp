// SPDX-License-Identifier: MIT
#include "platform/LibraryEntry.h"

#include "trace/Trace.h"

// The platform layer calls these from DllMain or the shared object's load and
// unload hooks; every notification succeeds.
void OnLibraryAttach() {
    const uint32_t status = RegisterTracing();
    QTRACE(ENTRY_ATTACH, TraceU32(status));
}

void OnLibraryDetach() {
    QTRACE(ENTRY_DETACH);
    UnregisterTracing();
}

void OnLibraryOtherEvent(uint32_t code) { QTRACE(ENTRY_OTHER_EVENT, TraceU32(code)); }
