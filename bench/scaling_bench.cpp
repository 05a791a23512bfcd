// How the export path scales with threads: 1, 2, 4, ... up to the machine's
// cores, each benchmark thread driving sessions of its own over the head-heavy
// corpus through QuorCreateCtx / QuorScanData / QuorFreeContext, as a host
// with one worker per core does. The host passes everything and allocates with
// malloc and free, so that neither its allocator nor its counting is what
// stops the module from scaling.
//
// Counters: MBps, the corpus bytes of all threads per second of wall time;
// MBps_per_thread; scaling, MBps over that of the one-thread run. A control
// benchmark does share-nothing work over the same corpus, to show how far the
// machine itself scales.
#include <benchmark/benchmark.h>
#include <quorhttp/quorhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "PassHost.h"
#include "StreamCorpus.h"

namespace {

// ---- The host ---------------------------------------------------------------------

std::atomic<uint64_t> g_contexts{0};
// Per thread, so that counting does not make the threads share a cache line.
thread_local uint64_t t_scans = 0;

void* HostAlloc(size_t bytes) { return std::malloc(bytes); }
void HostFree(void* block) { std::free(block); }

uint64_t HostOpenContext(uint32_t, void*, const ConnectionInfo*) {
    return g_contexts.fetch_add(1, std::memory_order_relaxed) + 1;
}
int32_t HostScan(uint64_t, ScanRequest*) {
    ++t_scans;
    return VERDICT_PASS;
}

const HostCallbackTable kHost = quorbench::PassHostTable(&HostAlloc, &HostFree, &HostOpenContext, &HostScan);

bool StartModule() {
    static const bool started = QuorInit(&kHost, quorbench::BenchRegistration()) == QUOR_OK;
    return started;
}

const quorbench::StreamCorpus& Corpus() {
    static const quorbench::StreamCorpus corpus = quorbench::GenerateStreamCorpus(quorbench::HeadHeavyProfile());
    return corpus;
}

// Each thread has its own local port range, as the connections of one
// worker would.
ConnectionInfo Connection(int thread) {
    ConnectionInfo info{};
    info.localPort = 20000 + 1000 * static_cast<uint32_t>(thread);
    info.remotePort = 80;
    info.localAddressText = "192.0.2.1";
    info.remoteAddressText = "198.51.100.7";
    info.addressFamily = QUOR_AF_INET;
    return info;
}

// ---- The benchmark ------------------------------------------------------------------

// Runs pass once per iteration and returns the seconds from the first
// iteration's start to the last one's end, so that the framework's start and
// stop barriers do not count.
template <typename Pass>
double TimeIterations(benchmark::State& state, Pass pass) {
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point end;
    bool first = true;
    for (auto _ : state) {
        if (first) {
            start = std::chrono::steady_clock::now();
            first = false;
        }
        pass();
        end = std::chrono::steady_clock::now();
    }
    return std::chrono::duration<double>(end - start).count();
}

// Counters are summed over the threads: the threads run side by side, so the
// sum of their rates is the aggregate rate. oneThread keeps the one-thread
// figure for the scaling of the runs with more.
void ReportRate(benchmark::State& state, double seconds, std::atomic<double>& oneThread) {
    const double bytes = static_cast<double>(Corpus().totalBytes) * static_cast<double>(state.iterations());
    const double mbps = seconds > 0 ? bytes / 1e6 / seconds : 0;
    if (state.threads() == 1) oneThread = mbps;
    const double one = oneThread.load();
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["MBps"] = mbps;
    state.counters["MBps_per_thread"] = benchmark::Counter(mbps, benchmark::Counter::kAvgThreads);
    state.counters["scaling"] = one > 0 ? mbps / one : 0;
}

std::atomic<double> g_oneThreadMBps{0};

void BM_ScanDataThreads_HeadHeavy(benchmark::State& state) {
    if (!StartModule()) {
        state.SkipWithError("QuorInit failed");
        return;
    }
    const quorbench::StreamCorpus& corpus = Corpus();
    const ConnectionInfo info = Connection(state.thread_index());
    const uint64_t scansBefore = t_scans;
    uint64_t unexpected = 0;
    const double seconds = TimeIterations(state, [&] {
        for (const quorbench::StreamConnection& c : corpus.connections) {
            void* ctx = QuorCreateCtx(&info, nullptr, nullptr);
            for (const quorbench::StreamChunk& chunk : c.chunks) {
                const int32_t result =
                    QuorScanData(ctx, reinterpret_cast<const uint8_t*>(c.bytes.data()) + chunk.offset, chunk.length,
                                 static_cast<int32_t>(quorbench::HostDirection(chunk.direction)));
                // Passing, waiting for more, or a 304 without body (20).
                if (result != QUOR_PASS && result != QUOR_PENDING && result != QUOR_FAILED) ++unexpected;
            }
            QuorFreeContext(ctx);
        }
    });
    if (unexpected != 0 || t_scans == scansBefore) {
        state.SkipWithError("the corpus did not pass through the module as expected");
        return;
    }
    ReportRate(state, seconds, g_oneThreadMBps);
}

// The machine's own scaling, for comparison: each thread hashes the same
// corpus byte by byte and copies it to a buffer of its own, which shares
// nothing, takes no lock and allocates nothing. Where this does not scale
// either, the machine (its shared caches, memory and neighbours) is the limit.
std::atomic<double> g_oneThreadControlMBps{0};

void BM_ControlThreads_HeadHeavy(benchmark::State& state) {
    const quorbench::StreamCorpus& corpus = Corpus();
    std::string copy;
    uint64_t hash = 0xCBF29CE484222325ull;
    const double seconds = TimeIterations(state, [&] {
        for (const quorbench::StreamConnection& c : corpus.connections) {
            for (const quorbench::StreamChunk& chunk : c.chunks) {
                const char* bytes = c.bytes.data() + chunk.offset;
                for (uint32_t i = 0; i < chunk.length; ++i)
                    hash = (hash ^ static_cast<uint8_t>(bytes[i])) * 0x100000001B3ull;
                copy.assign(bytes, chunk.length);
            }
        }
        benchmark::DoNotOptimize(hash);
        benchmark::DoNotOptimize(copy.data());
    });
    ReportRate(state, seconds, g_oneThreadControlMBps);
}

// 1, 2, 4, ... and the number of cores.
void ThreadCounts(benchmark::internal::Benchmark* b) {
    const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    for (int n = 1; n < cores; n *= 2) b->Threads(n);
    b->Threads(cores);
}

BENCHMARK(BM_ScanDataThreads_HeadHeavy)->Apply(ThreadCounts)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ControlThreads_HeadHeavy)->Apply(ThreadCounts)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
