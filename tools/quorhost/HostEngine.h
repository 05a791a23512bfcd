// The host side of the module's interface: the HostCallbackTable with its
// configuration block, a tracking allocator and the checks a host can make on
// the calls it receives. Scans and contexts go on to a HostEvents listener.
//
// The table's slots carry no user pointer, so one engine exists at a time and
// the slots reach it through a global. Captures replay on several threads at
// once: each thread binds its listener and memory account, and the module's
// calls back on that thread (all of them come inside the thread's own calls
// of the exports) go to those.
#pragma once

#include <quorhttp/quorhttp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "TraceReader.h"

namespace quorhost {

struct MemoryStats {
    uint64_t allocations = 0;
    uint64_t failedAllocations = 0;
    uint64_t frees = 0;
    uint64_t nullFrees = 0;
    uint64_t unknownFrees = 0;  // pointers that are not live blocks: double frees included
    uint64_t liveBlocks = 0;
    uint64_t liveBytes = 0;
    uint64_t peakBlocks = 0;
    uint64_t peakBytes = 0;
};

// The blocks and the contract violations of one replay, or of the module's
// own work outside any (QuorInit, QuorExit).
struct HostAccount {
    MemoryStats memory;
    std::vector<std::string> violations;  // the first kMaxViolationsKept
    uint64_t violationCount = 0;
};

class HostEvents {
public:
    virtual ~HostEvents() = default;
    // A non-zero host context for the session being created, 0 to refuse it.
    virtual uint64_t OnOpenContext(const ConnectionInfo* info) = 0;
    virtual void OnCloseContext(uint64_t context) = 0;
    // A verdict; leaves in request->record the record handed back.
    virtual int32_t OnScan(uint64_t context, ScanRequest* request) = 0;
    virtual void OnNotifyError(int32_t code) = 0;
    // A message of the module's trace channel that the user asked to see, formatted.
    virtual void OnTrace(const std::string& text) = 0;
    // What the module named on its trace channel, inside the export call it concerns.
    virtual void OnModuleCause(const ModuleCause& cause) = 0;
};

// The configuration block the module fetches: section "http", body limits
// in KiB, 512 header lines; scanWhileArriving sets both response-scan values.
ConfigBlock MakeConfigBlock(uint32_t bodyLimitKiB, uint32_t scanWhileArriving);

class HostEngine {
public:
    static constexpr uint32_t kModuleId = 0x51554F52;  // "QUOR"
    static constexpr size_t kMaxViolationsKept = 20;

    // events takes what the module does outside every binding.
    HostEngine(const ConfigBlock& config, HostEvents* events);
    ~HostEngine();
    HostEngine(const HostEngine&) = delete;
    HostEngine& operator=(const HostEngine&) = delete;

    // While it lives, the module's calls on this thread go to events and are
    // counted in account.
    class Binding {
    public:
        Binding(HostEvents* events, HostAccount* account);
        ~Binding();
        Binding(const Binding&) = delete;
        Binding& operator=(const Binding&) = delete;

    private:
        HostEvents* savedEvents_;
        HostAccount* savedAccount_;
    };

    const HostCallbackTable* Table() const { return &table_; }
    const ModuleRegistration* Registration() const;

    void* Allocate(size_t bytes);
    void Release(void* block);
    // True when block is a live block of this allocator; its size goes to size.
    bool IsLiveBlock(const void* block, size_t* size) const;
    // Of the account bound to this thread (the engine's own outside a binding).
    MemoryStats Memory() const;
    // Of any account, read atomically: from another thread while the module works.
    static MemoryStats MemoryOf(const HostAccount& account);
    const HostAccount& Unbound() const { return unbound_; }

    // Something the module did that a host must not be asked to accept.
    void Violation(std::string what);

    // The trace channel's messages go to the listener bound to the calling
    // thread: as text when shown, as a cause when they name one.
    void Trace(const TraceMessage& message, bool shown);

private:
    friend struct Trampolines;
    struct Block {
        size_t size;
        HostAccount* account;
    };

    // The live blocks that one thread allocated: each thread works on its own
    // ledger and lock, so that threads allocating at once neither wait for
    // each other nor share cache lines; a block freed or looked up by another
    // thread is searched for in the other ledgers.
    struct Ledger {
        std::mutex lock;
        std::unordered_map<const void*, Block> blocks;
    };

    int32_t GetConfig(uint32_t moduleId, uintptr_t zero, void* buffer, uint64_t* size);
    HostAccount* Account();
    Ledger& OwnLedger();
    // Ledger whose blocks holds block, with block's entry copied to found (and
    // taken out when take); null when no ledger has it.
    Ledger* Find(const void* block, Block* found, bool take) const;

    ConfigBlock config_;
    HostCallbackTable table_{};
    const uint64_t serial_;  // tells this engine's ledgers from an earlier engine's
    mutable std::mutex ledgersLock_;
    std::vector<std::unique_ptr<Ledger>> ledgers_;
    // Memory figures change atomically (std::atomic_ref): a block freed on
    // another thread than its account's counts against that account.
    HostAccount unbound_;
};

}  // namespace quorhost
