// SPDX-License-Identifier: MIT
#include "RelayStats.h"

#include <algorithm>

namespace quorhost {

// Turns one worker's events into counts and sums the counts of several workers into totals, with a
// fixed name and help text for each counter. The counting side relies on a single writing thread
// per RelayStats, while another thread may read at the same time through relaxed atomic loads.
// Totals taken while workers run are therefore not one consistent instant: a counter read late can
// include an event that one read earlier missed. Both Add overloads accumulate, so a RelayTotals
// starts from zero and takes each worker's stats and account once.
CounterInfo Describe(RelayCounter counter) {
    switch (counter) {
        case RelayCounter::kConnections:
            return {"connections", "connections taken by a worker (within --max-connections)"};
        case RelayCounter::kHttp:
            return {"http_connections", "connections whose first bytes the module called HTTP"};
        case RelayCounter::kOther:
            return {"other_connections", "connections relayed uninspected: their first bytes are not HTTP"};
        case RelayCounter::kTransactions:
            return {"transactions", "transactions scanned: requests with their responses"};
        case RelayCounter::kScanDataCalls:
            return {"scan_data_calls", "QuorScanData calls"};
        case RelayCounter::kBlocked:
            return {"blocked", "connections closed on result 17 (blocked)"};
        case RelayCounter::kHandled:
            return {"handled", "results 18: the module wrote into the connection or reset it"};
        case RelayCounter::kModuleResets:
            return {"module_resets", "connections the module reset"};
        case RelayCounter::kRelayResets:
            return {"relay_resets", "resets the module asked for that the relay carried out itself"};
        case RelayCounter::kStopped:
            return {"stopped", "HTTP connections whose inspection ended before the connection"};
        case RelayCounter::kFailed:
            return {"failed", "results 20: the module failed on a chunk"};
        case RelayCounter::kHoldOverflows:
            return {"hold_overflows", "directions whose held bytes reached --hold-limit"};
        case RelayCounter::kStopsClosed:
            return {"stops_closed", "results 9 that --fail-closed closed"};
        case RelayCounter::kNotHttpRefused:
            return {"not_http_refused", "connections that --require-http closed"};
        case RelayCounter::kUpstreamFailures:
            return {"upstream_failures", "connections to the upstream that failed"};
        case RelayCounter::kBadGateways:
            return {"bad_gateways", "502 and 504 answers in the server's place"};
        case RelayCounter::kConnectTimeouts:
            return {"connect_timeouts", "upstream connects that timed out (--connect-timeout)"};
        case RelayCounter::kProxyRefused:
            return {"proxy_refused", "clients closed by --accept-proxy: no PROXY header, a broken one or none in time"};
        case RelayCounter::kIdleTimeouts:
            return {"idle_timeouts", "connections closed by --idle-timeout"};
        case RelayCounter::kHeadTimeouts:
            return {"head_timeouts", "clients closed by --head-timeout"};
        case RelayCounter::kAborted:
            return {"aborted", "connections ended by a reset or an error of either side"};
        case RelayCounter::kBytesToServer:
            return {"bytes_to_server", "bytes written to the upstream"};
        case RelayCounter::kBytesToClient:
            return {"bytes_to_client", "bytes written to clients"};
        case RelayCounter::kBytesToModule:
            return {"bytes_to_module", "bytes handed to QuorScanData"};
        case RelayCounter::kOutputBytes:
            return {"output_bytes", "bytes the module wrote into connections"};
        case RelayCounter::kContextsOpened:
            return {"contexts_opened", "module contexts opened"};
        case RelayCounter::kContextsClosed:
            return {"contexts_closed", "module contexts closed"};
        // kCount is the number of counters, not a counter. It has a case so that the switch covers
        // the whole enumeration without a default.
        case RelayCounter::kCount:
            break;
    }
    // Reached for kCount or for a value outside the enumeration.
    return {"unknown", "a counter without a name"};
}

// The slot is the result's distance from kMinResult, so 17 lands in slot 20. Results outside -3 to
// 20 share an end slot: 25 gives 28, clamped to 23, and is then counted as 20.
void RelayStats::CountResult(int32_t result) {
    Bump(results[static_cast<size_t>(std::clamp<int32_t>(result - kMinResult, 0, kResultSlots - 1))], 1);
}

// An unlisted verdict leaves the search at std::size(kVerdictNames), which is still a valid index
// because the array has one slot more than there are names.
void RelayStats::CountVerdict(int32_t verdict) {
    size_t slot = 0;
    while (slot < std::size(kVerdictNames) && kVerdictNames[slot].verdict != verdict) ++slot;
    Bump(verdicts[slot], 1);
}

// Replaces the stored value instead of adding to it: the caller passes the account's running
// count, which adding would count again at each call.
void RelayStats::Snapshot(uint64_t violationCount) { violations.store(violationCount, std::memory_order_relaxed); }

// The violations that Snapshot stored are not summed here.
void RelayTotals::Add(const RelayStats& stats) {
    for (size_t i = 0; i < counts.size(); ++i) counts[i] += stats.counters[i].load(std::memory_order_relaxed);
    // Turns slots back into results, slot 20 into 17. Zero counts are skipped, so the map lists
    // only results that occurred.
    for (size_t slot = 0; slot < stats.results.size(); ++slot)
        if (const uint64_t count = stats.results[slot].load(std::memory_order_relaxed); count != 0)
            results[static_cast<int32_t>(slot) + kMinResult] += count;
    // The slot past the named ones is reported as "other".
    for (size_t slot = 0; slot < stats.verdicts.size(); ++slot)
        if (const uint64_t count = stats.verdicts[slot].load(std::memory_order_relaxed); count != 0)
            verdicts[slot < std::size(kVerdictNames) ? kVerdictNames[slot].name : "other"] += count;
}

// Summed peaks are an upper bound: threads that peaked at 10 and 30 blocks at different moments
// give 40, though fewer may have been live together.
void RelayTotals::Add(const HostAccount& account) {
    const MemoryStats& m = account.memory;
    memory.allocations += m.allocations;
    memory.failedAllocations += m.failedAllocations;
    memory.frees += m.frees;
    memory.liveBlocks += m.liveBlocks;
    memory.liveBytes += m.liveBytes;
    memory.peakBlocks += m.peakBlocks;
    memory.peakBytes += m.peakBytes;
    // Added from the account's own count, not derived from the number of texts copied below.
    violationCount += account.violationCount;
    for (const std::string& what : account.violations) violations.push_back(what);
}

}  // namespace quorhost
