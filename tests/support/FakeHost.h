// SPDX-License-Identifier: MIT
// The host engine's side of the module, for tests: a HostCallbackTable whose
// slots record every call, answer as a test scripts them and account for every
// block of host memory.
//
// One FakeHost exists at a time; the table's slots reach it through a global.
// The table itself lives in static storage, because the module keeps the
// pointer that QuorInit gave it for the rest of the process.
#pragma once

#include <quorhttp/quorhttp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/AllocationTracker.h"

namespace quortest {

struct NotifyErrorCall {
    uint32_t moduleId;
    int32_t code;
};

struct GetConfigCall {
    uint32_t moduleId;
    uintptr_t zero;  // the second argument, 0 by contract
    void* buffer;
    uint64_t size;  // *size at the call; 0 when the pointer was null
    bool sizeIsNull;
};

struct OpenContextCall {
    uint32_t moduleId;
    void* handler;
    bool hasInfo;
    ConnectionInfo info;                          // copy; zero when the pointer was null
    std::optional<std::string> localAddressText;  // copies of the texts, absent for null
    std::optional<std::string> remoteAddressText;
    uint64_t result;
};

// One ScanItem as the host saw it during a Scan call.
struct ItemSnapshot {
    const ScanItem* address;
    uint32_t kind;
    uint32_t storage;
    uint32_t length;
    uint32_t reserved28;
    bool hasData;
    // storage 1: the length bytes; storage 2: the NUL-terminated path.
    std::string bytes;
    // The block sizes that AllocMemory recorded (0: not a live host block).
    size_t itemBlockSize;
    size_t dataBlockSize;
    // storage 1 only: the data block holds a NUL right after the length bytes.
    bool nulAfterBytes;
};

// A deep copy of a ScanRecord and its chain. The scalar fields are copied out
// of the packed record so that tests can compare them directly.
struct RecordSnapshot {
    const ScanRecord* address = nullptr;
    size_t blockSize = 0;  // from AllocMemory; 0 when not a live host block
    uint32_t direction = 0;
    uint32_t flags = 0;
    uint32_t scanPoint = 0;
    std::string url;
    std::string referer;
    std::string location;
    std::string userAgent;
    std::string carriedText;
    uint16_t localPort = 0;
    uint16_t remotePort = 0;
    EndpointAddress localAddress{};
    EndpointAddress remoteAddress{};
    uint32_t hostValue1 = 0;
    uint32_t hostValue2 = 0;
    uint32_t isGet = 0;
    std::array<uint8_t, SCAN_DIGEST_SIZE> bodyDigest{};
    uint64_t requestTime = 0;
    uint32_t hostTag1 = 0;
    uint64_t hostTag2 = 0;
    int32_t hostPending = 0;  // read atomically
    uint32_t secure = 0;
    std::vector<uint8_t> raw;  // all 7192 bytes, for checks by offset
    std::vector<ItemSnapshot> items;
    bool chainTooLong = false;  // the walk stopped: a cycle or a runaway chain

    bool HasFlag(uint32_t flag) const { return (flags & flag) == flag; }
};

struct ScanCall {
    uint64_t context;
    uint32_t requestKind;
    uint32_t requestVariant;
    uint32_t recordSize;
    uint32_t reserved12;
    bool reserved24Zero;
    std::optional<RecordSnapshot> record;  // absent when the request carried null
    int32_t verdict;                       // what the host answered
    const ScanRecord* returned;            // the record left in the request
};

class FakeHost {
public:
    using ScanHook = std::function<int32_t(ScanRequest*)>;
    using OpenContextHook = std::function<uint64_t(const OpenContextCall&)>;

    FakeHost();
    // Checks for leaked host memory, double frees and unknown frees (ADD_FAILURE).
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    static FakeHost* Current();

    // Valid for the whole process; every FakeHost resets its slots.
    const HostCallbackTable* Table() const;
    HostCallbackTable* MutableTable();
    // Registration with moduleId (default 7) and the name "quorhttp".
    const ModuleRegistration* Registration() const;
    void SetModuleId(uint32_t moduleId);
    uint32_t ModuleId() const;

