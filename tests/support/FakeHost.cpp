// SPDX-License-Identifier: MIT
#include "support/FakeHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "support/Failure.h"

namespace quortest {

namespace {

// Routes each call through the callback table to the live FakeHost. A slot is a static function of
// HostTrampolines, which finds the host through g_current and hands the call to an On... method or
// to the allocation tracker. The On... methods record the arguments and pick the scripted answer
// under mutex_, but run hooks with it released. The table and the registration are static and
// outlive the host, while g_current has no lock, so a host must be created before, and destroyed
// after, any thread that calls the table.
FakeHost* g_current = nullptr;
HostCallbackTable g_table{};

// ModuleRegistration ends in a name of any length.
struct RegistrationStorage {
    ModuleRegistration head;
    // The name runs on from head into these bytes. "quorhttp" needs 9 with its NUL, so check this
    // room before using a longer name.
    char rest[15];
};
RegistrationStorage g_registration{};

// Bounds the walks in Snapshot and ItemsOf, so that a chain with a cycle ends them instead of
// hanging the test.
constexpr size_t kMaxChainLength = 1000000;

// strnlen stops at size, so a field filled to its last byte without a NUL yields exactly size
// characters and nothing beyond it is read.
std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

std::optional<std::string> CopyText(const char* text) {
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

// Goes by offset because a reference cannot bind to a field of a packed record. Const is cast away
// only because atomic_ref takes a non-const object; the value is loaded, not changed.
int32_t AtomicHostPending(const ScanRecord* record) {
    // hostPending sits at a 4-byte aligned offset of a block from AllocMemory.
    auto* field = reinterpret_cast<int32_t*>(const_cast<char*>(reinterpret_cast<const char*>(record)) +
                                             offsetof(ScanRecord, hostPending));
    return std::atomic_ref<int32_t>(*field).load();
}

// Returns null after reporting, and each slot then gives a fixed answer. Outside a test the report
// aborts, so callers see null only while GoogleTest has a current test or suite.
FakeHost* HostFor(const char* slot) {
    if (g_current == nullptr) Failure() << "the module called " << slot << " while no FakeHost exists";
    return g_current;
}

}  // namespace

// The table's slots, each with exactly the slot's signature.
struct HostTrampolines {
    static int32_t NotifyError(uint32_t moduleId, int32_t code) {
        FakeHost* host = HostFor("NotifyError");
        return host != nullptr ? host->OnNotifyError(moduleId, code) : 0;
    }
    static int32_t GetConfig(uint32_t moduleId, uintptr_t zero, void* buffer, uint64_t* size) {
        FakeHost* host = HostFor("GetConfig");
        return host != nullptr ? host->OnGetConfig(moduleId, zero, buffer, size) : -1;
    }
    static void* AllocMemory(size_t bytes) {
        FakeHost* host = HostFor("AllocMemory");
        // Goes straight to the tracker, without mutex_ and without an entry in the call lists;
        // AllocationCalls() on the tracker gives the count.
        return host != nullptr ? host->allocations_.Allocate(bytes) : nullptr;
    }
    static void FreeMemory(void* block) {
        FakeHost* host = HostFor("FreeMemory");
        if (host != nullptr) host->allocations_.Free(block);
    }
    static uint64_t OpenContext(uint32_t moduleId, void* handler, const ConnectionInfo* info) {
        FakeHost* host = HostFor("OpenContext");
        return host != nullptr ? host->OnOpenContext(moduleId, handler, info) : 0;
    }
    static int32_t CloseContext(uint64_t context) {
        FakeHost* host = HostFor("CloseContext");
        return host != nullptr ? host->OnCloseContext(context) : 0;
    }
    static int32_t Scan(uint64_t context, ScanRequest* request) {
        FakeHost* host = HostFor("Scan");
        return host != nullptr ? host->OnScan(context, request) : VERDICT_PASS;
    }
    static void Reserved() {
        FakeHost* host = HostFor("a reserved slot");
        if (host != nullptr) host->OnReservedSlot();
    }

