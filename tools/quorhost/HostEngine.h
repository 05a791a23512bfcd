// The host side of the module's interface: the HostCallbackTable with its
// configuration block, a tracking allocator and the checks a host can make on
// the calls it receives. Scans and contexts go on to a HostEvents listener.
//
// The table's slots carry no user pointer, so one engine exists at a time and
// the slots reach it through a global.
#pragma once

#include <quorhttp/quorhttp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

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

class HostEvents {
public:
    virtual ~HostEvents() = default;
    // A non-zero host context for the session being created, 0 to refuse it.
    virtual uint64_t OnOpenContext(const ConnectionInfo* info) = 0;
    virtual void OnCloseContext(uint64_t context) = 0;
    // A verdict; leaves in request->record the record handed back.
    virtual int32_t OnScan(uint64_t context, ScanRequest* request) = 0;
    virtual void OnNotifyError(int32_t code) = 0;
};

class HostEngine {
public:
    static constexpr uint32_t kModuleId = 0x51554F52;  // "QUOR"
    static constexpr size_t kMaxViolationsKept = 20;

    HostEngine(const ConfigBlock& config, HostEvents* events);
    ~HostEngine();
    HostEngine(const HostEngine&) = delete;
    HostEngine& operator=(const HostEngine&) = delete;

    const HostCallbackTable* Table() const { return &table_; }
    const ModuleRegistration* Registration() const;

    void* Allocate(size_t bytes);
    void Release(void* block);
    // True when block is a live block of this allocator; its size goes to size.
    bool IsLiveBlock(const void* block, size_t* size) const;
    const MemoryStats& Memory() const { return memory_; }

    // Something the module did that a host must not be asked to accept.
    void Violation(std::string what);
    uint64_t ViolationCount() const { return violationCount_; }
    const std::vector<std::string>& Violations() const { return violations_; }

    uint64_t GetConfigCalls() const { return getConfigCalls_; }

private:
    friend struct Trampolines;

    int32_t GetConfig(uint32_t moduleId, uintptr_t zero, void* buffer, uint64_t* size);

    ConfigBlock config_;
    HostEvents* events_;
    HostCallbackTable table_{};
    std::unordered_map<const void*, size_t> blocks_;
    MemoryStats memory_;
    std::vector<std::string> violations_;
    uint64_t violationCount_ = 0;
    uint64_t getConfigCalls_ = 0;
};

}  // namespace quorhost
