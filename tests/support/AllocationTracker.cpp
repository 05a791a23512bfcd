// SPDX-License-Identifier: MIT
#include "support/AllocationTracker.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "support/Failure.h"

namespace quortest {

namespace {
// Two different nonzero fills, so that a stray value in a failed check hints whether the memory
// was never written or already freed.
constexpr unsigned char kFreshByte = 0xA5;
constexpr unsigned char kFreedByte = 0xDD;
}  // namespace

// Returns leftover blocks without reporting them; the report is the job of ExpectNoLeaks, which
// empties the map first.
AllocationTracker::~AllocationTracker() {
    for (auto& [block, info] : live_) std::free(const_cast<void*>(block));
}

void* AllocationTracker::Allocate(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Refused calls take a number too, and the first is 1, so 0 is free to mean "no injection" and
    // "host block". With failAt_ 3, calls 1 and 2 succeed and 3 gets null; call 4 succeeds unless
    // failLater_ is set.
    const size_t serial = ++calls_;
    if (failAt_ != 0 && (serial == failAt_ || (failLater_ && serial > failAt_))) {
        ++failed_;
        return nullptr;
    }
    return Track(bytes, serial);
}

void* AllocationTracker::AllocateForHost(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    return Track(bytes, 0);
}

// The caller must hold mutex_, which is not recursive. A request for 0 bytes takes one byte from
// the heap, so that null means failure only, but is recorded with size 0.
void* AllocationTracker::Track(size_t bytes, size_t serial) {
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    if (block == nullptr) return nullptr;
    std::memset(block, kFreshByte, bytes);
    live_[block] = Block{bytes, serial};
    // The heap may reuse an address freed earlier, which then no longer counts as freed.
    freed_.erase(block);
    return block;
}

void AllocationTracker::Free(void* block) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++frees_;
    if (block == nullptr) return;
    auto found = live_.find(block);
    if (found == live_.end()) {
        std::ostringstream text;
        text << (freed_.count(block) != 0 ? "double free of " : "free of unknown block ") << block;
        errors_.push_back(text.str());
        return;
    }
    // The size is read through found, so the fill has to come before the erase, which invalidates
    // the iterator.
    std::memset(block, kFreedByte, found->second.size);
    live_.erase(found);
    freed_.insert(block);
    std::free(block);
}

void AllocationTracker::FailAllocation(size_t callNumber, bool andAllLater) {
    std::lock_guard<std::mutex> lock(mutex_);
    failAt_ = callNumber;
    failLater_ = andAllLater;
}

size_t AllocationTracker::AllocationCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

size_t AllocationTracker::FailedAllocations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
}

size_t AllocationTracker::FreeCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frees_;
}

size_t AllocationTracker::LiveBlocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.size();
}

size_t AllocationTracker::LiveBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t total = 0;
    for (const auto& [block, info] : live_) total += info.size;
    return total;
}

bool AllocationTracker::IsLive(const void* block) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.count(block) != 0;
}

size_t AllocationTracker::BlockSize(const void* block) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = live_.find(block);
    return found == live_.end() ? 0 : found->second.size;
}

std::vector<std::string> AllocationTracker::Errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

bool AllocationTracker::ExpectNoLeaks(const std::string& where) {
    std::map<const void*, Block> leaked;
    std::vector<std::string> errors;
    {
        // Taking both containers out under the lock lets the reports run without it and leaves the
        // tracker empty, so a second call returns true. The call counters stay.
        std::lock_guard<std::mutex> lock(mutex_);
        leaked.swap(live_);
        errors.swap(errors_);
    }
    for (const auto& [block, info] : leaked) {
        Failure() << where << ": host memory leaked: " << info.size << " bytes at " << block
                  << (info.serial != 0 ? " from AllocMemory call #" + std::to_string(info.serial)
                                       : std::string(" allocated by the host"));
        std::free(const_cast<void*>(block));
    }
    for (const auto& error : errors) Failure() << where << ": " << error;
    return leaked.empty() && errors.empty();
}

}  // namespace quortest
