#include "HostEngine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

namespace quorhost {
namespace {

HostEngine* g_engine = nullptr;
HostEvents* g_events = nullptr;

// The module reads the id and a NUL-terminated name that follows it.
struct Registration {
    uint32_t moduleId;
    char moduleName[12];
};
static_assert(offsetof(Registration, moduleName) == offsetof(ModuleRegistration, moduleName));
const Registration kRegistration{HostEngine::kModuleId, "quorhost"};

}  // namespace

// An exception must not unwind through the module's frames: the host reports
// it and answers as if nothing had happened.
template <typename Result, typename Call>
Result Shielded(const char* slot, Result fallback, Call call) {
    try {
        return call();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorhost: internal error in %s: %s\n", slot, e.what());
    } catch (...) {
        std::fprintf(stderr, "quorhost: internal error in %s\n", slot);
    }
    return fallback;
}

struct Trampolines {
    static int32_t NotifyError(uint32_t moduleId, int32_t code) {
        return Shielded("NotifyError", int32_t{0}, [&] {
            if (moduleId != HostEngine::kModuleId) g_engine->Violation("NotifyError with a foreign module id");
            g_events->OnNotifyError(code);
            return int32_t{0};
        });
    }
    static int32_t GetConfig(uint32_t moduleId, uintptr_t zero, void* buffer, uint64_t* size) {
        return g_engine->GetConfig(moduleId, zero, buffer, size);
    }
    static void* AllocMemory(size_t bytes) { return g_engine->Allocate(bytes); }
    static void FreeMemory(void* block) { g_engine->Release(block); }
    static uint64_t OpenContext(uint32_t moduleId, void* handler, const ConnectionInfo* info) {
        return Shielded("OpenContext", uint64_t{0}, [&] {
            if (moduleId != HostEngine::kModuleId) g_engine->Violation("OpenContext with a foreign module id");
            if (handler == nullptr) g_engine->Violation("OpenContext without a handler");
            return g_events->OnOpenContext(info);
        });
    }
    static int32_t CloseContext(uint64_t context) {
        return Shielded("CloseContext", int32_t{0}, [&] {
            g_events->OnCloseContext(context);
            return int32_t{0};
        });
    }
    static int32_t Scan(uint64_t context, ScanRequest* request) {
        return Shielded("Scan", int32_t{VERDICT_PASS}, [&] { return g_events->OnScan(context, request); });
    }
    static void Reserved() { g_engine->Violation("the module called a reserved slot of the host table"); }
};

HostEngine::HostEngine(const ConfigBlock& config, HostEvents* events) : config_(config), events_(events) {
    g_engine = this;
    g_events = events;
    table_.NotifyError = &Trampolines::NotifyError;
    table_.reserved1 = reinterpret_cast<void*>(&Trampolines::Reserved);
    table_.GetConfig = &Trampolines::GetConfig;
    table_.AllocMemory = &Trampolines::AllocMemory;
    table_.FreeMemory = &Trampolines::FreeMemory;
    table_.reserved5 = reinterpret_cast<void*>(&Trampolines::Reserved);
    table_.OpenContext = &Trampolines::OpenContext;
    table_.CloseContext = &Trampolines::CloseContext;
    table_.Scan = &Trampolines::Scan;
}

HostEngine::~HostEngine() {
    // Blocks still live here are reported by the summary; the memory itself
    // goes back to the C heap so that the process ends clean.
    for (const auto& block : blocks_) std::free(const_cast<void*>(block.first));
    if (g_engine == this) {
        g_engine = nullptr;
        g_events = nullptr;
    }
}

const ModuleRegistration* HostEngine::Registration() const {
    return reinterpret_cast<const ModuleRegistration*>(&kRegistration);
}

int32_t HostEngine::GetConfig(uint32_t moduleId, uintptr_t zero, void* buffer, uint64_t* size) {
    ++getConfigCalls_;
    if (moduleId != kModuleId) Violation("GetConfig with a foreign module id");
    if (zero != 0) Violation("GetConfig with a non-zero second argument");
    if (buffer == nullptr || size == nullptr || *size < sizeof(ConfigBlock)) {
        Violation("GetConfig without room for the configuration block");
        return 1;
    }
    std::memcpy(buffer, &config_, sizeof(config_));
    return 0;
}

void* HostEngine::Allocate(size_t bytes) {
    void* block = std::malloc(bytes != 0 ? bytes : 1);
    if (block == nullptr) {
        ++memory_.failedAllocations;
        return nullptr;
    }
    try {
        blocks_.emplace(block, bytes);
    } catch (const std::bad_alloc&) {
        std::free(block);
        ++memory_.failedAllocations;
        return nullptr;
    }
    ++memory_.allocations;
    ++memory_.liveBlocks;
    memory_.liveBytes += bytes;
    if (memory_.liveBlocks > memory_.peakBlocks) memory_.peakBlocks = memory_.liveBlocks;
    if (memory_.liveBytes > memory_.peakBytes) memory_.peakBytes = memory_.liveBytes;
    return block;
}

void HostEngine::Release(void* block) {
    if (block == nullptr) {
        // Allowed: an item may carry no data.
        ++memory_.nullFrees;
        return;
    }
    auto found = blocks_.find(block);
    if (found == blocks_.end()) {
        // Freeing it could corrupt the heap; counting it is all a host can do.
        ++memory_.unknownFrees;
        Violation("FreeMemory of a block that is not live (double free or foreign pointer)");
        return;
    }
    ++memory_.frees;
    --memory_.liveBlocks;
    memory_.liveBytes -= found->second;
    blocks_.erase(found);
    std::free(block);
}

bool HostEngine::IsLiveBlock(const void* block, size_t* size) const {
    auto found = blocks_.find(block);
    if (found == blocks_.end()) return false;
    if (size != nullptr) *size = found->second;
    return true;
}

void HostEngine::Violation(std::string what) {
    ++violationCount_;
    if (violations_.size() < kMaxViolationsKept) violations_.push_back(std::move(what));
}

}  // namespace quorhost
