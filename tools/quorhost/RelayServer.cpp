// SPDX-License-Identifier: MIT
#include "RelayServer.h"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <nlohmann/json.hpp>
#include <thread>

#include "RefusedClient.h"
#include "RelayConnection.h"
#include "RelayMetrics.h"

namespace quorhost {

using asio::ip::tcp;
using Json = nlohmann::ordered_json;

// ---- RelayServer --------------------------------------------------------------------------

RelayServer::RelayServer(const RelayOptions& relayOptions, ModuleLibrary& library, const Policy& policy, Report& report,
                         EventWriter& eventWriter, EventWriter::Output events, const AccessLog* accessLog)
    : options(relayOptions),
      module(library),
      writer(eventWriter),
      access(accessLog),
      initialPolicy_(policy),
      report_(report),
      events_(events) {}

// The module's callback does not say which connection it serves. The worker of the current thread
// does: creating is the connection whose QuorCreateCtx call is under way. The value returned
// becomes the module's context, which OnScan and OnCloseContext later compare with the
// connection's address. Outside such a call there is no connection to ask, so the answer is 0 and
// a violation.
uint64_t RelayServer::OnOpenContext(const ConnectionInfo* info) {
    RelayWorker* worker = RelayWorker::Current();
    if (worker == nullptr || worker->creating == nullptr) {
        engine->Violation("OpenContext outside QuorCreateCtx");
        return 0;
    }
    return worker->creating->OnOpenContext(info);
}

// The context is compared as a number with the connection this thread is freeing, and the call
// then goes through the worker's own pointer, never through the number the module passed.
void RelayServer::OnCloseContext(uint64_t context) {
    RelayWorker* worker = RelayWorker::Current();
    if (worker == nullptr || worker->freeing == nullptr || reinterpret_cast<uint64_t>(worker->freeing) != context) {
        // Not dereferenced: only a context being freed on this thread is known to be alive.
        unknownContexts_.fetch_add(1, std::memory_order_relaxed);
        engine->Violation("CloseContext outside QuorFreeContext of that context");
        return;
    }
    worker->freeing->OnCloseContext();
}

// Runs inside the QuorScanData call that the worker's calling pointer marks, on the same thread. A
// scan with another context is recorded as a violation and passes, without being counted as a
// verdict.
int32_t RelayServer::OnScan(uint64_t context, ScanRequest* request) {
    RelayWorker* worker = RelayWorker::Current();
    if (worker == nullptr || worker->calling == nullptr || reinterpret_cast<uint64_t>(worker->calling) != context) {
        engine->Violation("Scan outside the QuorScanData call of its context");
        return VERDICT_PASS;
    }
    const int32_t verdict = worker->calling->OnScan(request);
    worker->stats.CountVerdict(verdict);
    return verdict;
}

// Anomalies are counted for the worker even when no connection is in a scan call. Other causes go
// to one connection: a stop to the one whose data is being scanned, the rest to the one being
// probed.
void RelayServer::OnModuleCause(const ModuleCause& cause) {
    RelayWorker* worker = RelayWorker::Current();
    if (worker == nullptr) return;
    if (cause.kind == ModuleCause::kAnomaly) {
        worker->Count(worker->anomalies, cause.cause);
        if (worker->calling != nullptr) worker->calling->OnModuleCause(cause);
        return;
    }
    RelayConnection* connection = cause.kind == ModuleCause::kStopped ? worker->calling : worker->probing;
    if (connection != nullptr) connection->OnModuleCause(cause);
}

// The count goes up before the check for shown events, so the summary and the metrics include
// errors that are not printed.
void RelayServer::OnNotifyError(int32_t code) {
    notifiedErrors_.fetch_add(1, std::memory_order_relaxed);
    if (!options.showEvents) return;
    report_.Note(Here(), "the module notified error " + std::to_string(code));
}

// Each step runs only if the one before it succeeded, so failure keeps the first error and its
// message is the one reported. The address reuse option has to be set before bind to have an
// effect on it.
bool RelayServer::Listen(std::string* error) {
    tcp::endpoint endpoint;
    if (!ListenEndpoint(options.listen, &endpoint, error)) return false;
    asio::error_code failure;
    acceptor_.open(endpoint.protocol(), failure);
    if (!failure) acceptor_.set_option(tcp::acceptor::reuse_address(true), failure);
    if (!failure) acceptor_.bind(endpoint, failure);
    if (!failure) acceptor_.listen(kListenBacklog, failure);
    if (failure) {
        *error = "cannot listen on " + options.listen + ": " + failure.message();
        return false;
    }

    // Resolved while Run is still starting up: a failure here ends the relay with kExitUsage
    // before any worker exists.
    return upstreams.Resolve(options.upstreams, io_, error);
}

// Takes one client and then calls itself again, so one accept is pending at a time. Workers are
// chosen in turn: with 3 of them the order is 0, 1, 2, 0. The new socket belongs to the chosen
// worker's io, but the handler runs on the acceptor's own executor, so the client still has to be
// handed over with a post.
void RelayServer::Accept() {
    RelayWorker& worker = *workers_[nextWorker_];
    nextWorker_ = (nextWorker_ + 1) % workers_.size();
    acceptor_.async_accept(worker.io, [this, &worker](const asio::error_code& error, tcp::socket socket) {
        // Returning without a new accept ends the chain when the relay drains. A socket accepted
        // at that very moment is closed as its object goes away.
        if (draining_ || !acceptor_.is_open()) return;
        if (error) {
            // Out of descriptors, for one: wait a moment instead of spinning.
            acceptRetry_.expires_after(kAcceptRetry);
            acceptRetry_.async_wait([this](const asio::error_code& timer) {
                // A cancelled timer reports an error, so the cancel in OnSignal does not start
                // another accept.
                if (!timer && !draining_) Accept();
            });
            return;
        }
        ++accepted_;
        // fetch_add returns the count before the addition, hence the 1 added. With a limit of 100,
        // the 100th open connection sees 100 and stays; the next sees 101, is taken off the count
        // again and is refused.
        const uint32_t now = active.fetch_add(1, std::memory_order_relaxed) + 1;
        if (now > options.maxConnections) {
            active.fetch_sub(1, std::memory_order_relaxed);
            ++refused_;
            RefusedClient::Refuse(std::move(socket), refusedLingering_);
        } else {
            // Raises the peak without a lock. A failed exchange loads the current peak into the
            // variable, so the loop ends once this count is stored or another thread has stored
            // one at least as high.
            uint32_t peak = peakActive.load(std::memory_order_relaxed);
            while (now > peak && !peakActive.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
            }
            const uint64_t id = ++nextId_;
            // Adopt must run on the worker's thread, which owns the connection from then on. The
            // lambda is mutable because the socket is moved out of it.
            asio::post(worker.io, [&worker, id, s = std::move(socket)]() mutable { worker.Adopt(std::move(s), id); });
        }
        Accept();
    });
}

// SIGHUP and SIGUSR1 leave the switch and wait for the next signal below. The other signals,
// SIGTERM and SIGINT, start the drain and return without a new wait.
void RelayServer::OnSignal(int signal) {
    switch (signal) {
        case SIGHUP:
            Reload();
            break;
        case SIGUSR1:
            PrintSummary("live");
            break;
        default:
            if (draining_) break;
            draining_ = true;
            if (options.showEvents) {
                report_.Note(Here(), "draining: no new connections; open ones get " +
                                         std::to_string(options.grace.count()) + " ms");
            }
            // io_.run() in Run returns only when no work is left, so the retry timer, the acceptor
            // and the signal wait each have to end here. The open connections are left to the
            // workers' Drain.
            acceptRetry_.cancel();
            acceptor_.close();
            // The plain pointer stays valid: workers_ is cleared in Finish, after the threads are
            // joined.
            for (auto& worker : workers_) asio::post(worker->io, [w = worker.get()] { w->Drain(); });
            signals_.cancel();
            return;
    }
    // One async_wait delivers one signal, so it is set up again after each one handled.
    signals_.async_wait([this](const asio::error_code& error, int number) {
        if (!error) OnSignal(number);
    });
}

// Loads the file into a new Policy and hands it out only if the whole load succeeded, so a bad
// file leaves the running rules untouched. The workers share one constant object, and the old one
// lives until its last holder lets go of it.
void RelayServer::Reload() {
    std::string note;
    if (options.policyPath.empty()) {
        note = "SIGHUP: no policy file to reload";
    } else {
        auto fresh = std::make_shared<Policy>();
        std::string error;
        if (fresh->Load(options.policyPath, &error)) {
            std::shared_ptr<const Policy> shared = std::move(fresh);
            // Each worker swaps on its own thread, between two calls of its connections.
            for (auto& worker : workers_) asio::post(worker->io, [w = worker.get(), shared] { w->policy = shared; });
            note = "policy reloaded: " + std::to_string(shared->rules().size()) + " rules";
        } else {
            note = "policy not reloaded, the old one stays: " + error;
        }
    }
    // Goes to stderr whether or not events are shown, so that the sender of SIGHUP can see the
    // outcome.
    std::fprintf(stderr, "quorhost: %s\n", note.c_str());
    if (options.showEvents) report_.Note(Here(), note);
}

void RelayServer::PrintStart() {
    // Asked of the acceptor rather than taken from the options: if port 0 was requested, this
    // shows the port the system chose.
    const std::string listen = EndpointText(acceptor_.local_endpoint());
    // Only the file name is printed: "conf/rules.json" becomes "rules.json", and a path without a
    // slash stays whole.
    const size_t slash = options.policyPath.find_last_of('/');
    const std::string policy = slash == std::string::npos ? options.policyPath : options.policyPath.substr(slash + 1);
    const std::vector<std::string> upstreamTexts = upstreams.Texts();
    std::string upstreamList;
    for (const std::string& text : upstreamTexts) upstreamList += (upstreamList.empty() ? "" : ", ") + text;
    const char* proxy = options.sendProxy == ProxyVersion::kV1   ? ", send-proxy"
                        : options.sendProxy == ProxyVersion::kV2 ? ", send-proxy-v2"
                                                                 : "";
    if (options.format == Format::kJson) {
        // The keys are the same in each start line, in this order; what is not configured is null
        // rather than left out. front() needs at least one upstream.
        Json line{{"event_type", "start"},
                  {"relay",
                   {{"listen", listen},
                    {"upstream", upstreamTexts.front()},
                    {"upstreams", upstreamTexts},
                    {"send_proxy", options.sendProxy == ProxyVersion::kNone ? Json(nullptr)
                                   : options.sendProxy == ProxyVersion::kV1 ? Json(1)
                                                                            : Json(2)},
                    {"accept_proxy", options.acceptProxy},
                    {"connect_timeout_ms", options.connectTimeout.count()},
                    {"policy", policy.empty() ? Json(nullptr) : Json(policy)},
                    {"module", options.moduleName},
                    {"threads", workers_.size()},
                    {"inspection", options.inspect},
                    {"hold", options.hold},
                    {"fail_closed", options.failClosed},
                    {"require_http", options.requireHttp},
                    {"stats", stats_ ? Json(stats_->LocalText()) : Json(nullptr)}}}};
        report_.Line(line.dump() + "\n");
    } else {
        const std::string stats = stats_ ? ", statistics on " + stats_->LocalText() : "";
        // As long as the upstream list: no fixed buffer.
        report_.Line("quorhost: relaying " + listen + " -> " + upstreamList + " through " + options.moduleName +
                     ", policy " + (policy.empty() ? std::string("(none: every scan passes)") : policy) + "; " +
                     std::to_string(workers_.size()) + " threads" + (options.inspect ? "" : ", inspection off") +
                     (options.hold ? ", hold" : "") + (options.failClosed ? ", fail-closed" : "") +
                     (options.requireHttp ? ", require-http" : "") + (options.acceptProxy ? ", accept-proxy" : "") +
                     proxy + stats + "\n");
    }
}

// Adds up the workers' figures and the relay's own. stopped promises that the worker threads have
// been joined, because only then may their plain account fields be read from this thread.
RelayTotals RelayServer::Totals(bool stopped) const {
    RelayTotals totals;
    // The main thread's own: what the module did in QuorInit and QuorExit.
    totals.Add(engine->Unbound());
    // AddTo applies in both cases; the two ways of reading differ only in the module's account of
    // memory and violations.
    for (const auto& worker : workers_) {
        worker->AddTo(totals);
        if (stopped) {
            totals.Add(worker->account);
            continue;
        }
        // The memory figures change atomically, so they are read live; the
        // violations as of the worker's last connection end.
        HostAccount live;
        live.memory = HostEngine::MemoryOf(worker->account);
        live.violationCount = worker->stats.violations.load(std::memory_order_relaxed);
        totals.Add(live);
    }
    totals.accepted = accepted_;
    totals.refused = refused_;
    totals.open = active.load(std::memory_order_relaxed);
    totals.peak = peakActive.load(std::memory_order_relaxed);
    totals.notifiedErrors = notifiedErrors_.load(std::memory_order_relaxed);
    // One writer serves the events and the access log, so its counts are asked for by output to
    // keep the losses of the two apart.
    const EventWriter::Counts events = writer.counts(events_);
    totals.eventsDropped = events.dropped;
    totals.eventsLost = events.lost;
    if (access != nullptr) {
        const EventWriter::Counts lines = writer.counts(access->output());
        totals.accessLog = true;
        totals.accessDropped = lines.dropped;
        totals.accessLost = lines.lost;
    }
    return totals;
}

// Uses the live form of the totals, since requests are answered while the workers run.
std::string RelayServer::MetricsText() { return RelayMetricsText(Totals(false), Accepting()); }

// Lifts the soft limit to the hard one, then warns if that is still too low for --max-connections.
// It changes no option: the relay starts with the configured maximum either way.
void RelayServer::RaiseDescriptorLimit(unsigned threads) const {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) return;
    if (files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        // After a failed raise the limit is read again, so that the warning goes by the limit in
        // force and not by the one asked for.
        if (setrlimit(RLIMIT_NOFILE, &files) != 0) getrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur == RLIM_INFINITY) return;
    const uint64_t own = kOwnDescriptors + kDescriptorsPerThread * threads + RefusedClient::kMaxLingering +
                         (stats_ ? StatsEndpoint::kMaxConnections : 0);
    const uint64_t limit = files.rlim_cur;
    const uint64_t needed = kDescriptorsPerConnection * options.maxConnections + own;
    if (needed <= limit) return;
    // If a connection took 2 descriptors, the relay itself 100 and the limit were 1024, then 1000
    // connections would need 2100, and (1024 - 100) / 2 = 462 would fit. The comparison keeps the
    // unsigned subtraction from wrapping when the limit does not even cover the relay's own.
    const uint64_t fits = limit > own ? (limit - own) / kDescriptorsPerConnection : 0;
    std::fprintf(stderr,
                 "quorhost: warning: --max-connections %u needs %llu descriptors (%llu a connection and %llu of the "
                 "relay's own), but the limit is %llu: past %llu connections clients get 502s; --max-connections "
                 "%llu fits, or raise the limit (ulimit -n, LimitNOFILE=)\n",
                 options.maxConnections, static_cast<unsigned long long>(needed),
                 static_cast<unsigned long long>(kDescriptorsPerConnection), static_cast<unsigned long long>(own),
                 static_cast<unsigned long long>(limit), static_cast<unsigned long long>(fits),
                 static_cast<unsigned long long>(fits));
}

