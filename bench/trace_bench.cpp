// SPDX-License-Identifier: MIT
// What the trace points cost on the QuorScanData path. Two builds of the
// shared object are loaded side by side: libquorhttp.so, whose points are
// compiled in (registered at load, no controller: every point disabled), and
// libquorhttp_notrace.so, built from the same sources with QUORHTTP_TRACE=0.
// Both are fed the head-heavy corpus of scan_bench, where trace points are
// densest per byte. The enabled settings show what a controller costs.
//
//   bench_trace_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
//
// The host is the passing table of PassHost.h.
//
// Timings on a busy machine vary by several percent from run to run; the
// instruction count does not. With QUOR_TRACE_BENCH_ITERATIONS set, every
// benchmark runs exactly that many iterations, for callgrind:
//
//   QUOR_TRACE_BENCH_ITERATIONS=2 valgrind --tool=callgrind --toggle-collect='*ScanCorpus*'
//       bench_trace_bench --benchmark_filter=TraceDisabled
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <quorhttp/quorhttp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PassHost.h"
#include "StreamCorpus.h"
#include "platform/LibraryEntry.h"
#include "trace/Trace.h"

namespace {

// ---- The host ---------------------------------------------------------------------

void* HostAlloc(size_t bytes) { return std::malloc(bytes); }
void HostFree(void* block) { std::free(block); }
uint64_t HostOpenContext(uint32_t, void*, const ConnectionInfo*) { return 1; }
int32_t HostScan(uint64_t, ScanRequest*) { return VERDICT_PASS; }

const HostCallbackTable kHost = quorbench::PassHostTable(&HostAlloc, &HostFree, &HostOpenContext, &HostScan);

// ---- The two builds -----------------------------------------------------------------

using TraceControlFn = int32_t (*)(uint32_t level, uint32_t flags, platform::TraceSink sink, void* sinkContext);

struct Module {
    QuorInitFn init = nullptr;
    QuorCreateCtxFn createCtx = nullptr;
    QuorScanDataFn scanData = nullptr;
    QuorFreeContextFn freeContext = nullptr;
    TraceControlFn traceControl = nullptr;
    std::string error;
};

template <typename Fn>
Fn Find(void* handle, const char* name) {
    return reinterpret_cast<Fn>(dlsym(handle, name));
}

Module Load(const char* path) {
    Module m;
    // Kept loaded for the process: both builds run in turn.
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        m.error = std::string("dlopen failed: ") + dlerror();
        return m;
    }
    m.init = Find<QuorInitFn>(handle, "QuorInit");
    m.createCtx = Find<QuorCreateCtxFn>(handle, "QuorCreateCtx");
    m.scanData = Find<QuorScanDataFn>(handle, "QuorScanData");
    m.freeContext = Find<QuorFreeContextFn>(handle, "QuorFreeContext");
    m.traceControl = Find<TraceControlFn>(handle, "QuorLinuxTraceControl");
    if (m.init == nullptr || m.createCtx == nullptr || m.scanData == nullptr || m.freeContext == nullptr ||
        m.traceControl == nullptr) {
        m.error = std::string(path) + ": an export is missing";
    } else if (m.init(&kHost, quorbench::BenchRegistration()) != QUOR_OK) {
        m.error = std::string(path) + ": QuorInit failed";
    }
    return m;
}

const Module& Traced() {
    static const Module module = Load(QUOR_BENCH_TRACED_MODULE);
    return module;
}

const Module& Untraced() {
    static const Module module = Load(QUOR_BENCH_UNTRACED_MODULE);
    return module;
}

// An enabled controller's sink that only counts, so that the figure is the
// module's share of tracing.
std::atomic<uint64_t> g_messages{0};
void CountingSink(void*, const platform::Guid*, uint16_t, const platform::TypedTraceArgument*, size_t) {
    g_messages.fetch_add(1, std::memory_order_relaxed);
}

// ---- The QuorScanData path --------------------------------------------------------

const quorbench::StreamCorpus& Corpus() {
    static const quorbench::StreamCorpus corpus = quorbench::GenerateStreamCorpus(quorbench::HeadHeavyProfile());
    return corpus;
}

