// SPDX-License-Identifier: MIT
// What the module asks of the host's allocator over a corpus, recorded in one
// pass (every AllocMemory with its size and every FreeMemory, in order), and
// that pass replayed alone: the host-memory floor the module's time sits on.
#pragma once

#include <quorhttp/quorhttp.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorbench {

struct HostMemoryEvent {
    bool alloc;
    uint32_t value;  // the size, or for a free the block's number in allocation order
};

struct HostMemoryTrace {
    std::vector<HostMemoryEvent> events;
    std::unordered_map<void*, uint32_t> live;  // block -> its number, while recording
    uint32_t blocks = 0;
    size_t largest = 0;
};

// The recorded calls through the host's functions, and what the module must
// write into the blocks (a record or an item zero-filled, a line's text or a
// body copied in). Called through pointers: seen as malloc and memset, the
// pair would become a calloc, which the module never asks for.
inline void ReplayHostMemory(const HostMemoryTrace& trace, std::vector<void*>& blocks, const std::string& source,
                             AllocMemoryFn allocMemory, FreeMemoryFn freeMemory) {
    benchmark::DoNotOptimize(allocMemory);
    benchmark::DoNotOptimize(freeMemory);
    uint32_t next = 0;
    for (const HostMemoryEvent& e : trace.events) {
        if (!e.alloc) {
            freeMemory(blocks[e.value]);
            continue;
        }
        void* block = allocMemory(e.value);
        if (block != nullptr) {
            if (e.value == sizeof(ScanRecord) || e.value == sizeof(ScanItem)) {
                std::memset(block, 0, e.value);
            } else {
                std::memcpy(block, source.data(), e.value);
            }
        }
        blocks[next++] = block;
    }
}

}  // namespace quorbench
