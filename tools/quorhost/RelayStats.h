// SPDX-License-Identifier: MIT
// The relay's counters, each named once: a worker counts them on its own
// thread, the summary sums every worker's into RelayTotals.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "HostEngine.h"
#include "Policy.h"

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
    kConnectTimeouts,  // each upstream connect that timed out
    kProxyRefused,     // --accept-proxy: no header, a broken one or none in time
    kAborted,          // ended by a reset or an error of either side
    kBytesToServer,
    kBytesToClient,
    kBytesToModule,
    kOutputBytes,
    kContextsOpened,
    kContextsClosed,
    kCount
};

// How the statistics name a counter (snake case) and what they say of it.
struct CounterInfo {
    std::string_view name;
    std::string_view help;
};
// Every counter has one: a counter added without it does not compile (the
// switch that answers has no default), so none goes unexported.
CounterInfo Describe(RelayCounter counter);

// QuorScanData's results are counted from kMinResult up.
constexpr int32_t kMinResult = -3;
constexpr size_t kResultSlots = 24;

// Counters of one worker: written by its thread only, read by the summary.
struct alignas(64) RelayStats {
    std::array<std::atomic<uint64_t>, static_cast<size_t>(RelayCounter::kCount)> counters{};
    std::array<std::atomic<uint64_t>, kResultSlots> results{};
    // The host's verdicts, by their place in kVerdictNames; the last slot any other.
    std::array<std::atomic<uint64_t>, std::size(kVerdictNames) + 1> verdicts{};
    // The worker's violations as of its last connection's end, for the live
    // summary (its host memory is read live).
    std::atomic<uint64_t> violations{0};

    // Only the worker's thread writes, so a plain store is enough.
    void Add(RelayCounter counter, uint64_t count = 1) { Bump(counters[static_cast<size_t>(counter)], count); }
    void CountResult(int32_t result);
    void CountVerdict(int32_t verdict);
    uint64_t Load(RelayCounter counter) const {
        return counters[static_cast<size_t>(counter)].load(std::memory_order_relaxed);
    }
    // The account's violations as they stand, for the live summary.
    void Snapshot(uint64_t violationCount);

private:
    static void Bump(std::atomic<uint64_t>& counter, uint64_t count) {
        counter.store(counter.load(std::memory_order_relaxed) + count, std::memory_order_relaxed);
    }
};

// What a relay summary line shows: every worker's counters summed.
struct RelayTotals {
    std::array<uint64_t, static_cast<size_t>(RelayCounter::kCount)> counts{};
    std::map<int32_t, uint64_t> results;
    std::map<std::string, uint64_t> verdicts;  // by VerdictText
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