    // Runs for each new host, since a test may have changed slots through MutableTable and the
    // static table would carry that into the next test.
    static void Install() {
        g_table.NotifyError = &NotifyError;
        g_table.reserved1 = reinterpret_cast<void*>(&Reserved);
        g_table.GetConfig = &GetConfig;
        g_table.AllocMemory = &AllocMemory;
        g_table.FreeMemory = &FreeMemory;
        g_table.reserved5 = reinterpret_cast<void*>(&Reserved);
        g_table.OpenContext = &OpenContext;
        g_table.CloseContext = &CloseContext;
        g_table.Scan = &Scan;
    }
};

// ---- Lifetime and table -------------------------------------------------------

FakeHost::FakeHost() {
    // Inside a test this report does not stop the constructor, so the new host still takes over
    // g_current below.
    if (g_current != nullptr) Failure() << "a FakeHost already exists; only one may live at a time";
    g_current = this;
    HostTrampolines::Install();
    // The registration is static, so without this an id set by an earlier test would remain.
    SetModuleId(7);
    std::memcpy(g_registration.head.moduleName, "quorhttp", sizeof("quorhttp"));
}

FakeHost::~FakeHost() {
    if (leakCheckOnDestroy_) ExpectNoLeaks();
    // Cleared only by the host that is registered, so that destroying an older one does not unhook
    // its successor.
    if (g_current == this) g_current = nullptr;
}

FakeHost* FakeHost::Current() { return g_current; }

const HostCallbackTable* FakeHost::Table() const { return &g_table; }
HostCallbackTable* FakeHost::MutableTable() { return &g_table; }
const ModuleRegistration* FakeHost::Registration() const { return &g_registration.head; }
void FakeHost::SetModuleId(uint32_t moduleId) { g_registration.head.moduleId = moduleId; }
uint32_t FakeHost::ModuleId() const { return g_registration.head.moduleId; }

bool FakeHost::ExpectNoLeaks() {
    std::string where = "FakeHost";
    // Names the run of the sweep in the leak report, as in "FakeHost (AllocMemory call #3
    // failed)".
    if (failingAllocation_ != 0) where += " (AllocMemory call #" + std::to_string(failingAllocation_) + " failed)";
    return allocations_.ExpectNoLeaks(where);
}

// ---- Scripting ------------------------------------------------------------------

void FakeHost::SetConfig(const ConfigBlock& block) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = block;
}
void FakeHost::SetGetConfigResult(int32_t result) {
    std::lock_guard<std::mutex> lock(mutex_);
    getConfigResult_ = result;
}
void FakeHost::SetOpenContextResult(uint64_t context) {
    std::lock_guard<std::mutex> lock(mutex_);
    openContextResult_ = context;
}
void FakeHost::SetOpenContextHook(OpenContextHook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    openContextHook_ = std::move(hook);
}
void FakeHost::SetCloseContextResult(int32_t result) {
    std::lock_guard<std::mutex> lock(mutex_);
    closeContextResult_ = result;
}
void FakeHost::QueueVerdicts(std::initializer_list<int32_t> verdicts) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Appends behind verdicts not yet used: queueing two and then one more answers three Scan
    // calls in that order.
    verdicts_.insert(verdicts_.end(), verdicts);
}
void FakeHost::SetScanHook(ScanHook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    scanHook_ = std::move(hook);
}
void FakeHost::SetDefaultVerdict(int32_t verdict) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaultVerdict_ = verdict;
}

// ---- Records of calls -----------------------------------------------------------

std::vector<NotifyErrorCall> FakeHost::NotifyErrors() const {
    // The record getters return copies made under the lock, so a test can go through them while
    // other threads still add calls.
    std::lock_guard<std::mutex> lock(mutex_);
    return notifyErrors_;
}
std::vector<GetConfigCall> FakeHost::GetConfigCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return getConfigCalls_;
}
std::vector<OpenContextCall> FakeHost::OpenContextCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return openContextCalls_;
}
std::vector<uint64_t> FakeHost::CloseContextCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closeContextCalls_;
}
std::vector<ScanCall> FakeHost::ScanCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return scanCalls_;
}
size_t FakeHost::ScanCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return scanCalls_.size();
}
size_t FakeHost::ReservedSlotCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reservedSlotCalls_;
}
// Forgets the recorded calls only. Scripted answers, queued verdicts, the next context number and
// the allocation tracker keep their state.
void FakeHost::ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    notifyErrors_.clear();
    getConfigCalls_.clear();
    openContextCalls_.clear();
    closeContextCalls_.clear();
    scanCalls_.clear();
    reservedSlotCalls_ = 0;
}

