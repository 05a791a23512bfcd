// SPDX-License-Identifier: MIT
// The relay as a whole: listens, hands each accepted client to a worker in
// turn, takes the signals (SIGTERM and SIGINT drain, SIGHUP reloads the
// policy, SIGUSR1 prints a summary) and answers the module's host callbacks
// for the connection whose call is under way on the calling thread.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HostEngine.h"
#include "HostRecords.h"
#include "ModuleLibrary.h"
#include "Policy.h"
#include "Relay.h"
#include "RelayStats.h"
#include "RelayWorker.h"
#include "Report.h"
#include "StatsEndpoint.h"
#include "TraceReader.h"
#include "UpstreamPool.h"

namespace quorhost {

class RelayServer : public HostEvents, public StatsEndpoint::Source {
public:
    static constexpr std::chrono::milliseconds kAcceptRetry{100};
    static constexpr int kListenBacklog = 4096;
    // Each connection holds two descriptors, the client's and the upstream's;
    // the relay's own (listeners, standard streams, the module, each event
    // loop's few) come on top.
    static constexpr uint64_t kDescriptorsPerConnection = 2;
    static constexpr uint64_t kOwnDescriptors = 64;
    static constexpr uint64_t kDescriptorsPerThread = 4;
    // The summary's time to leave after an output that did not settle.
    static constexpr std::chrono::milliseconds kSummarySettle{200};

    RelayServer(const RelayOptions& options, ModuleLibrary& module, const Policy& policy, Report& report,
                EventWriter& writer, EventWriter::Output events, const AccessLog* access);
    // Runs until SIGTERM or SIGINT and the drain that follows; returns the exit status.
    ExitStatus Run();

    uint64_t OnOpenContext(const ConnectionInfo* info) override;
    void OnCloseContext(uint64_t context) override;
    int32_t OnScan(uint64_t context, ScanRequest* request) override;
    void OnNotifyError(int32_t code) override;
    // The relay shows no trace: it reads only the module's causes.
    void OnTrace(const std::string&) override {}
    void OnModuleCause(const ModuleCause& cause) override;

    // --stats: on the endpoint's thread, while the workers run.
    std::string MetricsText() override;
    bool Accepting() const override { return !draining_.load(std::memory_order_relaxed); }

    const RelayOptions& options;
    ModuleLibrary& module;
    std::unique_ptr<HostEngine> engine;
    std::unique_ptr<HostRecords> records;
    std::unique_ptr<TraceReader> tracer;
    UpstreamPool upstreams;
    std::atomic<uint32_t> active{0};
    std::atomic<uint32_t> peakActive{0};
    EventWriter& writer;
    const AccessLog* access;  // null without --access-log

    int64_t NowUs() const {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count();
    }
    // An event of the relay as a whole, not of one connection.
    EventPlace Here() const { return EventPlace{NowUs(), 0, nullptr}; }
    // Safe on every thread at once: each formats its own events, and a
    // worker's lines leave together, not interleaved with another thread's.
    Report& report() { return report_; }

private:
    bool Listen(std::string* error);
    // The soft descriptor limit raised to the hard one; a warning when
    // --max-connections cannot fit in it.
    void RaiseDescriptorLimit(unsigned threads) const;
    void Accept();
    void OnSignal(int signal);
    void Reload();
    void PrintStart();
    // Every worker's counters; the host memory and violations of every
    // account exact once the workers have stopped, else as of each worker's
    // last connection end.
    RelayTotals Totals(bool stopped) const;
    void PrintSummary(const char* when, bool stopped = false);
    ExitStatus Finish();

    const Policy& initialPolicy_;
    Report& report_;
    EventWriter::Output events_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    asio::io_context io_{1};
    asio::ip::tcp::acceptor acceptor_{io_};
    asio::signal_set signals_{io_};
    asio::steady_timer acceptRetry_{io_};
    std::vector<std::unique_ptr<RelayWorker>> workers_;
    size_t nextWorker_ = 0;
    uint64_t nextId_ = 0;
    // Written by the accepting thread, read by the summary and the statistics.
    std::atomic<uint64_t> accepted_{0};
    std::atomic<uint64_t> refused_{0};
    std::atomic<uint32_t> refusedLingering_{0};
    std::atomic<uint64_t> notifiedErrors_{0};
    std::atomic<uint64_t> unknownContexts_{0};
    std::atomic<bool> draining_{false};
    std::unique_ptr<StatsEndpoint> stats_;
};

}  // namespace quorhost
