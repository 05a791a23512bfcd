// SPDX-License-Identifier: MIT
#include "HostEngine.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>

#if defined(__SANITIZE_ADDRESS__)
// GCC defines a macro for AddressSanitizer, while Clang answers through __has_feature; both end in
// one name for LiveHeader to test.
#define QUORHOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORHOST_ASAN 1
#endif
#endif
#ifdef QUORHOST_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace quorhost {
namespace {

// The table's functions get no pointer to the engine, so they find it here. The engine constructed
// last is the one that answers.
HostEngine* g_engine = nullptr;
HostEvents* g_events = nullptr;
// Set by a Binding for its thread; while null, g_events and the engine's unbound_ account serve
// instead.
thread_local HostEvents* t_events = nullptr;
thread_local HostAccount* t_account = nullptr;

HostEvents* Events() { return t_events != nullptr ? t_events : g_events; }

// Engines are numbered from 1, so the 0 in a fresh LedgerCache matches none of them.
std::atomic<uint64_t> g_engineSerial{0};

// The calling thread's ledger, for the engine with this serial.
struct LedgerCache {
    // A serial instead of the engine's address: a later engine at the same address must not find
    // the ledger of a destroyed one.
    uint64_t serial = 0;
    void* ledger = nullptr;
};
thread_local LedgerCache t_ledger;

// std::atomic_ref makes single accesses to a plain integer atomic, so the statistics can stay an
// ordinary struct.
void Bump(uint64_t& field, uint64_t by) { std::atomic_ref<uint64_t>(field).fetch_add(by, std::memory_order_relaxed); }
void Drop(uint64_t& field, uint64_t by) { std::atomic_ref<uint64_t>(field).fetch_sub(by, std::memory_order_relaxed); }
void RaiseTo(uint64_t& peak, uint64_t value) {
    std::atomic_ref<uint64_t> ref(peak);
    uint64_t seen = ref.load(std::memory_order_relaxed);
    // A failed exchange loads the current peak into seen. If value is 7 and another thread has
    // just raised the peak from 5 to 8, the exchange fails, seen becomes 8 and the loop ends
    // without lowering it.
    while (value > seen && !ref.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}
uint64_t Read(const uint64_t& field) {
    // The cast only satisfies atomic_ref, which is given a non-const type; the field is just
    // loaded.
    return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(field)).load(std::memory_order_relaxed);
}

// The module reads the id and a NUL-terminated name that follows it.
struct Registration {
    uint32_t moduleId;
    // "quorhost" and its NUL take 9 of the 12 bytes.
    char moduleName[12];
};
// Registration() hands this struct out as a ModuleRegistration, so the name must sit at the same
// offset in both.
static_assert(offsetof(Registration, moduleName) == offsetof(ModuleRegistration, moduleName));
const Registration kRegistration{HostEngine::kModuleId, "quorhost"};

// A block's header never straddles a page boundary: reading it is then safe
// whenever the block's first byte is mapped, whatever pointer the module hands back.
constexpr uintptr_t kPage = 4096;
// The seal of a block that was released. Release swaps it in, after which LiveHeader no longer
// accepts the block.
constexpr uint64_t kFreed = 0;

// Reads the seal as the first 8 bytes of a header, so the seal must stay the first member of
// Header.
uint64_t& SealField(void* header) { return *static_cast<uint64_t*>(header); }

}  // namespace

// An exception must not unwind through the module's frames: the host reports
// it and answers as if nothing had happened.
template <typename Result, typename Call>
Result Shielded(const char* slot, Result fallback, Call call) {
    // Each slot chooses its own fallback: Scan lets the data pass, and OpenContext returns 0.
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
            // The violation is only counted; the call still reaches the events object. OpenContext
            // handles its breaches the same way.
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
    // The reserved slots point here, so that a call to one is recorded as a violation instead of
    // jumping through an empty slot.
    static void Reserved() { g_engine->Violation("the module called a reserved slot of the host table"); }
};

// Starts from all zeros, so fields not set here stay 0. The one limit serves requests and
// responses, and the one flag both kinds of response scan.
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

// sealKey_ is computed from serial_, so serial_ must be declared first in the class. Serial and
// address both enter the key, which keeps seals left by an earlier engine from matching this one.
HostEngine::HostEngine(const ConfigBlock& config, HostEvents* events)
    : config_(config),
      serial_(g_engineSerial.fetch_add(1) + 1),
      sealKey_((serial_ * 0xD6E8FEB86659FD93ULL) ^ reinterpret_cast<uintptr_t>(this) ^ 0x51554F52686F7374ULL) {
    // A multiple of 16: blocks keep the alignment that malloc gives.
    static_assert(sizeof(Header) == 64);
    // From here on the trampolines reach this engine, on threads without a Binding too.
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

// Saves what was bound before, so bindings can nest. They must end in reverse order and on the
// thread that made them, since the bound values are thread-local.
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
    // goes back to the C heap so that the process ends clean. Blocks freed by
    // another thread and not yet collected are still in their ledger's list.
    for (const auto& ledger : ledgers_) {
        for (Header* header = ledger->first; header != nullptr;) {
            // Read before the free, which takes the header with it.
            Header* next = header->next;
            // The header may start one header's size into the malloc block; offset leads back to
            // the pointer that free needs.
            std::free(reinterpret_cast<char*>(header) - header->offset);
            header = next;
        }
    }
    // If a newer engine has taken over the globals, they stay as they are.
    if (g_engine == this) {
        g_engine = nullptr;
        g_events = nullptr;
    }
}

