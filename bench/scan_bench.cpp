// SPDX-License-Identifier: MIT
// The whole export path, QuorCreateCtx / QuorScanData / QuorFreeContext, over
// the generated corpus with a host that passes everything, with malloc or a
// size-class pool behind its AllocMemory; and the memory one idle session and
// one open transaction hold, measured with a counting malloc.
//
// Each corpus pass is followed by an untimed replay of the host-memory calls
// the module made in it (the floor: the blocks, their zero fills and copies,
// with no parsing); floor_share is the floor's time over the module's, and
// own_ms the module's time less the floor's per pass, the module's own work.
#include <benchmark/benchmark.h>
#include <quorhttp/quorhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "HostMemoryTrace.h"
#include "PassHost.h"
#include "StreamCorpus.h"

// ---- Counting malloc ----------------------------------------------------------
// glibc lets a program replace malloc; these forward to its own allocator and
// keep the live byte count (operator new ends here too). Sanitizer builds keep
// their allocators, and the counters then read 0.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QUOR_BENCH_COUNTS_MALLOC 1
#include <malloc.h>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<int64_t> g_liveHeapBytes{0};
std::atomic<int64_t> g_heapAllocations{0};

void* Counted(void* block) {
    if (block != nullptr) {
        g_liveHeapBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
        g_heapAllocations.fetch_add(1, std::memory_order_relaxed);
    }
    return block;
}

void Uncount(void* block) {
    if (block != nullptr)
        g_liveHeapBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(size_t bytes) { return Counted(__libc_malloc(bytes)); }
void* calloc(size_t count, size_t bytes) { return Counted(__libc_calloc(count, bytes)); }
void* realloc(void* block, size_t bytes) {
    const auto old = static_cast<int64_t>(block != nullptr ? malloc_usable_size(block) : 0);
    void* moved = __libc_realloc(block, bytes);
    if (moved == nullptr) {
        // glibc frees the block for size 0; otherwise it stays as it was.
        if (bytes == 0) g_liveHeapBytes.fetch_sub(old, std::memory_order_relaxed);
        return nullptr;
    }
    if (block == nullptr) g_heapAllocations.fetch_add(1, std::memory_order_relaxed);
    g_liveHeapBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(moved)) - old, std::memory_order_relaxed);
    return moved;
}
void free(void* block) {
    Uncount(block);
    __libc_free(block);
}
void* memalign(size_t alignment, size_t bytes) { return Counted(__libc_memalign(alignment, bytes)); }
void* aligned_alloc(size_t alignment, size_t bytes) { return Counted(__libc_memalign(alignment, bytes)); }
int posix_memalign(void** out, size_t alignment, size_t bytes) {
    void* block = Counted(__libc_memalign(alignment, bytes));
    if (block == nullptr) return 12;  // ENOMEM
    *out = block;
    return 0;
}
}
#endif

