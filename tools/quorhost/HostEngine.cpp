#include "HostEngine.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>

namespace quorhost {
namespace {

HostEngine* g_engine = nullptr;
HostEvents* g_events = nullptr;
thread_local HostEvents* t_events = nullptr;
thread_local HostAccount* t_account = nullptr;

HostEvents* Events() { return t_events != nullptr ? t_events : g_events; }

std::atomic<uint64_t> g_engineSerial{0};

// The calling thread's ledger, for the engine with this serial.
struct LedgerCache {
    uint64_t serial = 0;
    void* ledger = nullptr;
};
thread_local LedgerCache t_ledger;

void Bump(uint64_t& field, uint64_t by) { std::atomic_ref<uint64_t>(field).fetch_add(by, std::memory_order_relaxed); }
void Drop(uint64_t& field, uint64_t by) { std::atomic_ref<uint64_t>(field).fetch_sub(by, std::memory_order_relaxed); }
void RaiseTo(uint64_t& peak, uint64_t value) {
    std::atomic_ref<uint64_t> ref(peak);
    uint64_t seen = ref.load(std::memory_order_relaxed);
    while (value > seen && !ref.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}
uint64_t Read(const uint64_t& field) {
    return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(field)).load(std::memory_order_relaxed);
}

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

ConfigBlock MakeConfigBlock(uint32_t bodyLimitKiB, uint32_t scanWhileArriving) {
    ConfigBlock config{};
    std::snprintf(config.names[0], QUOR_CONFIG_NAME_SIZE, "%s", "http");
    config.maxRequestBodyKiB = bodyLimitKiB;
    config.maxResponseBodyKiB = bodyLimitKiB;
    config.maxHeaderLines = 512;
    config.partialResponseScan = scanWhileArriving;
    config.unframedResponseScan = scanWhileArriving;
    return config;
}

HostEngine::HostEngine(const ConfigBlock& config, HostEvents* events)
    : config_(config), serial_(g_engineSerial.fetch_add(1) + 1) {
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
    for (const auto& ledger : ledgers_)
        for (const auto& block : ledger->blocks) std::free(const_cast<void*>(block.first));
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

HostEngine::Ledger& HostEngine::OwnLedger() {
    if (t_ledger.serial == serial_) return *static_cast<Ledger*>(t_ledger.ledger);
    const std::lock_guard<std::mutex> lock(ledgersLock_);
    ledgers_.push_back(std::make_unique<Ledger>());
    t_ledger = {serial_, ledgers_.back().get()};
    return *ledgers_.back();
}

HostEngine::Ledger* HostEngine::Find(const void* block, Block* found, bool take) const {
    auto look = [&](Ledger& ledger) {
        const std::lock_guard<std::mutex> lock(ledger.lock);
        auto entry = ledger.blocks.find(block);
        if (entry == ledger.blocks.end()) return false;
        *found = entry->second;
        if (take) ledger.blocks.erase(entry);
        return true;
    };
    Ledger* own = t_ledger.serial == serial_ ? static_cast<Ledger*>(t_ledger.ledger) : nullptr;
    if (own != nullptr && look(*own)) return own;
    const std::lock_guard<std::mutex> lock(ledgersLock_);
    for (const auto& ledger : ledgers_)
        if (ledger.get() != own && look(*ledger)) return ledger.get();
    return nullptr;
}

void* HostEngine::Allocate(size_t bytes) {
    HostAccount* account = Account();
    MemoryStats& memory = account->memory;
    void* block = std::malloc(bytes != 0 ? bytes : 1);
    if (block == nullptr) {
        Bump(memory.failedAllocations, 1);
        return nullptr;
    }
    try {
        Ledger& ledger = OwnLedger();
        const std::lock_guard<std::mutex> lock(ledger.lock);
        ledger.blocks.emplace(block, Block{bytes, account});
    } catch (const std::bad_alloc&) {
        std::free(block);
        Bump(memory.failedAllocations, 1);
        return nullptr;
    }
    Bump(memory.allocations, 1);
    RaiseTo(memory.peakBlocks, std::atomic_ref<uint64_t>(memory.liveBlocks).fetch_add(1) + 1);
    RaiseTo(memory.peakBytes, std::atomic_ref<uint64_t>(memory.liveBytes).fetch_add(bytes) + bytes);
    return block;
}

void HostEngine::Release(void* block) {
    if (block == nullptr) {
        // Allowed: an item may carry no data.
        Bump(Account()->memory.nullFrees, 1);
        return;
    }
    Block found{};
    if (Find(block, &found, true) != nullptr) {
        // The block counts against the replay that allocated it.
        MemoryStats& memory = found.account->memory;
        Bump(memory.frees, 1);
        Drop(memory.liveBlocks, 1);
        Drop(memory.liveBytes, found.size);
        std::free(block);
        return;
    }
    Bump(Account()->memory.unknownFrees, 1);
    // Freeing it could corrupt the heap; counting it is all a host can do.
    Violation("FreeMemory of a block that is not live (double free or foreign pointer)");
}

bool HostEngine::IsLiveBlock(const void* block, size_t* size) const {
    Block found{};
    if (Find(block, &found, false) == nullptr) return false;
    if (size != nullptr) *size = found.size;
    return true;
}

MemoryStats HostEngine::Memory() const { return MemoryOf(t_account != nullptr ? *t_account : unbound_); }

MemoryStats HostEngine::MemoryOf(const HostAccount& account) {
    const MemoryStats& m = account.memory;
    MemoryStats copy;
    copy.allocations = Read(m.allocations);
    copy.failedAllocations = Read(m.failedAllocations);
    copy.frees = Read(m.frees);
    copy.nullFrees = Read(m.nullFrees);
    copy.unknownFrees = Read(m.unknownFrees);
    copy.liveBlocks = Read(m.liveBlocks);
    copy.liveBytes = Read(m.liveBytes);
    copy.peakBlocks = Read(m.peakBlocks);
    copy.peakBytes = Read(m.peakBytes);
    return copy;
}

void HostEngine::Violation(std::string what) {
    HostAccount* account = Account();
    ++account->violationCount;
    if (account->violations.size() < kMaxViolationsKept) account->violations.push_back(std::move(what));
}

void HostEngine::Trace(const TraceMessage& message, bool shown) {
    if (shown) Events()->OnTrace(message.Formatted());
    if (const std::optional<ModuleCause> cause = CauseOf(message)) Events()->OnModuleCause(*cause);
}

}  // namespace quorhost
