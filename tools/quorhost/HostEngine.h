// SPDX-License-Identifier: MIT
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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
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
    // A pointer into memory the process has not mapped cannot be told apart:
    // the check reads the bytes in front of it.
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
    struct Ledger;

    // In front of every block handed out. seal is kept as a function of the
    // header's own address and the engine, so that a foreign pointer or one
    // already freed is told from a live block without a lookup.
    struct Header {
        uint64_t seal;
        uint64_t size;
        HostAccount* account;
        Ledger* ledger;
        Header* previous;  // in the ledger's list: touched by its thread only
        Header* next;
        Header* nextFreed;  // in the ledger's list of blocks other threads freed
        uint64_t offset;    // from the start of what malloc gave
    };

    // The live blocks that one thread allocated, for the leaks that the end
    // frees. Only that thread links and unlinks them, so allocating and
    // freeing take no lock; a block that another thread frees is marked free
    // at once and handed over through freedElsewhere, to be unlinked and given
    // back by the owner at its next call (or by the engine at its end).
    struct Ledger {
        Header* first = nullptr;
        std::atomic<Header*> freedElsewhere{nullptr};
    };

    int32_t GetConfig(uint32_t moduleId, uintptr_t zero, void* buffer, uint64_t* size);
    HostAccount* Account();
    Ledger& OwnLedger();
    uint64_t SealOf(const Header* header) const;
    // The header of a live block of this engine, or null.
    Header* LiveHeader(const void* block) const;
    static void Unlink(Ledger& ledger, Header* header);
    // Gives back the blocks other threads freed from ledger.
    static void Collect(Ledger& ledger);

    ConfigBlock config_;
    HostCallbackTable table_{};
    const uint64_t serial_;  // tells this engine's ledgers from an earlier engine's
    const uint64_t sealKey_;
    mutable std::mutex ledgersLock_;  // taken once a thread, for its first block
    std::vector<std::unique_ptr<Ledger>> ledgers_;
    // Memory figures change atomically (std::atomic_ref): a block freed on
    // another thread than its account's counts against that account.
    HostAccount unbound_;
};

}  // namespace quorhost
