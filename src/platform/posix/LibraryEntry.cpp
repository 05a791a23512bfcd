// SPDX-License-Identifier: MIT
// Load and unload hooks of the shared object, the POSIX counterpart of DllMain.
// The build links this object last: its constructor then runs after the
// module's static initialisers, and its destructor before their destructors,
// as the Windows loader orders DllMain against the C runtime's.
#include "platform/LibraryEntry.h"

namespace {

__attribute__((constructor)) void QuorLibraryLoaded() { OnLibraryAttach(); }

__attribute__((destructor)) void QuorLibraryUnloaded() { OnLibraryDetach(); }

}  // namespace
