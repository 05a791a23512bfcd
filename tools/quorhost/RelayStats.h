// The relay's counters, each named once: a worker counts them on its own
// thread, the summary sums every worker's into RelayTotals.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "HostEngine.h"

namespace quorhost {

enum class RelayCounter : size_t {
    kConnections,
    kHttp,
    kOther,
    kTransactions,
    kScanDataCalls,
    kBlocked,
    kHandled,
    kModuleResets,
    kRelayResets,
    kStopped,
    kFailed,
    kHoldOverflows,
    kStopsClosed,     // result 9 closed by --fail-closed
    kNotHttpRefused,  // by --require-http
    kUpstreamFailures,
    kBadGateways,
    kIdleTimeouts,
    kHeadTimeouts,
    kAborted,  // ended by a reset or an error of either side
    kBytesToServer,
    kBytesToClient,
    kBytesToModule,
    kOutputBytes,
    kContextsOpened,
    kContextsClosed,
    kCount
};

// QuorScanData's results are counted from kMinResult up.
constexpr int32_t kMinResult = -3;
constexpr size_t kResultSlots = 24;

// Counters of one worker: written by its thread only, read by the summary.
struct alignas(64) RelayStats {
    std::array<std::atomic<uint64_t>, static_cast<size_t>(RelayCounter::kCount)> counters{};
    std::array<std::atomic<uint64_t>, kResultSlots> results{};
    // The worker's host account as of its last connection's end, for the live summary.
    std::atomic<uint64_t> blocksAllocated{0};
    std::atomic<uint64_t> blocksFreed{0};
    std::atomic<uint64_t> blocksLeft{0};
    std::atomic<uint64_t> bytesLeft{0};
    std::atomic<uint64_t> peakBlocks{0};
    std::atomic<uint64_t> violations{0};

    // Only the worker's thread writes, so a plain store is enough.
    void Add(RelayCounter counter, uint64_t count = 1) { Bump(counters[static_cast<size_t>(counter)], count); }
    void CountResult(int32_t result);
    uint64_t Load(RelayCounter counter) const {
        return counters[static_cast<size_t>(counter)].load(std::memory_order_relaxed);
    }
    // The account as it stands, for the live summary.
    void Snapshot(const MemoryStats& memory, uint64_t violationCount);

private:
    static void Bump(std::atomic<uint64_t>& counter, uint64_t count) {
        counter.store(counter.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
    }
};

// What a relay summary line shows: every worker's counters summed.
struct RelayTotals {
    std::array<uint64_t, static_cast<size_t>(RelayCounter::kCount)> counts{};
    std::map<int32_t, uint64_t> results;
    std::map<std::string, uint64_t> stopCauses;
    std::map<std::string, uint64_t> anomalies;
    uint64_t accepted = 0;
    uint32_t open = 0;
    uint32_t peak = 0;
    uint64_t refused = 0;
    // Exact once the workers have stopped, else as of each worker's last connection end.
    MemoryStats memory;
    uint64_t violationCount = 0;
    std::vector<std::string> violations;
    uint64_t notifiedErrors = 0;
    // Lines of the events and of the access log that the writer dropped,
    // its queue full, or lost, still waiting when the relay ended.
    uint64_t eventsDropped = 0;
    uint64_t eventsLost = 0;
    uint64_t accessDropped = 0;
    uint64_t accessLost = 0;
    bool accessLog = false;

    uint64_t operator[](RelayCounter counter) const { return counts[static_cast<size_t>(counter)]; }
    // A worker's counters, results included.
    void Add(const RelayStats& stats);
    // A host account's memory and violations; peaks are summed over the
    // threads, never less than what was live at once.
    void Add(const HostAccount& account);
};

}  // namespace quorhost