void RelayServer::PrintSummary(const char* when, bool stopped) {
    const RelayTotals totals = Totals(stopped);
    report_.RelaySummary(totals, when);
}

// Brings the relay up in a fixed order: listening sockets, engine and module, workers, signals,
// start line, and only then threads and clients. A failure before the workers are made returns its
// exit status at once. Afterwards the main thread serves accepts and signals until the drain,
// joins the workers and ends in Finish.
ExitStatus RelayServer::Run() {
    std::string error;
    if (!Listen(&error)) {
        std::fprintf(stderr, "quorhost: %s\n", error.c_str());
        return kExitUsage;
    }
    if (!options.stats.empty()) {
        // Created before RaiseDescriptorLimit, which adds the endpoint's connections to the
        // relay's own need when stats_ is set.
        stats_ = std::make_unique<StatsEndpoint>(*this);
        if (!stats_->Listen(options.stats, &error)) {
            std::fprintf(stderr, "quorhost: %s\n", error.c_str());
            return kExitUsage;
        }
    }
    // hardware_concurrency may return 0 when the number is not known; one worker is the least
    // Accept can divide by.
    const unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    RaiseDescriptorLimit(threads);
    // A peer that is gone shows as a write error, not as a signal.
    std::signal(SIGPIPE, SIG_IGN);

    // The engine gets this object as its handler, which is how the module's callbacks reach the
    // On... methods above. It has to exist before the module's Init, which takes the engine's
    // table.
    engine = std::make_unique<HostEngine>(options.config, this);
    records = std::make_unique<HostRecords>(*engine);
    if (options.inspect) {
        // The causes of stops and anomalies, which --fail-closed goes by.
        // Without a trace channel the relay still runs, and no stop has a
        // cause: --fail-closed then closes on every result 9.
        tracer = std::make_unique<TraceReader>(module);
        tracer->Enable(CauseTraceSetting(), [this](const TraceMessage& message) { engine->Trace(message, false); });
        const int32_t init = module.Init(engine->Table(), engine->Registration());
        if (init != QUOR_OK) {
            std::fprintf(stderr, "quorhost: QuorInit returned %d\n", init);
            return kExitInput;
        }
    }
    // One copy of the policy is shared by the workers until a reload replaces it.
    auto policy = std::make_shared<const Policy>(initialPolicy_);
    // The list is complete before any thread starts and does not grow afterwards, so the
    // references and pointers to workers taken in Accept, OnSignal and Reload stay good.
    for (unsigned i = 0; i < threads; ++i) {
        workers_.push_back(std::make_unique<RelayWorker>(*this, i));
        workers_.back()->policy = policy;
    }
    // Event timestamps are the wall clock: the relay's start plus their offset.
    report_.SetCaptureStart(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() -
        NowUs());
    // Taken before the start line: whoever waits for it may signal at once.
    signals_.add(SIGTERM);
    signals_.add(SIGINT);
    signals_.add(SIGHUP);
    signals_.add(SIGUSR1);
    // Starts the first wait; OnSignal sets up the later ones.
    signals_.async_wait([this](const asio::error_code& failure, int number) {
        if (!failure) OnSignal(number);
    });
    PrintStart();
    if (options.showEvents && options.format == Format::kText) {
        // The columns of the replay's scan lines, on a terminal of the default width.
        char text[160];
        std::snprintf(text, sizeof(text), "\n%10s %4s  %-17s %-3s  %-7s %-40s %4s %7s  %s\n", "time", "conn", "event",
                      "dir", "what", "url", "hdrs", "body", "verdict -> result");
        report_.Line(text);
    }

    // Started after the start line and the column header, so no connection's output can come
    // before them.
    for (auto& worker : workers_) {
        worker->thread = std::thread([w = worker.get()] { w->RunHere(); });
    }
    // Served until the workers are done: /healthz says 503 through the drain.
    if (stats_) stats_->Start();
    Accept();
    // Blocks here for the relay's whole working life, until the drain has taken away the main
    // thread's work.
    io_.run();
    // Waits for each worker to finish its connections. From here on the workers' plain fields can
    // be read, as Totals(true) does.
    for (auto& worker : workers_) worker->thread.join();
    if (stats_) stats_->Stop();
    return Finish();
}

