// SPDX-License-Identifier: MIT
// One of the relay's event loops, on a thread of its own: the connections it
// accepted live on it to their end, so each module context is only ever used
// from that thread.
#pragma once

#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "HostEngine.h"
#include "Policy.h"
#include "RelayStats.h"
#include "Report.h"
#include "ScanHandler.h"

namespace quorhost {

class RelayServer;
class RelayConnection;

struct RelayWorker {
    // Reads go into the worker's buffer: an idle connection owns no buffer.
    static constexpr size_t kReadChunk = 64 * 1024;
    // Reads in a row on one readiness while each fills the buffer: more data
    // is waiting, so the next read needs no return to the event loop; past
    // this the other connections get their turn.
    static constexpr size_t kReadsPerReadiness = 16;
    // A worker that neither read nor closed anything for this long hands the
    // heap's free pages back to the system, once until it is busy again.
    static constexpr std::chrono::milliseconds kTrimAfterQuiet{1000};

    RelayWorker(RelayServer& owner, size_t number);

    // The worker whose thread this is; null on other threads.
    static RelayWorker* Current();
    // Runs the event loop on this thread until it has no more work.
    void RunHere();

    RelayServer& server;
    size_t number;
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    asio::steady_timer drainTimer;
    asio::steady_timer trimTimer;
    // Reads and closes on this thread: unchanged over a tick, the worker is quiet.
    uint64_t activity = 0;
    uint64_t activitySeen = 0;
    uint64_t activityTrimmed = 0;
    // The worker's lines wait this long at most before they go to the writer.
    static constexpr std::chrono::milliseconds kLinesDelay{10};
    asio::steady_timer linesTimer;
    std::thread thread;
    std::vector<uint8_t> scratch;
    std::unordered_map<RelayConnection*, std::shared_ptr<RelayConnection>> connections;
    std::shared_ptr<const Policy> policy;
    bool draining = false;

    // State of the one QuorScanData, QuorIsSupport, QuorCreateCtx or QuorFreeContext call under way.
    RelayConnection* calling = nullptr;
    RelayConnection* probing = nullptr;
    RelayConnection* creating = nullptr;
    RelayConnection* freeing = nullptr;
    std::array<std::string, 2> output;
    std::vector<CallEvent> events;

    RelayStats stats;
    // What the module named: results 9 and anomalies by their causes.
    // Written by the worker's thread, read by the summary; rare, so a lock.
    mutable std::mutex causesLock;
    std::map<std::string, uint64_t> stopCauses;
    std::map<std::string, uint64_t> anomalies;
    // The module's calls on this thread count here (HostEngine::Binding).
    HostAccount account;

    void Count(std::map<std::string, uint64_t>& byCause, const std::string& cause) {
        const std::lock_guard<std::mutex> lock(causesLock);
        ++byCause[cause];
    }
    // The counters and causes of this worker, added to totals.
    void AddTo(RelayTotals& totals) const;

    void Adopt(asio::ip::tcp::socket socket, uint64_t id);
    void SnapshotAccount();
    void Forget(RelayConnection* connection);
    void Drain();
    // Every kTrimAfterQuiet until the worker drains: malloc_trim once quiet.
    void TrimWhenQuiet();
};

}  // namespace quorhost