void ScanCorpus(benchmark::State& state, const Module& module, uint32_t level, uint32_t flags) {
    if (!module.error.empty()) {
        state.SkipWithError(module.error.c_str());
        return;
    }
    if (level != 0) module.traceControl(level, flags, &CountingSink, nullptr);
    const uint64_t messagesBefore = g_messages.load();
    const quorbench::StreamCorpus& corpus = Corpus();
    ConnectionInfo info{};
    info.localPort = 50123;
    info.remotePort = 80;
    info.addressFamily = QUOR_AF_INET;
    uint64_t unexpected = 0;
    for (auto _ : state) {
        for (const quorbench::StreamConnection& c : corpus.connections) {
            void* ctx = module.createCtx(&info, nullptr, nullptr);
            for (const quorbench::StreamChunk& chunk : c.chunks) {
                const int32_t result =
                    module.scanData(ctx, reinterpret_cast<const uint8_t*>(c.bytes.data()) + chunk.offset, chunk.length,
                                    static_cast<int32_t>(quorbench::HostDirection(chunk.direction)));
                if (result != QUOR_PASS && result != QUOR_PENDING && result != QUOR_FAILED) ++unexpected;
            }
            module.freeContext(ctx);
        }
    }
    const uint64_t messages = g_messages.load() - messagesBefore;
    if (level != 0) module.traceControl(0, 0, nullptr, nullptr);
    if (unexpected != 0) {
        state.SkipWithError("the corpus did not pass through the module as expected");
        return;
    }
    state.SetBytesProcessed(static_cast<int64_t>(corpus.totalBytes * state.iterations()));
    state.counters["chunks"] =
        benchmark::Counter(static_cast<double>(corpus.totalChunks * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["messages_per_chunk"] =
        static_cast<double>(messages) / static_cast<double>(corpus.totalChunks * state.iterations());
}

void BM_ScanData_TraceCompiledOut(benchmark::State& state) { ScanCorpus(state, Untraced(), 0, 0); }
void BM_ScanData_TraceDisabled(benchmark::State& state) { ScanCorpus(state, Traced(), 0, 0); }
void BM_ScanData_TraceLevel4Http(benchmark::State& state) { ScanCorpus(state, Traced(), 4, TRACE_FLAG_HTTP); }
void BM_ScanData_TraceLevel5All(benchmark::State& state) { ScanCorpus(state, Traced(), 5, 0x38); }

// Loading, starting and the corpus happen before any benchmark, so that a
// callgrind count of ScanCorpus holds the iterations only.
const bool g_registered = [] {
    Corpus();
    Traced();
    Untraced();
    const char* fixed = std::getenv("QUOR_TRACE_BENCH_ITERATIONS");
    const struct {
        const char* name;
        void (*run)(benchmark::State&);
    } benchmarks[] = {{"BM_ScanData_TraceCompiledOut", &BM_ScanData_TraceCompiledOut},
                      {"BM_ScanData_TraceDisabled", &BM_ScanData_TraceDisabled},
                      {"BM_ScanData_TraceLevel4Http", &BM_ScanData_TraceLevel4Http},
                      {"BM_ScanData_TraceLevel5All", &BM_ScanData_TraceLevel5All}};
    for (const auto& b : benchmarks) {
        benchmark::internal::Benchmark* registered = benchmark::RegisterBenchmark(b.name, b.run);
        registered->Unit(benchmark::kMillisecond);
        // On a shared machine the fastest repetition is the least disturbed one.
        registered->ComputeStatistics(
            "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
        if (fixed != nullptr) registered->Iterations(std::atoll(fixed));
    }
    return true;
}();

// ---- One point ------------------------------------------------------------------------

// A single disabled point of this program's own copy of the module, with
// tracing registered: the three tests and nothing else.
void BM_DisabledTracePoint(benchmark::State& state) {
    OnLibraryAttach();
    uint32_t value = 0;
    for (auto _ : state) {
        QTRACE(ENTRY_OTHER_EVENT, TraceU32(++value));
        benchmark::ClobberMemory();
    }
    OnLibraryDetach();
    benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_DisabledTracePoint);

}  // namespace
