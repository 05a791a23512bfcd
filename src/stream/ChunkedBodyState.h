// SPDX-License-Identifier: MIT
// The chunked-coding decoder's state of one body, kept across chunks.
#pragma once

#include <cstdint>

#include "stream/ChunkSizeReader.h"

enum ChunkPhase : int32_t {
    CHUNK_AT_SIZE_LINE = 0,
    CHUNK_IN_SIZE_LINE = 1,
    CHUNK_IN_DATA = 2,
    CHUNK_AFTER_LAST = 3,
    // Past the last chunk, within a length that peers may read instead.
    CHUNK_RAW_TAIL = 4,
};

// The chunked-coding decoder of one body.
struct ChunkedBodyState {
    int32_t phase = CHUNK_AT_SIZE_LINE;
    ChunkSizeReader size;
    uint32_t consumed = 0;
    uint32_t chunkSize = 0;
    // Whether the current trailer line has more than CRs.
    bool trailerLineText = false;
    // Bytes of the coded body taken so far, framing and all.
    uint64_t raw = 0;

    void Reset() {
        phase = CHUNK_AT_SIZE_LINE;
        size.Reset();
        consumed = 0;
        chunkSize = 0;
        trailerLineText = false;
        raw = 0;
    }
};