// ---- Slot behaviour ---------------------------------------------------------------

int32_t FakeHost::OnNotifyError(uint32_t moduleId, int32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    notifyErrors_.push_back({moduleId, code});
    return 0;
}

int32_t FakeHost::OnGetConfig(uint32_t moduleId, uintptr_t zero, void* buffer, uint64_t* size) {
    std::lock_guard<std::mutex> lock(mutex_);
    getConfigCalls_.push_back({moduleId, zero, buffer, size != nullptr ? *size : 0, size == nullptr});
    // A missing or too small buffer is left untouched and *size is not updated; the scripted
    // result is returned either way, so a test that wants an error must set one.
    if (config_ && buffer != nullptr && size != nullptr && *size >= sizeof(ConfigBlock))
        std::memcpy(buffer, &*config_, sizeof(ConfigBlock));
    return getConfigResult_;
}

uint64_t FakeHost::OnOpenContext(uint32_t moduleId, void* handler, const ConnectionInfo* info) {
    OpenContextCall call{};
    call.moduleId = moduleId;
    call.handler = handler;
    call.hasInfo = info != nullptr;
    if (info != nullptr) {
        // The copy still holds the caller's text pointers, which may dangle after the call; tests
        // should read the two text copies made below.
        call.info = *info;
        call.localAddressText = CopyText(info->localAddressText);
        call.remoteAddressText = CopyText(info->remoteAddressText);
    }

    OpenContextHook hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The hook is copied under the lock and called without it, because it may use methods of
        // this host that lock mutex_, which is not recursive.
        hook = openContextHook_;
    }
    uint64_t result = 0;
    if (hook) {
        result = hook(call);
    } else {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only this default uses up a number: after 0x1000, a call answered by a hook or a fixed
        // value leaves 0x1001 for the next default answer.
        result = openContextResult_ ? *openContextResult_ : nextContext_++;
    }
    call.result = result;
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded once the answer is known, so a hook does not find its own call in
    // OpenContextCalls(), and concurrent calls are listed as they finish.
    openContextCalls_.push_back(std::move(call));
    return result;
}

int32_t FakeHost::OnCloseContext(uint64_t context) {
    std::lock_guard<std::mutex> lock(mutex_);
    closeContextCalls_.push_back(context);
    return closeContextResult_;
}

int32_t FakeHost::OnScan(uint64_t context, ScanRequest* request) {
    ScanCall call{};
    call.context = context;
    if (request == nullptr) {
        // Such a call is reported but not recorded, so ScanCount() does not include it.
        Failure() << "Scan called with a null request";
        return VERDICT_PASS;
    }
    call.requestKind = request->requestKind;
    call.requestVariant = request->requestVariant;
    call.recordSize = request->recordSize;
    call.reserved12 = request->reserved12;
    call.reserved24Zero = std::all_of(std::begin(request->reserved24), std::end(request->reserved24),
                                      [](uint8_t byte) { return byte == 0; });
    // Taken before the hook runs, so it shows what the module sent, not what the hook made of it.
    if (request->record != nullptr) call.record = Snapshot(request->record);

    ScanHook hook;
    std::optional<int32_t> queued;
    int32_t fallback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // While verdicts are queued the hook is not even fetched. With one queued verdict and a
        // hook set, the first Scan takes the verdict and the second runs the hook.
        if (!verdicts_.empty()) {
            queued = verdicts_.front();
            verdicts_.pop_front();
        } else {
            hook = scanHook_;
        }
        fallback = defaultVerdict_;
    }
    call.verdict = queued ? *queued : hook ? hook(request) : fallback;
    // Read after the hook, which may have swapped or dropped the record. Only the address is kept,
    // so compare it but do not follow it later.
    call.returned = request->record;
    std::lock_guard<std::mutex> lock(mutex_);
    scanCalls_.push_back(std::move(call));
    // The lock is held until the return, so back() is still this call even when other threads
    // scan.
    return scanCalls_.back().verdict;
}

