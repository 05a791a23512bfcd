// SPDX-License-Identifier: MIT
// The module as a host sees it: a shared library loaded by path, reached only
// through its exported names.
#pragma once

#include <quorhttp/quorhttp.h>

#include <string>

namespace quorhost {

class ModuleLibrary {
public:
    ModuleLibrary() = default;
    ~ModuleLibrary();
    ModuleLibrary(const ModuleLibrary&) = delete;
    ModuleLibrary& operator=(const ModuleLibrary&) = delete;

    // Loads the library and looks up the nine exports; false with error() set
    // when the file cannot be loaded or an export is missing.
    bool Load(const std::string& path);
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }
    // Any other exported name, null when absent.
    void* Symbol(const char* name) const;

    QuorInitFn Init = nullptr;
    QuorExitFn Exit = nullptr;
    QuorMainFn Main = nullptr;
    QuorMainExFn MainEx = nullptr;
    QuorDisconnectAllSessionsFn DisconnectAllSessions = nullptr;
    QuorCreateCtxFn CreateCtx = nullptr;
    QuorScanDataFn ScanData = nullptr;
    QuorFreeContextFn FreeContext = nullptr;
    QuorIsSupportFn IsSupport = nullptr;

private:
    std::string path_;
    std::string error_;
    void* handle_ = nullptr;
};

}  // namespace quorhost