const ModuleRegistration* HostEngine::Registration() const {
    return reinterpret_cast<const ModuleRegistration*>(&kRegistration);
}

// Without a Binding, calls are charged to the engine's own account.
HostAccount* HostEngine::Account() { return t_account != nullptr ? t_account : &unbound_; }

int32_t HostEngine::GetConfig(uint32_t moduleId, uintptr_t zero, void* buffer, uint64_t* size) {
    if (moduleId != kModuleId) Violation("GetConfig with a foreign module id");
    if (zero != 0) Violation("GetConfig with a non-zero second argument");
    // Only missing room makes the call fail; a foreign id or a non-zero argument is counted and
    // still answered. The size is read but not updated.
    if (buffer == nullptr || size == nullptr || *size < sizeof(ConfigBlock)) {
        Violation("GetConfig without room for the configuration block");
        return 1;
    }
    std::memcpy(buffer, &config_, sizeof(config_));
    return 0;
}

HostEngine::Ledger& HostEngine::OwnLedger() {
    // The usual path takes no lock: the thread already has its ledger for this engine.
    if (t_ledger.serial == serial_) return *static_cast<Ledger*>(t_ledger.ledger);
    const std::lock_guard<std::mutex> lock(ledgersLock_);
    ledgers_.push_back(std::make_unique<Ledger>());
    // Points to the Ledger itself, not to its place in the vector, so the pointer holds when
    // ledgers_ grows.
    t_ledger = {serial_, ledgers_.back().get()};
    return *ledgers_.back();
}

// The header's address is part of the seal, so a header copied elsewhere does not pass for a live
// one.
uint64_t HostEngine::SealOf(const Header* header) const {
    return (reinterpret_cast<uintptr_t>(header) * 0x9E3779B97F4A7C15ULL) ^ sealKey_;
}

HostEngine::Header* HostEngine::LiveHeader(const void* block) const {
    const auto at = reinterpret_cast<uintptr_t>(block);
    // A pointer less than 64 bytes into its page is refused unread, because its header would begin
    // in the page before, which may not be mapped. At offset 48 the answer is null; at offset 64
    // the header fills bytes 0 to 63 of the same page. Allocate hands out no block that fails this
    // test.
    if (at % alignof(Header) != 0 || at % kPage < sizeof(Header)) return nullptr;
    auto* header = reinterpret_cast<Header*>(at - sizeof(Header));
#ifdef QUORHOST_ASAN
    // A foreign pointer's front may be a redzone or freed memory.
    if (__asan_region_is_poisoned(header, sizeof(Header)) != nullptr) return nullptr;
#endif
    // Pairs with the release store in Allocate: whoever sees the seal also sees the header's other
    // fields.
    const uint64_t seal = std::atomic_ref<uint64_t>(SealField(header)).load(std::memory_order_acquire);
    return seal == SealOf(header) ? header : nullptr;
}

// Takes no lock, so only the thread that owns the ledger may call it.
void HostEngine::Unlink(Ledger& ledger, Header* header) {
    if (header->previous != nullptr) {
        header->previous->next = header->next;
    } else {
        ledger.first = header->next;
    }
    if (header->next != nullptr) header->next->previous = header->previous;
}

void HostEngine::Collect(Ledger& ledger) {
    // A cheap look that avoids the exchange when nothing is waiting. A block missed here is found
    // by a later call.
    if (ledger.freedElsewhere.load(std::memory_order_relaxed) == nullptr) return;
    // Takes the whole list in one step, so other threads start a new one while this is walked.
    // Acquire pairs with the release in Release and makes nextFreed visible.
    for (Header* header = ledger.freedElsewhere.exchange(nullptr, std::memory_order_acquire); header != nullptr;) {
        Header* next = header->nextFreed;
        Unlink(ledger, header);
        std::free(reinterpret_cast<char*>(header) - header->offset);
        header = next;
    }
}

