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
thread_local HostEvents* t_events = nullptr;
thread_local HostAccount* t_account = nullptr;

HostEvents* Events() { return t_events != nullptr ? t_events : g_events; }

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
            Events()->OnNotifyError(code);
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
            return Events()->OnOpenContext(info);
        });
    }
    static int32_t CloseContext(uint64_t context) {
        return Shielded("CloseContext", int32_t{0}, [&] {
            Events()->OnCloseContext(context);
            return int32_t{0};
        });
    }
    static int32_t Scan(uint64_t context, ScanRequest* request) {
        return Shielded("Scan", int32_t{VERDICT_PASS}, [&] { return Events()->OnScan(context, request); });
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

HostEngine::Binding::Binding(HostEvents* events, HostAccount* account)
    : savedEvents_(t_events), savedAccount_(t_account) {
    t_events = events;
    t_account = account;
}

HostEngine::Binding::~Binding() {
    t_events = savedEvents_;
    t_account = savedAccount_;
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

HostAccount* HostEngine::Account() { return t_account != nullptr ? t_account : &unbound_; }

int32_t HostEngine::GetConfig(uint32_t moduleId, uintptr_t zero, void* buffer, uint64_t* size) {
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
    HostAccount* account = Account();
    MemoryStats& memory = account->memory;
    void* block = std::malloc(bytes != 0 ? bytes : 1);
    const std::lock_guard<std::mutex> lock(mutex_);
    if (block == nullptr) {
        ++memory.failedAllocations;
        return nullptr;
    }
    try {
        blocks_.emplace(block, Block{bytes, account});
    } catch (const std::bad_alloc&) {
        std::free(block);
        ++memory.failedAllocations;
        return nullptr;
    }
    ++memory.allocations;
    ++memory.liveBlocks;
    memory.liveBytes += bytes;
    if (memory.liveBlocks > memory.peakBlocks) memory.peakBlocks = memory.liveBlocks;
    if (memory.liveBytes > memory.peakBytes) memory.peakBytes = memory.liveBytes;
    return block;
}

void HostEngine::Release(void* block) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (block == nullptr) {
            // Allowed: an item may carry no data.
            ++Account()->memory.nullFrees;
            return;
        }
        auto found = blocks_.find(block);
        if (found != blocks_.end()) {
            // The block counts against the replay that allocated it.
            MemoryStats& memory = found->second.account->memory;
            ++memory.frees;
            --memory.liveBlocks;
            memory.liveBytes -= found->second.size;
            blocks_.erase(found);
            std::free(block);
            return;
        }
        ++Account()->memory.unknownFrees;
    }
    // Freeing it could corrupt the heap; counting it is all a host can do.
    Violation("FreeMemory of a block that is not live (double free or foreign pointer)");
}

bool HostEngine::IsLiveBlock(const void* block, size_t* size) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto found = blocks_.find(block);
    if (found == blocks_.end()) return false;
    if (size != nullptr) *size = found->second.size;
    return true;
}

MemoryStats HostEngine::Memory() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return (t_account != nullptr ? t_account : &unbound_)->memory;
}

void HostEngine::Violation(std::string what) {
    HostAccount* account = Account();
    ++account->violationCount;
    if (account->violations.size() < kMaxViolationsKept) account->violations.push_back(std::move(what));
}

void HostEngine::Trace(const std::string& text) { Events()->OnTrace(text); }

}  // namespace quorhost
