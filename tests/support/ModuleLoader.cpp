// SPDX-License-Identifier: MIT
#include "support/ModuleLoader.h"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace quortest {

namespace {

#ifdef _WIN32
// Opens a shared library with the platform's loader and fills a table of typed function pointers
// from its exports, looked up by name. Two sets of three helpers, one for Windows and one for
// dlopen, hide the platform from LoadedModule, whose constructor opens and resolves and whose
// destructor closes. Load and lookup failures collect in one error string, which ok() requires to
// be empty. SharedModule keeps one such object for the whole process.
std::string NativePath(std::string path) {
    // A build under wine knows the library by its Unix path; wine maps / to Z:.
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
    // Runs after the drive prefix is added, so "/a/b.dll" becomes "Z:/a/b.dll" and then
    // "Z:\a\b.dll".
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

void* OpenLibrary(const std::string& path, std::string* error) {
    HMODULE module = LoadLibraryA(NativePath(path).c_str());
    if (module == nullptr) *error = "LoadLibraryA(" + NativePath(path) + ") failed: " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(module);
}

void* FindSymbol(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void CloseLibrary(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
#else
void* OpenLibrary(const std::string& path, std::string* error) {
    // RTLD_NOW makes an unresolved symbol fail here rather than at the first call. RTLD_LOCAL
    // keeps the library's names from resolving symbols of libraries loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) *error = std::string("dlopen failed: ") + dlerror();
    return handle;
}

void* FindSymbol(void* handle, const char* name) { return dlsym(handle, name); }

void CloseLibrary(void* handle) { dlclose(handle); }
#endif

// A missing export leaves its slot null and appends to the error, so one load reports all the
// missing names, joined by "; ".
template <typename Fn>
void Resolve(void* handle, const char* name, Fn* slot, std::string* error) {
    void* address = FindSymbol(handle, name);
    if (address == nullptr) {
        *error += std::string(error->empty() ? "" : "; ") + "export " + name + " not found";
        return;
    }
    *slot = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(address));
}

}  // namespace

LoadedModule::LoadedModule(const std::string& path) : path_(path) {
    handle_ = OpenLibrary(path, &error_);
    // Without a handle no lookup is tried: the slots stay null and the error is the loader's
    // message alone.
    if (handle_ == nullptr) return;
    Resolve(handle_, "QuorInit", &exports_.QuorInit, &error_);
    Resolve(handle_, "QuorExit", &exports_.QuorExit, &error_);
    Resolve(handle_, "QuorMain", &exports_.QuorMain, &error_);
    Resolve(handle_, "QuorMainEx", &exports_.QuorMainEx, &error_);
    Resolve(handle_, "QuorDisconnectAllSessions", &exports_.QuorDisconnectAllSessions, &error_);
    Resolve(handle_, "QuorCreateCtx", &exports_.QuorCreateCtx, &error_);
    Resolve(handle_, "QuorScanData", &exports_.QuorScanData, &error_);
    Resolve(handle_, "QuorFreeContext", &exports_.QuorFreeContext, &error_);
    Resolve(handle_, "QuorIsSupport", &exports_.QuorIsSupport, &error_);
}

LoadedModule::~LoadedModule() {
    // Function pointers copied out of exports() dangle from here on.
    if (handle_ != nullptr) CloseLibrary(handle_);
}

void* LoadedModule::Symbol(const char* name) const { return handle_ != nullptr ? FindSymbol(handle_, name) : nullptr; }

std::string DefaultModulePath() {
    // A variable that is set but empty counts as unset.
    if (const char* path = std::getenv("QUORHTTP_MODULE"); path != nullptr && *path != '\0') return path;
#ifdef QUORTEST_MODULE_PATH
    return QUORTEST_MODULE_PATH;
#else
    return {};
#endif
}

LoadedModule& SharedModule() {
    static LoadedModule module(DefaultModulePath());
    return module;
}

}  // namespace quortest