void* HostEngine::Allocate(size_t bytes) {
    HostAccount* account = Account();
    MemoryStats& memory = account->memory;
    Ledger* ledger = nullptr;
    try {
        // May allocate a ledger on a thread's first call; failing that, the module gets null, as
        // from a failed malloc.
        ledger = &OwnLedger();
    } catch (const std::bad_alloc&) {
        Bump(memory.failedAllocations, 1);
        return nullptr;
    }
    // Returns what other threads have freed before asking for more.
    Collect(*ledger);
    // The second try below adds two headers, 128 bytes, and that sum must not wrap around.
    if (bytes > SIZE_MAX - 2 * sizeof(Header)) {
        Bump(memory.failedAllocations, 1);
        return nullptr;
    }
    // Where the header would cross into the page before, one header's room
    // more lets it start where it does not.
    char* raw = static_cast<char*>(std::malloc(sizeof(Header) + bytes));
    size_t offset = 0;
    // If raw is at page offset 4048, the block would start at 4112, which is offset 16 of the next
    // page, and the header would straddle the boundary.
    if (raw != nullptr && reinterpret_cast<uintptr_t>(raw + sizeof(Header)) % kPage < sizeof(Header)) {
        std::free(raw);
        raw = static_cast<char*>(std::malloc(2 * sizeof(Header) + bytes));
        // With the larger block again at page offset 4048, adding 128 gives offset 80, so the
        // header moves up by 64. If adding 128 lands below 64 instead, adding only 64 lands at
        // 4032 or above, and offset 0 works.
        if (raw != nullptr && reinterpret_cast<uintptr_t>(raw + 2 * sizeof(Header)) % kPage >= sizeof(Header))
            offset = sizeof(Header);
    }
    if (raw == nullptr) {
        Bump(memory.failedAllocations, 1);
        return nullptr;
    }
    auto* header = new (raw + offset) Header{};
    header->size = bytes;
    header->account = account;
    header->ledger = ledger;
    header->offset = offset;
    // The new block goes to the front of the list, without a lock because the ledger is this
    // thread's own.
    header->next = ledger->first;
    if (ledger->first != nullptr) ledger->first->previous = header;
    ledger->first = header;
    // Stored last: the block counts as live only once its header is complete.
    std::atomic_ref<uint64_t>(header->seal).store(SealOf(header), std::memory_order_release);
    Bump(memory.allocations, 1);
    // fetch_add returns the old value, so adding again gives the total this call produced. Each
    // thread offers its own total, and a peak reached between two threads is not missed.
    RaiseTo(memory.peakBlocks, std::atomic_ref<uint64_t>(memory.liveBlocks).fetch_add(1) + 1);
    RaiseTo(memory.peakBytes, std::atomic_ref<uint64_t>(memory.liveBytes).fetch_add(bytes) + bytes);
    return header + 1;
}

void HostEngine::Release(void* block) {
    if (block == nullptr) {
        // Allowed: an item may carry no data.
        Bump(Account()->memory.nullFrees, 1);
        return;
    }
    Header* header = LiveHeader(block);
    uint64_t seal = header != nullptr ? SealOf(header) : kFreed;
    // Of two threads freeing one block, one wins; the other sees a double free.
    if (header == nullptr ||
        !std::atomic_ref<uint64_t>(header->seal).compare_exchange_strong(seal, kFreed, std::memory_order_acq_rel)) {
        // No live header names an account here, so the caller's own is charged.
        Bump(Account()->memory.unknownFrees, 1);
        // Freeing it could corrupt the heap; counting it is all a host can do.
        Violation("FreeMemory of a block that is not live (double free or foreign pointer)");
        return;
    }
    // The block counts against the replay that allocated it.
    MemoryStats& memory = header->account->memory;
    // The counters, and header->size with them, must be dealt with before the block goes on
    // another ledger's list: from then on the owner may free it.
    Bump(memory.frees, 1);
    Drop(memory.liveBlocks, 1);
    Drop(memory.liveBytes, header->size);
    // Null when this thread has no ledger for this engine. Freeing does not create one; such a
    // block takes the path for other threads.
    Ledger* own = t_ledger.serial == serial_ ? static_cast<Ledger*>(t_ledger.ledger) : nullptr;
    Ledger& ledger = *header->ledger;
    if (&ledger != own) {
        Header* head = ledger.freedElsewhere.load(std::memory_order_relaxed);
        do {
            // A link separate from next and previous, so the owner's list stays whole until
            // Collect unlinks the block, or the destructor frees it from there. On a failed
            // exchange head holds the new front and is linked again.
            header->nextFreed = head;
        } while (!ledger.freedElsewhere.compare_exchange_weak(head, header, std::memory_order_release,
                                                              std::memory_order_relaxed));
        return;
    }
    Unlink(ledger, header);
    std::free(reinterpret_cast<char*>(header) - header->offset);
    Collect(ledger);
}

// Leaves size untouched when the block is not live.
bool HostEngine::IsLiveBlock(const void* block, size_t* size) const {
    const Header* header = LiveHeader(block);
    if (header == nullptr) return false;
    if (size != nullptr) *size = header->size;
    return true;
}

// Chooses the account itself, since Account() hands out a pointer for writing and this method is
// const.
MemoryStats HostEngine::Memory() const { return MemoryOf(t_account != nullptr ? *t_account : unbound_); }

// Each field is read atomically, but not all at one moment: while other threads allocate, the
// figures may not add up exactly.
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
    // Only the first kMaxViolationsKept texts are kept, while violationCount goes on counting.
    if (account->violations.size() < kMaxViolationsKept) account->violations.push_back(std::move(what));
}

// shown decides only about the formatted text; a cause found in the message is reported either
// way.
void HostEngine::Trace(const TraceMessage& message, bool shown) {
    if (shown) Events()->OnTrace(message.Formatted());
    if (const std::optional<ModuleCause> cause = CauseOf(message)) Events()->OnModuleCause(*cause);
}

}  // namespace quorhost
