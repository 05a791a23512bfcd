// SPDX-License-Identifier: MIT
#include "RelayWorker.h"

#include <malloc.h>

#include "RelayConnection.h"
#include "RelayServer.h"

namespace quorhost {

using asio::ip::tcp;

namespace {

thread_local RelayWorker* t_worker = nullptr;

}  // namespace

RelayWorker::RelayWorker(RelayServer& owner, size_t index)
    : server(owner),
      number(index),
      guard(asio::make_work_guard(io)),
      drainTimer(io),
      trimTimer(io),
      linesTimer(io),
      scratch(kReadChunk) {}

RelayWorker* RelayWorker::Current() { return t_worker; }

void RelayWorker::RunHere() {
    t_worker = this;
    const HostEngine::Binding binding(&server, &account);
    TrimWhenQuiet();
    // A worker hands its lines over a few times a second, not one by one:
    // the writer's thread then wakes as seldom.
    server.writer.BindThread([this] {
        linesTimer.expires_after(kLinesDelay);
        linesTimer.async_wait([this](const asio::error_code&) { server.writer.Flush(); });
    });
    io.run();
    server.writer.UnbindThread();
    t_worker = nullptr;
}

void RelayWorker::Adopt(tcp::socket socket, uint64_t id) {
    auto connection = std::make_shared<RelayConnection>(*this, std::move(socket), id);
    RelayConnection* raw = connection.get();
    connections.emplace(raw, std::move(connection));
    raw->Start();
}

void RelayWorker::Forget(RelayConnection* connection) {
    // The shared pointer may be the last one: the object lives on until this handler returns.
    auto found = connections.find(connection);
    if (found == connections.end()) return;
    std::shared_ptr<RelayConnection> keep = std::move(found->second);
    connections.erase(found);
    server.active.fetch_sub(1);
    ++activity;
    if (draining && connections.empty()) {
        drainTimer.cancel();
        guard.reset();
    }
    asio::post(io, [keep] {});
}

// glibc keeps in its arenas what bodies, records and buffers took after they
// are freed, and a busy heap's top seldom comes free for it to shrink on its
// own: trimming hands every free page back. Not while the worker is busy,
// where the pages would be faulted in again at once.
void RelayWorker::TrimWhenQuiet() {
    trimTimer.expires_after(kTrimAfterQuiet);
    trimTimer.async_wait([this](const asio::error_code& error) {
        if (error || draining) return;
        if (activity == activitySeen && activity != activityTrimmed) {
            malloc_trim(0);
            activityTrimmed = activity;
        }
        activitySeen = activity;
        TrimWhenQuiet();
    });
}

void RelayWorker::SnapshotAccount() { stats.Snapshot(account.violationCount); }

void RelayWorker::AddTo(RelayTotals& totals) const {
    totals.Add(stats);
    const std::lock_guard<std::mutex> lock(causesLock);
    for (const auto& [cause, count] : stopCauses) totals.stopCauses[cause] += count;
    for (const auto& [cause, count] : anomalies) totals.anomalies[cause] += count;
}

void RelayWorker::Drain() {
    draining = true;
    trimTimer.cancel();
    if (connections.empty()) {
        guard.reset();
        return;
    }
    std::vector<std::shared_ptr<RelayConnection>> open;
    for (auto& [raw, connection] : connections) open.push_back(connection);
    for (auto& connection : open) connection->OnDrain();
    if (connections.empty()) return;
    drainTimer.expires_after(server.options.grace);
    drainTimer.async_wait([this](const asio::error_code& error) {
        if (error) return;
        std::vector<std::shared_ptr<RelayConnection>> left;
        for (auto& [raw, connection] : connections) left.push_back(connection);
        for (auto& connection : left) connection->Abort("drain: the grace time is over");
    });
}

}  // namespace quorhost