void FakeHost::OnReservedSlot() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++reservedSlotCalls_;
}

// ---- Snapshots --------------------------------------------------------------------

RecordSnapshot FakeHost::Snapshot(const ScanRecord* record) const {
    // The record must not be null and must be readable for all of sizeof(ScanRecord), even when
    // its block size comes out as 0.
    RecordSnapshot snapshot;
    snapshot.address = record;
    snapshot.blockSize = allocations_.BlockSize(record);
    snapshot.direction = record->direction;
    snapshot.flags = record->flags;
    snapshot.scanPoint = record->scanPoint;
    snapshot.url = FieldText(record->url, sizeof(record->url));
    snapshot.referer = FieldText(record->referer, sizeof(record->referer));
    snapshot.location = FieldText(record->location, sizeof(record->location));
    snapshot.userAgent = FieldText(record->userAgent, sizeof(record->userAgent));
    snapshot.carriedText = FieldText(record->carriedText, sizeof(record->carriedText));
    snapshot.localPort = record->localPort;
    snapshot.remotePort = record->remotePort;
    snapshot.localAddress = record->localAddress;
    snapshot.remoteAddress = record->remoteAddress;
    snapshot.hostValue1 = record->hostValue1;
    snapshot.hostValue2 = record->hostValue2;
    snapshot.isGet = record->isGet;
    std::memcpy(snapshot.bodyDigest.data(), record->bodyDigest, SCAN_DIGEST_SIZE);
    snapshot.requestTime = record->requestTime;
    snapshot.hostTag1 = record->hostTag1;
    snapshot.hostTag2 = record->hostTag2;
    snapshot.hostPending = AtomicHostPending(record);
    snapshot.secure = record->secure;
    const auto* bytes = reinterpret_cast<const uint8_t*>(record);
    snapshot.raw.assign(bytes, bytes + sizeof(ScanRecord));

    const ScanItem* item = record->itemList;
    for (size_t count = 0; item != nullptr; item = item->next, ++count) {
        // Tested only while an item is left, so a chain of exactly 1000000 items is copied whole,
        // and one more sets the flag.
        if (count == kMaxChainLength) {
            snapshot.chainTooLong = true;
            break;
        }
        ItemSnapshot entry{};
        entry.address = item;
        entry.kind = item->kind;
        entry.storage = item->storage;
        entry.length = item->length;
        entry.reserved28 = item->reserved28;
        entry.hasData = item->data != nullptr;
        entry.itemBlockSize = allocations_.BlockSize(item);
        entry.dataBlockSize = allocations_.BlockSize(item->data);
        if (item->data != nullptr) {
            const auto* data = static_cast<const char*>(item->data);
            if (item->storage == SCAN_STORAGE_FILE) {
                // A path is read up to its NUL and length is ignored; NewFileItem leaves it 0.
                entry.bytes = data;
            } else {
                entry.bytes.assign(data, item->length);
                // The size test comes first to keep the read inside the block: with length 5 the
                // block must have at least 6 bytes. An unknown block has size 0 and gives false
                // without a read.
                entry.nulAfterBytes = entry.dataBlockSize > item->length && data[item->length] == '\0';
            }
        }
        snapshot.items.push_back(std::move(entry));
    }
    return snapshot;
}

// ---- Host memory for hooks ------------------------------------------------------

ScanItem* FakeHost::NewItem(uint32_t kind, std::string_view bytes) {
    auto* item = static_cast<ScanItem*>(allocations_.AllocateForHost(sizeof(ScanItem)));
    // The extra byte holds the NUL and is not counted in length: 5 bytes of text take a block of 6
    // and give length 5.
    auto* data = static_cast<char*>(allocations_.AllocateForHost(bytes.size() + 1));
    if (item == nullptr || data == nullptr) {
        allocations_.Free(item);
        allocations_.Free(data);
        Failure() << "FakeHost::NewItem: out of memory";
        return nullptr;
    }
    // Clears next too, so the item is a complete chain of one until it is linked.
    std::memset(item, 0, sizeof(ScanItem));
    std::memcpy(data, bytes.data(), bytes.size());
    data[bytes.size()] = '\0';
    item->kind = kind;
    item->storage = SCAN_STORAGE_MEMORY;
    item->data = data;
    item->length = static_cast<uint32_t>(bytes.size());
    return item;
}

