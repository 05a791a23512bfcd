// SPDX-License-Identifier: MIT
// Incremental SHA-1 (FIPS 180-1) of body bytes.
#pragma once

#include <cstddef>
#include <cstdint>

enum Sha1Result : int32_t {
    SHA1_OK = 0,
    SHA1_NULL = 1,         // null argument; also the message length overflowed 2^64 bits
    SHA1_STATE_ERROR = 3,  // input after the digest was produced, or a bad block index
};

struct Sha1Digest {
    static constexpr size_t kDigestSize = 20;

    uint32_t intermediateHash[5];
    uint32_t lengthLow;
    uint32_t lengthHigh;
    int16_t blockIndex;
    uint8_t messageBlock[64];
    int32_t computed;
    Sha1Result corrupted;
};

// The compression of whole 64-byte blocks into a state, by the processor's SHA
// instructions where it has them, else portably; Sha1Update picks once per
// process. Both are exposed so that each can be checked against the other.
void Sha1BlocksPortable(uint32_t state[5], const uint8_t* data, size_t blocks);
// False where the processor lacks the instructions: then it is not to be called.
bool Sha1HasShaInstructions();
void Sha1BlocksSha(uint32_t state[5], const uint8_t* data, size_t blocks);

Sha1Result Sha1Reset(Sha1Digest* context);
Sha1Result Sha1Update(Sha1Digest* context, const uint8_t* data, size_t count);
Sha1Result Sha1Finish(Sha1Digest* context, uint8_t digest[Sha1Digest::kDigestSize]);