ExitStatus RelayServer::Finish() {
    // Every context is freed by now, so QuorExit returns after its grace period.
    if (options.inspect) module.Exit();
    // Comes after Exit and while the engine still lives, because the trace callback calls into it.
    if (tracer) tracer->Disable();
    // What a stalled output has not taken by now is lost, and counted in
    // the summary; a summary it does not take either goes to stderr.
    const bool settled = writer.Settle(options.logSettle);
    // Taken after the module's exit and after the settling, so that contexts, blocks and lost
    // events are counted in their final state.
    const RelayTotals totals = Totals(true);
    report_.RelaySummary(totals, "exit");
    // An output that has just settled gets the full time again for the summary; one that was
    // stalled gets only kSummarySettle, so that it cannot hold up the exit for long.
    if (!writer.Stop(settled ? options.logSettle : kSummarySettle)) {
        std::fprintf(stderr, "quorhost: the event output did not take the summary:\n");
        // A separate Report that writes straight to stderr, past the writer that did not take the
        // summary. It prints the same totals.
        Report(options.format, stderr, stderr, false).RelaySummary(totals, "exit");
    }
    const MemoryStats& memory = totals.memory;
    const uint64_t opened = totals[RelayCounter::kContextsOpened];
    const uint64_t closed = totals[RelayCounter::kContextsClosed];
    // The totals are a copy, so the memory reference and the counts above stay good after the
    // workers are gone.
    workers_.clear();
    // Any one of the three decides the exit status. With 10 contexts opened and 8 closed, the
    // message names 2 not closed and the relay ends with kExitContract, even if it served its
    // clients without an error.
    if (memory.liveBlocks != 0 || totals.violationCount != 0 || opened != closed) {
        std::fprintf(stderr,
                     "quorhost: the module broke the host contract (%llu blocks left, %llu violations, %llu "
                     "contexts not closed)\n",
                     static_cast<unsigned long long>(memory.liveBlocks),
                     static_cast<unsigned long long>(totals.violationCount),
                     static_cast<unsigned long long>(opened - closed));
        return kExitContract;
    }
    return kExitOk;
}

// Returns only when the relay has stopped. The server lives on this stack frame, so the objects
// passed in by reference must outlast the call.
ExitStatus RunRelay(const RelayOptions& options, ModuleLibrary& module, const Policy& policy, Report& report,
                    EventWriter& writer, EventWriter::Output events, const AccessLog* access) {
    RelayServer server(options, module, policy, report, writer, events, access);
    return server.Run();
}

}  // namespace quorhost
