// SPDX-License-Identifier: MIT
// SHA-1 of body bytes: the path Sha1Update takes on this processor, and the
// portable rounds on their own.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "stream/Sha1Digest.h"

namespace {

// Both benchmarks hash the same 1 MiB of pseudo-random bytes, built on the first call and kept for
// later ones. Each fetches it before its timed loop, so filling it is not measured, and the fixed
// seed repeats the input from run to run.
const std::vector<uint8_t>& Body() {
    static const std::vector<uint8_t> body = [] {
        std::vector<uint8_t> bytes(1 << 20);
        std::mt19937 random(42);
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
        return bytes;
    }();
    return body;
}

// As the body phase feeds it: pieces of one TCP segment.
void BM_Sha1Update(benchmark::State& state) {
    const std::vector<uint8_t>& body = Body();
    for (auto _ : state) {
        Sha1Digest context;
        Sha1Reset(&context);
        for (size_t at = 0; at < body.size(); at += 1448) {
            // 1448 is 22 SHA-1 blocks of 64 bytes plus 40, so pieces cut across blocks and the
            // context has to carry the partial one; the last of the 725 calls gets 224 bytes.
            Sha1Update(&context, body.data() + at, std::min<size_t>(1448, body.size() - at));
        }
        uint8_t digest[Sha1Digest::kDigestSize];
        Sha1Finish(&context, digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(body.size() * state.iterations()));
    state.SetLabel(Sha1HasShaInstructions() ? "SHA instructions" : "portable");
}

void BM_Sha1BlocksPortable(benchmark::State& state) {
    const std::vector<uint8_t>& body = Body();
    for (auto _ : state) {
        uint32_t hash[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
        // 1 MiB is exactly 16384 blocks, so the division drops no tail. Padding and length are
        // left out, so the result is not the body's SHA-1 digest.
        Sha1BlocksPortable(hash, body.data(), body.size() / 64);
        benchmark::DoNotOptimize(hash);
    }
    state.SetBytesProcessed(static_cast<int64_t>(body.size() * state.iterations()));
}

BENCHMARK(BM_Sha1Update);
BENCHMARK(BM_Sha1BlocksPortable);

}  // namespace
