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
    // One read per readiness, into the worker's buffer: an idle connection owns no buffer.
    static constexpr size_t kReadChunk = 64 * 1024;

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
};

}  // namespace quorhost