    // ---- Scripting -------------------------------------------------------
    // GetConfig writes this block when set (also on a failing result, so that
    // tests can show the module ignores it) and returns the result (default 0).
    void SetConfig(const ConfigBlock& block);
    void SetGetConfigResult(int32_t result);
    // OpenContext answers this value (0 fails the session); by default it
    // answers 0x1000, 0x1001, ... in turn.
    void SetOpenContextResult(uint64_t context);
    void SetOpenContextHook(OpenContextHook hook);
    void SetCloseContextResult(int32_t result);
    // Scan answers the queued verdicts first, then asks the hook, then gives
    // the default verdict (VERDICT_PASS unless set). A hook may change the
    // record, replace its items (with NewItem and friends), or leave null or
    // another record in the request.
    void QueueVerdicts(std::initializer_list<int32_t> verdicts);
    void SetScanHook(ScanHook hook);
    void SetDefaultVerdict(int32_t verdict);

    // ---- What the module did ----------------------------------------------
    std::vector<NotifyErrorCall> NotifyErrors() const;
    std::vector<GetConfigCall> GetConfigCalls() const;
    std::vector<OpenContextCall> OpenContextCalls() const;
    std::vector<uint64_t> CloseContextCalls() const;
    std::vector<ScanCall> ScanCalls() const;
    size_t ScanCount() const;
    // Calls to slots 1 and 5, which the module must never make, count here.
    size_t ReservedSlotCalls() const;
    void ClearCalls();

    AllocationTracker& Allocations() { return allocations_; }

    // ---- Host memory for hooks --------------------------------------------
    // An item in host memory: storage 1 with a copy of bytes and a NUL after them.
    ScanItem* NewItem(uint32_t kind, std::string_view bytes);
    // A storage-2 item whose data is the NUL-terminated path.
    ScanItem* NewFileItem(uint32_t kind, const std::string& path);
    ScanRecord* NewRecord();
    // Frees an item with its data (no file is deleted), a chain, or a record with its chain.
    void FreeItem(ScanItem* item);
    void FreeChain(ScanItem* first);
    void FreeRecord(ScanRecord* record);
    // Frees the record's chain and links these items in its place.
    void ReplaceItems(ScanRecord* record, const std::vector<ScanItem*>& items);
    static std::vector<ScanItem*> ItemsOf(const ScanRecord* record);
    // Takes the record out of the request, frees it and leaves null: the host's "no record".
    void DropRecord(ScanRequest* request);

    RecordSnapshot Snapshot(const ScanRecord* record) const;

    // The destructor's check, callable earlier; returns true when clean.
    bool ExpectNoLeaks();
    void SetLeakCheckOnDestroy(bool enabled) { leakCheckOnDestroy_ = enabled; }
    // 0 normally; the failing allocation's number inside ForEachAllocationFailure.
    size_t FailingAllocation() const { return failingAllocation_; }

private:
    friend struct HostTrampolines;
    friend void ForEachAllocationFailure(const std::function<void(FakeHost&)>&, bool);

    int32_t OnNotifyError(uint32_t moduleId, int32_t code);
    int32_t OnGetConfig(uint32_t moduleId, uintptr_t zero, void* buffer, uint64_t* size);
    uint64_t OnOpenContext(uint32_t moduleId, void* handler, const ConnectionInfo* info);
    int32_t OnCloseContext(uint64_t context);
    int32_t OnScan(uint64_t context, ScanRequest* request);
    void OnReservedSlot();

    mutable std::mutex mutex_;
    AllocationTracker allocations_;
    std::vector<NotifyErrorCall> notifyErrors_;
    std::vector<GetConfigCall> getConfigCalls_;
    std::vector<OpenContextCall> openContextCalls_;
    std::vector<uint64_t> closeContextCalls_;
    std::vector<ScanCall> scanCalls_;
    size_t reservedSlotCalls_ = 0;

    std::optional<ConfigBlock> config_;
    int32_t getConfigResult_ = 0;
    std::optional<uint64_t> openContextResult_;
    OpenContextHook openContextHook_;
    uint64_t nextContext_ = 0x1000;
    int32_t closeContextResult_ = 0;
    std::deque<int32_t> verdicts_;
    ScanHook scanHook_;
    int32_t defaultVerdict_ = VERDICT_PASS;

    bool leakCheckOnDestroy_ = true;
    size_t failingAllocation_ = 0;
};

// Runs scenario once with every allocation succeeding to count the AllocMemory
// calls, then once for each of them with that call failing (andAllLater: that
// one and every later one), each time on a fresh FakeHost whose destructor
// checks that nothing leaked. No other FakeHost may exist meanwhile.
void ForEachAllocationFailure(const std::function<void(FakeHost&)>& scenario, bool andAllLater = false);

}  // namespace quortest
