// SPDX-License-Identifier: MIT
// The working record of one ProcessChunk call: where the phases stand in the
// host's chunk, and the message state they work on.
#pragma once

#include <cstdint>

class CHttpFieldManager;
struct ChunkedBodyState;
struct LineParseState;

struct ChunkCursor {
    const uint8_t* data;
    uint32_t length;
    CHttpFieldManager* fieldManager;
    LineParseState* lineState;
    ChunkedBodyState* chunkedState;
};
