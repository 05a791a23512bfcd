// SPDX-License-Identifier: MIT
#include "ModuleLibrary.h"

#include <dlfcn.h>

namespace quorhost {

// The exported function pointers lead into the library and must not be called after this.
ModuleLibrary::~ModuleLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
}

// When an export is missing, the slots before it in the table are filled and those after it
// untouched, and the library stays open until the destructor. Use the pointers only after true.
bool ModuleLibrary::Load(const std::string& path) {
    path_ = path;
    // RTLD_NOW: a symbol the module failed to define shows here, not mid-replay.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        // The text belongs to the dl functions and a later call may replace it, so error_ keeps a
        // copy.
        const char* reason = dlerror();
        error_ = reason != nullptr ? reason : "dlopen failed";
        return false;
    }
    struct Entry {
        const char* name;
        void** slot;
    };
    const Entry entries[] = {
        {"QuorInit", reinterpret_cast<void**>(&Init)},
        {"QuorExit", reinterpret_cast<void**>(&Exit)},
        {"QuorMain", reinterpret_cast<void**>(&Main)},
        {"QuorMainEx", reinterpret_cast<void**>(&MainEx)},
        {"QuorDisconnectAllSessions", reinterpret_cast<void**>(&DisconnectAllSessions)},
        {"QuorCreateCtx", reinterpret_cast<void**>(&CreateCtx)},
        {"QuorScanData", reinterpret_cast<void**>(&ScanData)},
        {"QuorFreeContext", reinterpret_cast<void**>(&FreeContext)},
        {"QuorIsSupport", reinterpret_cast<void**>(&IsSupport)},
    };
    for (const Entry& entry : entries) {
        *entry.slot = dlsym(handle_, entry.name);
        if (*entry.slot == nullptr) {
            error_ = path + " does not export " + entry.name;
            return false;
        }
    }
    return true;
}

// The test matters: glibc takes a null handle as RTLD_DEFAULT and would search the whole process.
void* ModuleLibrary::Symbol(const char* name) const { return handle_ != nullptr ? dlsym(handle_, name) : nullptr; }

}  // namespace quorhost