namespace {

int64_t LiveHeapBytes() {
#ifdef QUOR_BENCH_COUNTS_MALLOC
    return g_liveHeapBytes.load();
#else
    return 0;
#endif
}

int64_t HeapAllocations() {
#ifdef QUOR_BENCH_COUNTS_MALLOC
    return g_heapAllocations.load();
#else
    return 0;
#endif
}

// ---- The host ---------------------------------------------------------------------

std::atomic<int64_t> g_liveHostBytes{0};
int64_t g_peakHostBytes = 0;
// Every byte AllocMemory ever lent.
int64_t g_hostBytesLent = 0;
uint64_t g_scans = 0;
uint64_t g_contexts = 0;

// Host blocks carry their size in front, for the host side of the memory
// figures, and bypass the heap count: they are the host's memory.
constexpr size_t kHostHeader = 16;

#ifdef QUOR_BENCH_COUNTS_MALLOC
void* HostHeapAllocate(size_t bytes) { return __libc_malloc(bytes); }
void HostHeapFree(void* block) { __libc_free(block); }
#else
void* HostHeapAllocate(size_t bytes) { return std::malloc(bytes); }
void HostHeapFree(void* block) { std::free(block); }
#endif

// While a pool-host benchmark runs, AllocMemory and FreeMemory use its pool.
quorbench::PoolHost* g_pool = nullptr;

using quorbench::HostMemoryTrace;
using quorbench::ReplayHostMemory;

HostMemoryTrace* g_recording = nullptr;

void CountHostBytes(int64_t bytes) {
    g_liveHostBytes += bytes;
    g_peakHostBytes = std::max(g_peakHostBytes, g_liveHostBytes.load());
}

void* HostAlloc(size_t bytes) {
    void* block = nullptr;
    if (g_pool != nullptr) {
        block = g_pool->Allocate(bytes);
    } else if (auto* start = static_cast<unsigned char*>(HostHeapAllocate(bytes + kHostHeader))) {
        std::memcpy(start, &bytes, sizeof(bytes));
        block = start + kHostHeader;
    }
    if (block == nullptr) return nullptr;
    CountHostBytes(static_cast<int64_t>(bytes));
    g_hostBytesLent += static_cast<int64_t>(bytes);
    if (g_recording != nullptr) {
        g_recording->events.push_back({true, static_cast<uint32_t>(bytes)});
        g_recording->live[block] = g_recording->blocks++;
        g_recording->largest = std::max(g_recording->largest, bytes);
    }
    return block;
}

void HostFree(void* block) {
    if (block == nullptr) return;
    if (g_recording != nullptr) {
        const auto it = g_recording->live.find(block);
        if (it != g_recording->live.end()) {
            g_recording->events.push_back({false, it->second});
            g_recording->live.erase(it);
        }
    }
    if (g_pool != nullptr) {
        CountHostBytes(-static_cast<int64_t>(quorbench::PoolHost::SizeOf(block)));
        g_pool->Free(block);
        return;
    }
    auto* start = static_cast<unsigned char*>(block) - kHostHeader;
    size_t bytes = 0;
    std::memcpy(&bytes, start, sizeof(bytes));
    CountHostBytes(-static_cast<int64_t>(bytes));
    HostHeapFree(start);
}

uint64_t HostOpenContext(uint32_t, void*, const ConnectionInfo*) { return ++g_contexts; }
int32_t HostScan(uint64_t, ScanRequest*) {
    ++g_scans;
    return VERDICT_PASS;
}

const HostCallbackTable kHost = quorbench::PassHostTable(&HostAlloc, &HostFree, &HostOpenContext, &HostScan);

bool StartModule() {
    static const bool started = QuorInit(&kHost, quorbench::BenchRegistration()) == QUOR_OK;
    return started;
}

ConnectionInfo Connection() {
    ConnectionInfo info{};
    info.localPort = 50123;
    info.remotePort = 443;
    info.localAddressText = "192.0.2.1";
    info.remoteAddressText = "198.51.100.7";
    info.addressFamily = QUOR_AF_INET;
    return info;
}

const quorbench::StreamCorpus& Corpus(bool bodyHeavy) {
    static const quorbench::StreamCorpus heads = quorbench::GenerateStreamCorpus(quorbench::HeadHeavyProfile());
    static const quorbench::StreamCorpus bodies = quorbench::GenerateStreamCorpus(quorbench::BodyHeavyProfile());
    return bodyHeavy ? bodies : heads;
}

int32_t Feed(void* ctx, const quorbench::StreamConnection& c, const quorbench::StreamChunk& chunk) {
    return QuorScanData(ctx, reinterpret_cast<const uint8_t*>(c.bytes.data()) + chunk.offset, chunk.length,
                        static_cast<int32_t>(quorbench::HostDirection(chunk.direction)));
}

// ---- Throughput ---------------------------------------------------------------------

// One pass over the corpus through the exports; false when a chunk got an
// answer a passing host never sees.
bool PassOver(const quorbench::StreamCorpus& corpus, const ConnectionInfo& info) {
    uint64_t unexpected = 0;
    for (const quorbench::StreamConnection& c : corpus.connections) {
        void* ctx = QuorCreateCtx(&info, nullptr, nullptr);
        for (const quorbench::StreamChunk& chunk : c.chunks) {
            const int32_t result = Feed(ctx, c, chunk);
            // Passing, waiting for more, or a 304 without body (20).
            if (result != QUOR_PASS && result != QUOR_PENDING && result != QUOR_FAILED) ++unexpected;
        }
        QuorFreeContext(ctx);
    }
    return unexpected == 0;
}

const HostMemoryTrace& RecordedHostMemory(bool bodyHeavy) {
    static HostMemoryTrace traces[2];
    static bool recorded[2] = {};
    HostMemoryTrace& trace = traces[bodyHeavy ? 1 : 0];
    if (!recorded[bodyHeavy ? 1 : 0]) {
        recorded[bodyHeavy ? 1 : 0] = true;
        g_recording = &trace;
        PassOver(Corpus(bodyHeavy), Connection());
        g_recording = nullptr;
    }
    return trace;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void ScanCorpus(benchmark::State& state, bool bodyHeavy, bool pooled) {
    if (!StartModule()) {
        state.SkipWithError("QuorInit failed");
        return;
    }
    const quorbench::StreamCorpus& corpus = Corpus(bodyHeavy);
    const HostMemoryTrace& trace = RecordedHostMemory(bodyHeavy);
    if (trace.events.empty() || !trace.live.empty()) {
        state.SkipWithError("no complete trace of the host's memory was recorded");
        return;
    }
    std::vector<void*> blocks(trace.blocks);
    const std::string source(trace.largest, 'x');
    quorbench::PoolHost pool;
    g_pool = pooled ? &pool : nullptr;
    const ConnectionInfo info = Connection();
    const uint64_t scansBefore = g_scans;
    bool expected = true;
    double moduleSeconds = 0;
    double floorSeconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        expected = PassOver(corpus, info) && expected;
        moduleSeconds += Seconds(start);
        state.PauseTiming();
        const auto floorStart = std::chrono::steady_clock::now();
        ReplayHostMemory(trace, blocks, source, kHost.AllocMemory, kHost.FreeMemory);
        floorSeconds += Seconds(floorStart);
        state.ResumeTiming();
    }
    g_pool = nullptr;
    if (!expected || g_scans == scansBefore) {
        state.SkipWithError("the corpus did not pass through the module as expected");
        return;
    }
    const auto passes = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(corpus.totalBytes * state.iterations()));
    state.counters["transactions"] = benchmark::Counter(
        static_cast<double>(corpus.totalTransactions * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["scans"] =
        benchmark::Counter(static_cast<double>(g_scans - scansBefore), benchmark::Counter::kIsRate);
    state.counters["corpus_bytes"] = static_cast<double>(corpus.totalBytes);
    state.counters["floor_share"] = floorSeconds / moduleSeconds;
    state.counters["own_ms"] = (moduleSeconds - floorSeconds) * 1e3 / passes;
}

void BM_ScanData_HeadHeavy(benchmark::State& state) { ScanCorpus(state, false, false); }
void BM_ScanData_BodyHeavy(benchmark::State& state) { ScanCorpus(state, true, false); }
void BM_ScanData_HeadHeavy_PoolHost(benchmark::State& state) { ScanCorpus(state, false, true); }
void BM_ScanData_BodyHeavy_PoolHost(benchmark::State& state) { ScanCorpus(state, true, true); }

// ---- Memory -------------------------------------------------------------------------

// A session opened and left idle: heap and host bytes it holds. The time is
// that of opening and freeing one.
void BM_IdleSessionMemory(benchmark::State& state) {
    if (!StartModule()) {
        state.SkipWithError("QuorInit failed");
        return;
    }
    const ConnectionInfo info = Connection();
    int64_t heapBytes = 0;
    int64_t hostBytes = 0;
    int64_t allocations = 0;
    for (auto _ : state) {
        const int64_t heapBefore = LiveHeapBytes();
        const int64_t hostBefore = g_liveHostBytes.load();
        const int64_t allocationsBefore = HeapAllocations();
        void* ctx = QuorCreateCtx(&info, nullptr, nullptr);
        heapBytes = LiveHeapBytes() - heapBefore;
        hostBytes = g_liveHostBytes.load() - hostBefore;
        allocations = HeapAllocations() - allocationsBefore;
        QuorFreeContext(ctx);
    }
    state.counters["heap_bytes"] = static_cast<double>(heapBytes);
    state.counters["host_bytes"] = static_cast<double>(hostBytes);
    state.counters["heap_allocations"] = static_cast<double>(allocations);
}

// One request of the head-heavy corpus, scanned and waiting for its response:
// what that open transaction adds to the idle session, on the heap and in
// host memory (the scan record and its items stay with the session).
void BM_OpenTransactionMemory(benchmark::State& state) {
    if (!StartModule()) {
        state.SkipWithError("QuorInit failed");
        return;
    }
    const quorbench::StreamConnection& c = Corpus(false).connections.front();
    const ConnectionInfo info = Connection();
    int64_t heapBytes = 0;
    int64_t hostBytes = 0;
    int64_t requestBytes = 0;
    for (auto _ : state) {
        void* ctx = QuorCreateCtx(&info, nullptr, nullptr);
        const int64_t heapBefore = LiveHeapBytes();
        const int64_t hostBefore = g_liveHostBytes.load();
        requestBytes = 0;
        for (const quorbench::StreamChunk& chunk : c.chunks) {
            if (chunk.direction != 0) break;
            Feed(ctx, c, chunk);
            requestBytes += chunk.length;
            if (chunk.endsMessage) break;
        }
        heapBytes = LiveHeapBytes() - heapBefore;
        hostBytes = g_liveHostBytes.load() - hostBefore;
        QuorFreeContext(ctx);
    }
    state.counters["heap_bytes"] = static_cast<double>(heapBytes);
    state.counters["host_bytes"] = static_cast<double>(hostBytes);
    state.counters["request_bytes"] = static_cast<double>(requestBytes);
}

// A keep-alive session after it downloaded a 10 MiB body and went idle: what
// it still holds. The body's copy goes back to the host after its scan; the
// record and the head's items stay until the next record.
void BM_IdleAfterDownloadMemory(benchmark::State& state) {
    if (!StartModule()) {
        state.SkipWithError("QuorInit failed");
        return;
    }
    constexpr size_t kBody = size_t{10} << 20;
    const std::string request = "GET /big HTTP/1.1\r\nHost: bench.test\r\n\r\n";
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" + std::string(kBody, 'b');
    const ConnectionInfo info = Connection();
    int64_t heapBytes = 0;
    int64_t hostBytes = 0;
    for (auto _ : state) {
        const int64_t heapBefore = LiveHeapBytes();
        const int64_t hostBefore = g_liveHostBytes.load();
        void* ctx = QuorCreateCtx(&info, nullptr, nullptr);
        QuorScanData(ctx, reinterpret_cast<const uint8_t*>(request.data()), static_cast<uint32_t>(request.size()),
                     QUOR_DIRECTION_REQUEST);
        // In segments of 64 KiB, as a socket would hand them over.
        for (size_t at = 0; at < response.size(); at += 65536) {
            const size_t length = std::min<size_t>(65536, response.size() - at);
            QuorScanData(ctx, reinterpret_cast<const uint8_t*>(response.data()) + at, static_cast<uint32_t>(length),
                         QUOR_DIRECTION_RESPONSE);
        }
        heapBytes = LiveHeapBytes() - heapBefore;
        hostBytes = g_liveHostBytes.load() - hostBefore;
        QuorFreeContext(ctx);
    }
    state.counters["heap_bytes"] = static_cast<double>(heapBytes);
    state.counters["host_bytes"] = static_cast<double>(hostBytes);
}

// Opening and freeing one session while range(0) others stay live: the
// registry's add and remove must not grow with the number of sessions.
void BM_OpenAndFreeAmongLiveSessions(benchmark::State& state) {
    if (!StartModule()) {
        state.SkipWithError("QuorInit failed");
        return;
    }
    const ConnectionInfo info = Connection();
    std::vector<void*> live(static_cast<size_t>(state.range(0)));
    for (void*& ctx : live) ctx = QuorCreateCtx(&info, nullptr, nullptr);
    for (auto _ : state) {
        void* ctx = QuorCreateCtx(&info, nullptr, nullptr);
        benchmark::DoNotOptimize(ctx);
        QuorFreeContext(ctx);
    }
    for (void* ctx : live) QuorFreeContext(ctx);
}

// One request whose head carries a single long header line, fed whole or in
// segments of range(1) bytes: a cut line should cost little more than a whole.
void BM_LongHeaderLine(benchmark::State& state) {
    if (!StartModule()) {
        state.SkipWithError("QuorInit failed");
        return;
    }
    const auto lineBytes = static_cast<size_t>(state.range(0));
    const auto segment = static_cast<size_t>(state.range(1));
    const std::string head =
        "GET / HTTP/1.1\r\nHost: bench.test\r\nX-Long: " + std::string(lineBytes, 'v') + "\r\n\r\n";
    const ConnectionInfo info = Connection();
    const uint64_t scansBefore = g_scans;
    for (auto _ : state) {
        void* ctx = QuorCreateCtx(&info, nullptr, nullptr);
        for (size_t at = 0; at < head.size(); at += segment) {
            const size_t length = std::min(segment, head.size() - at);
            QuorScanData(ctx, reinterpret_cast<const uint8_t*>(head.data()) + at, static_cast<uint32_t>(length),
                         QUOR_DIRECTION_REQUEST);
        }
        QuorFreeContext(ctx);
    }
    if (g_scans - scansBefore != static_cast<uint64_t>(state.iterations()))
        state.SkipWithError("the head was not scanned once a pass");
    state.SetBytesProcessed(static_cast<int64_t>(head.size() * state.iterations()));
}

// One response body of range(0) bytes in 64 KiB segments: the cost per byte
// should not step up with the body's size. peak_per_body_byte is the most
// memory, host's and heap's, live at once while the body passes, over its size;
// host_allocated_per_body_byte what the host lent in all over the body's size.
void BM_BodyBySize(benchmark::State& state) {
    if (!StartModule()) {
        state.SkipWithError("QuorInit failed");
        return;
    }
    const auto bodyBytes = static_cast<size_t>(state.range(0));
    const std::string request = "GET /big HTTP/1.1\r\nHost: bench.test\r\n\r\n";
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodyBytes) + "\r\n\r\n";
    const std::string segment(65536, 'b');
    const ConnectionInfo info = Connection();
    int64_t peak = 0;
    int64_t lent = 0;
    for (auto _ : state) {
        const int64_t hostBefore = g_liveHostBytes.load();
        const int64_t heapBefore = LiveHeapBytes();
        int64_t heapPeak = 0;
        g_peakHostBytes = hostBefore;
        const int64_t lentBefore = g_hostBytesLent;
        void* ctx = QuorCreateCtx(&info, nullptr, nullptr);
        QuorScanData(ctx, reinterpret_cast<const uint8_t*>(request.data()), static_cast<uint32_t>(request.size()),
                     QUOR_DIRECTION_REQUEST);
        QuorScanData(ctx, reinterpret_cast<const uint8_t*>(head.data()), static_cast<uint32_t>(head.size()),
                     QUOR_DIRECTION_RESPONSE);
        for (size_t sent = 0; sent < bodyBytes; sent += segment.size()) {
            const size_t length = std::min(segment.size(), bodyBytes - sent);
            QuorScanData(ctx, reinterpret_cast<const uint8_t*>(segment.data()), static_cast<uint32_t>(length),
                         QUOR_DIRECTION_RESPONSE);
            heapPeak = std::max(heapPeak, LiveHeapBytes() - heapBefore);
        }
        QuorFreeContext(ctx);
        peak = g_peakHostBytes - hostBefore + heapPeak;
        lent = g_hostBytesLent - lentBefore;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bodyBytes * state.iterations()));
    state.counters["peak_per_body_byte"] = static_cast<double>(peak) / static_cast<double>(bodyBytes);
    state.counters["host_allocated_per_body_byte"] = static_cast<double>(lent) / static_cast<double>(bodyBytes);
}

BENCHMARK(BM_ScanData_HeadHeavy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanData_BodyHeavy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanData_HeadHeavy_PoolHost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanData_BodyHeavy_PoolHost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleSessionMemory);
BENCHMARK(BM_OpenTransactionMemory);
BENCHMARK(BM_IdleAfterDownloadMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAndFreeAmongLiveSessions)->Arg(1)->Arg(100000);
BENCHMARK(BM_LongHeaderLine)->Args({1000 << 10, 1000 << 10})->Args({1000 << 10, 1448})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BodyBySize)->Arg(64 << 10)->Arg(256 << 10)->Arg(100 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
