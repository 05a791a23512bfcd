// SPDX-License-Identifier: MIT
#include "stream/Sha1Digest.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "trace/Trace.h"

namespace {

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t LoadBigEndian(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// The portable rounds, unrolled over a 16-word ring of the message schedule
// so that the compiler keeps the state in registers.
}  // namespace

void Sha1BlocksPortable(uint32_t state[5], const uint8_t* data, size_t blocks) {
    for (; blocks > 0; --blocks, data += 64) {
        uint32_t w[16];
        for (int t = 0; t < 16; ++t) w[t] = LoadBigEndian(data + 4 * t);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        auto schedule = [&w](int t) {
            w[t & 15] = Rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
            return w[t & 15];
        };
        auto step = [&](uint32_t f, uint32_t k, uint32_t word) {
            const uint32_t temp = Rotl(a, 5) + f + e + k + word;
            e = d;
            d = c;
            c = Rotl(b, 30);
            b = a;
            a = temp;
        };
        // Every round unrolled: the schedule's ring and the state stay in registers.
#pragma GCC unroll 16
        for (int t = 0; t < 16; ++t) step((b & c) | (~b & d), 0x5A827999u, w[t]);
#pragma GCC unroll 4
        for (int t = 16; t < 20; ++t) step((b & c) | (~b & d), 0x5A827999u, schedule(t));
#pragma GCC unroll 20
        for (int t = 20; t < 40; ++t) step(b ^ c ^ d, 0x6ED9EBA1u, schedule(t));
#pragma GCC unroll 20
        for (int t = 40; t < 60; ++t) step((b & c) | (d & (b | c)), 0x8F1BBCDCu, schedule(t));
#pragma GCC unroll 20
        for (int t = 60; t < 80; ++t) step(b ^ c ^ d, 0xCA62C1D6u, schedule(t));
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

#if defined(__x86_64__) || defined(__i386__)
// The processor's SHA instructions: four rounds an instruction.
__attribute__((target("sha,sse4.1"))) void Sha1BlocksSha(uint32_t state[5], const uint8_t* data, size_t blocks) {
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abcdSaved = abcd;
        const __m128i e0Saved = e0;
        __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), byteSwap);
        __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16)), byteSwap);
        __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32)), byteSwap);
        __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 48)), byteSwap);
        __m128i e1;

        e0 = _mm_add_epi32(e0, m0);
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);

        e1 = _mm_sha1nexte_epu32(e1, m1);
        e0 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
        m0 = _mm_sha1msg1_epu32(m0, m1);

        e0 = _mm_sha1nexte_epu32(e0, m2);
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
        m1 = _mm_sha1msg1_epu32(m1, m2);
        m0 = _mm_xor_si128(m0, m2);

        e1 = _mm_sha1nexte_epu32(e1, m3);
        e0 = abcd;
        m0 = _mm_sha1msg2_epu32(m0, m3);
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
        m2 = _mm_sha1msg1_epu32(m2, m3);
        m1 = _mm_xor_si128(m1, m3);

        // Rounds 16 to 67: the same four steps with the words rotating.
#define QUOR_SHA1_FOUR(ea, eb, ma, mb, mc, md, f) \
    ea = _mm_sha1nexte_epu32(ea, ma);             \
    eb = abcd;                                    \
    mb = _mm_sha1msg2_epu32(mb, ma);              \
    abcd = _mm_sha1rnds4_epu32(abcd, ea, f);      \
    md = _mm_sha1msg1_epu32(md, ma);              \
    mc = _mm_xor_si128(mc, ma)
        QUOR_SHA1_FOUR(e0, e1, m0, m1, m2, m3, 0);
        QUOR_SHA1_FOUR(e1, e0, m1, m2, m3, m0, 1);
        QUOR_SHA1_FOUR(e0, e1, m2, m3, m0, m1, 1);
        QUOR_SHA1_FOUR(e1, e0, m3, m0, m1, m2, 1);
        QUOR_SHA1_FOUR(e0, e1, m0, m1, m2, m3, 1);
        QUOR_SHA1_FOUR(e1, e0, m1, m2, m3, m0, 1);
        QUOR_SHA1_FOUR(e0, e1, m2, m3, m0, m1, 2);
        QUOR_SHA1_FOUR(e1, e0, m3, m0, m1, m2, 2);
        QUOR_SHA1_FOUR(e0, e1, m0, m1, m2, m3, 2);
        QUOR_SHA1_FOUR(e1, e0, m1, m2, m3, m0, 2);
        QUOR_SHA1_FOUR(e0, e1, m2, m3, m0, m1, 2);
        QUOR_SHA1_FOUR(e1, e0, m3, m0, m1, m2, 3);
        QUOR_SHA1_FOUR(e0, e1, m0, m1, m2, m3, 3);
#undef QUOR_SHA1_FOUR

        e1 = _mm_sha1nexte_epu32(e1, m1);
        e0 = abcd;
        m2 = _mm_sha1msg2_epu32(m2, m1);
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);
        m3 = _mm_xor_si128(m3, m1);

        e0 = _mm_sha1nexte_epu32(e0, m2);
        e1 = abcd;
        m3 = _mm_sha1msg2_epu32(m3, m2);
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 3);

        e1 = _mm_sha1nexte_epu32(e1, m3);
        e0 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);

        e0 = _mm_sha1nexte_epu32(e0, e0Saved);
        abcd = _mm_add_epi32(abcd, abcdSaved);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

bool Sha1HasShaInstructions() {
    // Leaf 7 EBX bit 29: SHA; leaf 1 ECX bit 19: SSE4.1 (bit 9, SSSE3, comes with it).
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0 || (b & (1u << 29)) == 0) return false;
    return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & (1u << 19)) != 0 && (c & (1u << 9)) != 0;
}

