// SPDX-License-Identifier: MIT
// Loads the built module by path, as a host does, and looks up its nine exports.
#pragma once

#include <quorhttp/quorhttp.h>

#include <string>

namespace quortest {

struct ModuleExports {
    QuorInitFn QuorInit = nullptr;
    QuorExitFn QuorExit = nullptr;
    QuorMainFn QuorMain = nullptr;
    QuorMainExFn QuorMainEx = nullptr;
    QuorDisconnectAllSessionsFn QuorDisconnectAllSessions = nullptr;
    QuorCreateCtxFn QuorCreateCtx = nullptr;
    QuorScanDataFn QuorScanData = nullptr;
    QuorFreeContextFn QuorFreeContext = nullptr;
    QuorIsSupportFn QuorIsSupport = nullptr;
};

class LoadedModule {
public:
    explicit LoadedModule(const std::string& path);
    // Unloads the library (its unload hook runs).
    ~LoadedModule();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    // True when the library loaded and all nine exports were found.
    bool ok() const { return handle_ != nullptr && error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }
    const ModuleExports& exports() const { return exports_; }
    const ModuleExports* operator->() const { return &exports_; }
    // Any exported name; null when the library does not export it.
    void* Symbol(const char* name) const;

private:
    std::string path_;
    void* handle_ = nullptr;
    std::string error_;
    ModuleExports exports_;
};

// QUORHTTP_MODULE from the environment, else the library of this build tree.
std::string DefaultModulePath();
// The default module, loaded on first use and kept until the process ends.
LoadedModule& SharedModule();

}  // namespace quortest
