// SPDX-License-Identifier: MIT
// Accounting behind the host's AllocMemory and FreeMemory: every live block is
// known, a free of anything else is an error, and allocations can be made to fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace quortest {

class AllocationTracker {
public:
    AllocationTracker() = default;
    ~AllocationTracker();
    AllocationTracker(const AllocationTracker&) = delete;
    AllocationTracker& operator=(const AllocationTracker&) = delete;

    // Counts the call; null when failure injection says so. Fresh blocks are not
    // zeroed (they hold 0xA5), so code that forgets to clear them shows.
    void* Allocate(size_t bytes);
    // The host's own blocks (items a test puts into a record): tracked like the
    // module's, but neither counted as AllocMemory calls nor made to fail.
    void* AllocateForHost(size_t bytes);
    // Null is accepted and counted. A pointer that is not live is recorded as an
    // error (double free or unknown block) and not passed to the C heap.
    void Free(void* block);

    // Makes the allocation call with this 1-based number fail, and with
    // andAllLater every call after it too. 0 turns injection off.
    void FailAllocation(size_t callNumber, bool andAllLater = false);
    size_t AllocationCalls() const;
    size_t FailedAllocations() const;
    size_t FreeCalls() const;

    size_t LiveBlocks() const;
    size_t LiveBytes() const;
    bool IsLive(const void* block) const;
    // Size of a live block, 0 when the block is not live.
    size_t BlockSize(const void* block) const;
    std::vector<std::string> Errors() const;

    // Reports every live block and every error through ADD_FAILURE, then frees
    // the blocks and forgets the errors. Returns true when there was nothing.
    bool ExpectNoLeaks(const std::string& where);

private:
    void* Track(size_t bytes, size_t serial);

    struct Block {
        size_t size;
        size_t serial;  // which AllocMemory call made it; 0 for the host's own
    };

    mutable std::mutex mutex_;
    std::map<const void*, Block> live_;
    std::set<const void*> freed_;  // freed and not handed out again
    std::vector<std::string> errors_;
    size_t calls_ = 0;
    size_t failed_ = 0;
    size_t frees_ = 0;
    size_t failAt_ = 0;
    bool failLater_ = false;
};

}  // namespace quortest
