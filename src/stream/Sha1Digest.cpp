#include "stream/Sha1Digest.h"

#include <cstring>

#include "frame/Trace.h"

namespace {

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void ProcessBlock(Sha1Digest* c) {
    static constexpr uint32_t k[4] = {0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu, 0xCA62C1D6u};
    uint32_t w[80];
    for (int t = 0; t < 16; ++t) {
        w[t] = static_cast<uint32_t>(c->messageBlock[t * 4]) << 24 |
               static_cast<uint32_t>(c->messageBlock[t * 4 + 1]) << 16 |
               static_cast<uint32_t>(c->messageBlock[t * 4 + 2]) << 8 | c->messageBlock[t * 4 + 3];
    }
    for (int t = 16; t < 80; ++t) w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t a = c->intermediateHash[0], b = c->intermediateHash[1], cc = c->intermediateHash[2],
             d = c->intermediateHash[3], e = c->intermediateHash[4];
    for (int t = 0; t < 80; ++t) {
        uint32_t f;
        if (t < 20) {
            f = (b & cc) | (~b & d);
        } else if (t < 40 || t >= 60) {
            f = b ^ cc ^ d;
        } else {
            f = (b & cc) | (b & d) | (cc & d);
        }
        const uint32_t temp = Rotl(a, 5) + f + e + w[t] + k[t / 20];
        e = d;
        d = cc;
        cc = Rotl(b, 30);
        b = a;
        a = temp;
    }
    c->intermediateHash[0] += a;
    c->intermediateHash[1] += b;
    c->intermediateHash[2] += cc;
    c->intermediateHash[3] += d;
    c->intermediateHash[4] += e;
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

int32_t Sha1Reset(Sha1Digest* c) {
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
    c->corrupted = 0;
    QTRACE(DIGEST_RESET);
    return SHA1_OK;
}

int32_t Sha1Update(Sha1Digest* c, const uint8_t* data, size_t count) {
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
        const size_t room = 64 - static_cast<size_t>(c->blockIndex);
        const size_t n = count < room ? count : room;
        std::memcpy(c->messageBlock + c->blockIndex, data, n);
        c->blockIndex = static_cast<int16_t>(c->blockIndex + n);
        data += n;
        count -= n;
        const uint64_t bits = (static_cast<uint64_t>(c->lengthHigh) << 32 | c->lengthLow);
        const uint64_t added = static_cast<uint64_t>(n) * 8;
        if (bits + added < bits) {
            QTRACE(DIGEST_LENGTH_OVERFLOW);
            c->corrupted = SHA1_NULL;
            return SHA1_NULL;
        }
        c->lengthLow = static_cast<uint32_t>(bits + added);
        c->lengthHigh = static_cast<uint32_t>((bits + added) >> 32);
        if (c->blockIndex == 64) ProcessBlock(c);
    }
    return SHA1_OK;
}

int32_t Sha1Finish(Sha1Digest* c, uint8_t digest[Sha1Digest::kDigestSize]) {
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