namespace {

using BlockFunction = void (*)(uint32_t*, const uint8_t*, size_t);

// Chosen once per process, by what the processor offers.
void ProcessBlocks(uint32_t state[5], const uint8_t* data, size_t blocks) {
    static const BlockFunction chosen = Sha1HasShaInstructions() ? &Sha1BlocksSha : &Sha1BlocksPortable;
    chosen(state, data, blocks);
}
#else
bool Sha1HasShaInstructions() { return false; }
void Sha1BlocksSha(uint32_t state[5], const uint8_t* data, size_t blocks) { Sha1BlocksPortable(state, data, blocks); }

namespace {

void ProcessBlocks(uint32_t state[5], const uint8_t* data, size_t blocks) { Sha1BlocksPortable(state, data, blocks); }
#endif

void ProcessBlock(Sha1Digest* c) {
    ProcessBlocks(c->intermediateHash, c->messageBlock, 1);
    c->blockIndex = 0;
}

void PadMessage(Sha1Digest* c) {
    c->messageBlock[c->blockIndex++] = 0x80;
    if (c->blockIndex > 56) {
        while (c->blockIndex < 64) c->messageBlock[c->blockIndex++] = 0;
        ProcessBlock(c);
    }
    while (c->blockIndex < 56) c->messageBlock[c->blockIndex++] = 0;
    for (int i = 0; i < 4; ++i) {
        c->messageBlock[56 + i] = static_cast<uint8_t>(c->lengthHigh >> (24 - 8 * i));
        c->messageBlock[60 + i] = static_cast<uint8_t>(c->lengthLow >> (24 - 8 * i));
    }
    ProcessBlock(c);
}

}  // namespace

Sha1Result Sha1Reset(Sha1Digest* c) {
    if (c == nullptr) {
        QTRACE(DIGEST_NULL_ARGUMENT, TraceU32(1));
        return SHA1_NULL;
    }
    c->intermediateHash[0] = 0x67452301u;
    c->intermediateHash[1] = 0xEFCDAB89u;
    c->intermediateHash[2] = 0x98BADCFEu;
    c->intermediateHash[3] = 0x10325476u;
    c->intermediateHash[4] = 0xC3D2E1F0u;
    c->lengthLow = 0;
    c->lengthHigh = 0;
    c->blockIndex = 0;
    c->computed = 0;
    c->corrupted = SHA1_OK;
    QTRACE(DIGEST_RESET);
    return SHA1_OK;
}

Sha1Result Sha1Update(Sha1Digest* c, const uint8_t* data, size_t count) {
    if (count == 0) return SHA1_OK;
    if (c == nullptr || data == nullptr) {
        QTRACE(DIGEST_NULL_ARGUMENT, TraceU32(2));
        return SHA1_NULL;
    }
    if (c->computed) {
        QTRACE(DIGEST_AFTER_FINISH);
        c->corrupted = SHA1_STATE_ERROR;
        return SHA1_STATE_ERROR;
    }
    if (c->corrupted) {
        QTRACE(DIGEST_CORRUPTED, TraceU32(2), TraceI32(c->corrupted));
        return c->corrupted;
    }
    if (c->blockIndex < 0 || c->blockIndex >= 64) {
        QTRACE(DIGEST_BAD_INDEX, TraceI32(c->blockIndex));
        return SHA1_STATE_ERROR;
    }
    QTRACE(DIGEST_UPDATE, TraceU64(count));
    while (count > 0) {
        // Whole blocks are hashed straight from the input; only a block's
        // beginning or end is gathered in the context.
        size_t n = 0;
        if (c->blockIndex == 0 && count >= 64) {
            n = count & ~size_t{63};
        } else {
            const size_t room = 64 - static_cast<size_t>(c->blockIndex);
            n = count < room ? count : room;
        }
        const uint64_t bits = (static_cast<uint64_t>(c->lengthHigh) << 32 | c->lengthLow);
        const uint64_t added = static_cast<uint64_t>(n) * 8;
        if (n > (uint64_t{1} << 61) || bits + added < bits) {
            QTRACE(DIGEST_LENGTH_OVERFLOW);
            c->corrupted = SHA1_NULL;
            return SHA1_NULL;
        }
        if (c->blockIndex == 0 && n >= 64) {
            ProcessBlocks(c->intermediateHash, data, n / 64);
        } else {
            std::memcpy(c->messageBlock + c->blockIndex, data, n);
            c->blockIndex = static_cast<int16_t>(c->blockIndex + n);
            if (c->blockIndex == 64) ProcessBlock(c);
        }
        data += n;
        count -= n;
        c->lengthLow = static_cast<uint32_t>(bits + added);
        c->lengthHigh = static_cast<uint32_t>((bits + added) >> 32);
    }
    return SHA1_OK;
}

Sha1Result Sha1Finish(Sha1Digest* c, uint8_t digest[Sha1Digest::kDigestSize]) {
    if (c == nullptr || digest == nullptr) {
        QTRACE(DIGEST_NULL_ARGUMENT, TraceU32(3));
        return SHA1_NULL;
    }
    if (c->corrupted) {
        QTRACE(DIGEST_CORRUPTED, TraceU32(3), TraceI32(c->corrupted));
        return c->corrupted;
    }
    if (!c->computed) {
        PadMessage(c);
        std::memset(c->messageBlock, 0, sizeof(c->messageBlock));
        c->lengthLow = 0;
        c->lengthHigh = 0;
        c->computed = 1;
    }
    for (int i = 0; i < 20; ++i) {
        digest[i] = static_cast<uint8_t>(c->intermediateHash[i / 4] >> (8 * (3 - i % 4)));
    }
    QTRACE(DIGEST_FINISHED);
    return SHA1_OK;
}
