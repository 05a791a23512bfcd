// SPDX-License-Identifier: MIT
// Connections recorded from real clients and servers, replayed segment by
// segment while one allocation fails: each host AllocMemory call in turn,
// each operator new of the module, each malloc and realloc of the module. No
// crash, no leak, nothing left registered, and no scan silently short: a
// chunk whose scans differ from the run without failures answers 20, or a
// stronger result.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "frame/HttpHandler.h"
#include "session/HeapFailure.h"
#include "support/ExportHarness.h"

namespace quortest {
namespace {

struct RealConnection {
    std::string name;
    std::vector<Chunk> chunks;
};

std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// tests/session/real-connections.txt, written by record-connections.sh.
std::vector<RealConnection> LoadConnections() {
    std::vector<RealConnection> connections;
    std::ifstream in(QUORTEST_REAL_CONNECTIONS);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("connection ", 0) == 0) {
            connections.push_back({line.substr(11), {}});
        } else if (!connections.empty() && line.size() > 2 && (line[0] == '>' || line[0] == '<')) {
            connections.back().chunks.push_back(
                {line[0] == '>' ? QUOR_DIRECTION_REQUEST : QUOR_DIRECTION_RESPONSE, FromHex(line.substr(2))});
        }
    }
    return connections;
}

// What the host saw of each chunk's scans: point, flags, URL, items, digest.
std::string Shown(const std::vector<ScanCall>& calls) {
    std::ostringstream shown;
    for (const ScanCall& call : calls) {
        if (!call.record) {
            shown << "[no record]";
            continue;
        }
        const RecordSnapshot& r = *call.record;
        shown << "[" << r.scanPoint << " " << std::hex << r.flags << std::dec << " " << r.url;
        for (const ItemSnapshot& item : r.items)
            shown << " " << item.kind << ":" << std::hash<std::string>{}(item.bytes);
        for (const uint8_t byte : r.bodyDigest) shown << static_cast<int>(byte);
        shown << "]";
    }
    return shown.str();
}

struct Replayed {
    bool opened = false;
    std::vector<int32_t> results;
    std::vector<std::string> scans;
};

enum class Failing { kOperatorNew, kMalloc };

// One connection through a fresh session; arm is called just before the
// session is made, and the failure is disarmed before it is freed.
Replayed Replay(FakeHost& host, const RealConnection& connection, const std::function<void()>& arm) {
    // As an inline host reads: bodies kept, and answers without framing read
    // to the close and scanned as they arrive.
    ConfigBlock block = GenerousConfig();
    block.partialResponseScan = 1;
    block.unframedResponseScan = 1;
    host.SetConfig(block);
    heapfail::PauseInHostCalls(host.MutableTable());
    EXPECT_EQ(TestedModule().QuorInit(host.Table(), host.Registration()), QUOR_OK);
    const size_t registered = TheHandler().Sessions().Count();
    OutputRecorder output;
    const ConnectionInfo info = Ipv4Info();
    Replayed replayed;
    {
        // Armed for the module's calls only: the test's own allocations pause.
        arm();
        ModuleSession session(&info, output.Callback(), output.Context());
        const heapfail::Pause testCode;
        replayed.opened = session.ok();
        for (const Chunk& chunk : connection.chunks) {
            if (!replayed.opened) break;
            host.ClearCalls();
            int32_t result = 0;
            {
                const heapfail::Resume moduleCode;
                result = session.Send(chunk.direction, chunk.bytes);
            }
            replayed.results.push_back(result);
            replayed.scans.push_back(Shown(host.ScanCalls()));
        }
        heapfail::Disarm();
    }
    EXPECT_EQ(TheHandler().Sessions().Count(), registered) << "a session stayed registered";
    EXPECT_EQ(host.Allocations().LiveBlocks(), 0U);
    return replayed;
}

bool SpeaksUp(int32_t result) {
    return result == QUOR_FAILED || result == QUOR_STOP_INSPECTION || result == QUOR_BLOCKED || result == QUOR_HANDLED;
}

// Every chunk whose scans differ from the clean run's answers so.
void ExpectNothingSilentlyShort(const Replayed& clean, const Replayed& failing, size_t* differing) {
    if (!failing.opened) return;
    ASSERT_EQ(failing.results.size(), clean.results.size());
    for (size_t k = 0; k < clean.scans.size(); ++k) {
        EXPECT_TRUE(IsScanDataResult(failing.results[k])) << "chunk " << k << ": result " << failing.results[k];
        if (failing.scans[k] == clean.scans[k]) continue;
        ++*differing;
        EXPECT_TRUE(SpeaksUp(failing.results[k]))
            << "chunk " << k << " answered " << failing.results[k] << " with scans " << failing.scans[k]
            << " instead of " << clean.scans[k];
    }
}

class RealConnections : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(TestedModuleError().empty()) << TestedModuleError();
        connections_ = LoadConnections();
        ASSERT_GE(connections_.size(), 10U) << "the recorded connections: " << QUORTEST_REAL_CONNECTIONS;
    }

    // Fails the n-th heap allocation of the given kind, for n = 1, 2, ...
    // until a run meets no n-th one.
    void ForEachHeapFailure(Failing kind) {
        for (const RealConnection& connection : connections_) {
            SCOPED_TRACE(connection.name);
            Replayed clean;
            {
                FakeHost host;
                clean = Replay(host, connection, [] {});
            }
            ASSERT_TRUE(clean.opened);
            size_t runs = 0;
            size_t differing = 0;
            for (size_t n = 1;; ++n) {
                SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
                FakeHost host;
                const Replayed failing = Replay(host, connection, [&] {
                    if (kind == Failing::kOperatorNew) heapfail::FailNthNew(n);
                    if (kind == Failing::kMalloc) heapfail::FailNthMalloc(n);
                });
                if (!heapfail::Triggered()) break;
                ++runs;
                ExpectNothingSilentlyShort(clean, failing, &differing);
            }
            // Not every connection has a body to keep in the C heap.
            if (kind == Failing::kOperatorNew) {
                EXPECT_GT(runs, 0U) << "the connection should allocate";
            }
            total_ += runs;
        }
    }

    std::vector<RealConnection> connections_;
    size_t total_ = 0;
};

TEST_F(RealConnections, AFailingHostAllocationIsNeverSilent) {
    for (const RealConnection& connection : connections_) {
        SCOPED_TRACE(connection.name);
        Replayed clean;
        size_t differing = 0;
        ForEachAllocationFailure([&](FakeHost& host) {
            const Replayed run = Replay(host, connection, [] {});
            if (host.FailingAllocation() == 0) {
                clean = run;
                return;
            }
            ExpectNothingSilentlyShort(clean, run, &differing);
        });
    }
}

TEST_F(RealConnections, AFailingOperatorNewIsNeverSilent) {
    ForEachHeapFailure(Failing::kOperatorNew);
    EXPECT_GT(total_, 100U);
    std::printf("%zu runs with one operator new failing\n", total_);
}

TEST_F(RealConnections, AFailingMallocIsNeverSilent) {
    if (!heapfail::MallocFailures()) GTEST_SKIP() << "the C heap's wrappers are linked on Linux only";
    ForEachHeapFailure(Failing::kMalloc);
    // Content-Length bodies are collected in host memory: the C heap keeps
    // only chunked bodies and bodies read to the close.
    EXPECT_GT(total_, 0U);
    std::printf("%zu runs with one malloc or realloc failing\n", total_);
}

}  // namespace
}  // namespace quortest