ScanItem* FakeHost::NewFileItem(uint32_t kind, const std::string& path) {
    ScanItem* item = NewItem(kind, path);
    if (item != nullptr) {
        item->storage = SCAN_STORAGE_FILE;
        item->length = 0;
    }
    return item;
}

ScanRecord* FakeHost::NewRecord() {
    auto* record = static_cast<ScanRecord*>(allocations_.AllocateForHost(sizeof(ScanRecord)));
    if (record == nullptr) {
        Failure() << "FakeHost::NewRecord: out of memory";
        return nullptr;
    }
    // A zeroed record has a null itemList, so it can go to FreeRecord or ReplaceItems as it is.
    std::memset(record, 0, sizeof(ScanRecord));
    return record;
}

void FakeHost::FreeItem(ScanItem* item) {
    if (item == nullptr) return;
    // The data goes first, because its pointer is stored in the item.
    allocations_.Free(item->data);
    allocations_.Free(item);
}

void FakeHost::FreeChain(ScanItem* first) {
    while (first != nullptr) {
        // next must be read before FreeItem releases the item that holds it.
        ScanItem* next = first->next;
        FreeItem(first);
        first = next;
    }
}

void FakeHost::FreeRecord(ScanRecord* record) {
    if (record == nullptr) return;
    FreeChain(record->itemList);
    allocations_.Free(record);
}

void FakeHost::ReplaceItems(ScanRecord* record, const std::vector<ScanItem*>& items) {
    // The old chain is freed before the new one is linked, so items must not contain an item still
    // in this record. Entries must not be null either, so check what NewItem returned.
    FreeChain(record->itemList);
    ScanItem* first = nullptr;
    // Links from the back, so each item finds its successor ready: for {a, b}, b gets null, a gets
    // b, and a becomes the head. An empty list leaves the record without items.
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        (*it)->next = first;
        first = *it;
    }
    record->itemList = first;
}

// Stops at kMaxChainLength without a report, so a cyclic chain returns repeated items.
std::vector<ScanItem*> FakeHost::ItemsOf(const ScanRecord* record) {
    std::vector<ScanItem*> items;
    for (ScanItem* item = record->itemList; item != nullptr && items.size() < kMaxChainLength; item = item->next)
        items.push_back(item);
    return items;
}

void FakeHost::DropRecord(ScanRequest* request) {
    FreeRecord(request->record);
    // Keeps the caller from seeing the freed record; when a scan hook does this, OnScan records
    // null as returned.
    request->record = nullptr;
}

// ---- Allocation failure sweep -----------------------------------------------------

void ForEachAllocationFailure(const std::function<void(FakeHost&)>& scenario, bool andAllLater) {
    size_t total = 0;
    {
        SCOPED_TRACE("ForEachAllocationFailure: run without failures");
        FakeHost host;
        scenario(host);
        // Read before the block ends, which destroys this host and makes room for the next one.
        total = host.Allocations().AllocationCalls();
    }
    // Calls are numbered from 1: a count of 3 means four runs in all, and 0 only the first. The
    // scenario should allocate the same way each time, or the numbers no longer match its calls.
    for (size_t failing = 1; failing <= total; ++failing) {
        SCOPED_TRACE("ForEachAllocationFailure: AllocMemory call #" + std::to_string(failing) + " of " +
                     std::to_string(total) + (andAllLater ? " and later fail" : " fails"));
        // Declared after the trace and so destroyed before it, which lets leaks found by the
        // destructor still carry the call number.
        FakeHost host;
        // Set before the scenario runs, so that it can ask FailingAllocation() which call will
        // fail.
        host.failingAllocation_ = failing;
        host.Allocations().FailAllocation(failing, andAllLater);
        scenario(host);
    }
}

}  // namespace quortest
