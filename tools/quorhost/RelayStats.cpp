#include "RelayStats.h"

#include <algorithm>

namespace quorhost {

void RelayStats::CountResult(int32_t result) {
    Bump(results[static_cast<size_t>(std::clamp<int32_t>(result - kMinResult, 0, kResultSlots - 1))], 1);
}

void RelayStats::Snapshot(const MemoryStats& memory, uint64_t violationCount) {
    blocksAllocated.store(memory.allocations, std::memory_order_relaxed);
    blocksFreed.store(memory.frees, std::memory_order_relaxed);
    blocksLeft.store(memory.liveBlocks, std::memory_order_relaxed);
    bytesLeft.store(memory.liveBytes, std::memory_order_relaxed);
    peakBlocks.store(memory.peakBlocks, std::memory_order_relaxed);
    violations.store(violationCount, std::memory_order_relaxed);
}

void RelayTotals::Add(const RelayStats& stats) {
    for (size_t i = 0; i < counts.size(); ++i) counts[i] += stats.counters[i].load(std::memory_order_relaxed);
    for (size_t slot = 0; slot < stats.results.size(); ++slot)
        if (const uint64_t count = stats.results[slot].load(std::memory_order_relaxed); count != 0)
            results[static_cast<int32_t>(slot) + kMinResult] += count;
}

void RelayTotals::Add(const HostAccount& account) {
    const MemoryStats& m = account.memory;
    memory.allocations += m.allocations;
    memory.frees += m.frees;
    memory.liveBlocks += m.liveBlocks;
    memory.liveBytes += m.liveBytes;
    memory.peakBlocks += m.peakBlocks;
    memory.peakBytes += m.peakBytes;
    violationCount += account.violationCount;
    for (const std::string& what : account.violations) violations.push_back(what);
}

}  // namespace quorhost
