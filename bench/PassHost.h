// SPDX-License-Identifier: MIT
// The host of the benchmarks: a minimal callback table that passes every scan.
// Each benchmark brings its own allocator and context and scan counters; the
// rest is shared here. (FakeHost is not used: it snapshots every record it is
// handed, which would be most of what is timed.)
#pragma once

#include <quorhttp/quorhttp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quorbench {

inline int32_t PassNotifyError(uint32_t, int32_t) { return 0; }

// Unlimited bodies, far more header lines than the corpora have, both
// response switches off.
inline int32_t PassGetConfig(uint32_t, uintptr_t, void* buffer, uint64_t* size) {
    if (buffer == nullptr || size == nullptr || *size < sizeof(ConfigBlock)) return -1;
    ConfigBlock block{};
    block.maxRequestBodyKiB = 0xFFFFFFFF;
    block.maxResponseBodyKiB = 0xFFFFFFFF;
    block.maxHeaderLines = 1000;
    std::memcpy(buffer, &block, sizeof(block));
    return 0;
}

inline int32_t PassCloseContext(uint64_t) { return 0; }

inline HostCallbackTable PassHostTable(AllocMemoryFn alloc, FreeMemoryFn free, OpenContextFn open, ScanFn scan) {
    return HostCallbackTable{&PassNotifyError, nullptr, &PassGetConfig,    alloc, free,
                             nullptr,          open,    &PassCloseContext, scan};
}

inline const ModuleRegistration* BenchRegistration() {
    struct Registration {
        ModuleRegistration head;
        char rest[8];
    };
    static const Registration registration = {{1, {'q'}}, {}};
    return &registration.head;
}

// A host allocator as an inspection engine usually keeps one: size classes of
// 16 B << k up to 1 MiB, one LIFO list each, so that a block freed is the next
// one of its class handed out, still in the cache; larger blocks go to the C
// heap. Nothing goes back to the C heap before the pool goes. One thread.
class PoolHost {
public:
    // The requested size, for the host side of the memory figures.
    static constexpr size_t kHeader = 16;

    PoolHost() = default;
    ~PoolHost() {
        for (void* block : owned_) std::free(block);
    }
    PoolHost(const PoolHost&) = delete;
    PoolHost& operator=(const PoolHost&) = delete;

    void* Allocate(size_t bytes) {
        const size_t k = ClassOf(bytes);
        unsigned char* start = nullptr;
        if (k == kLarge) {
            start = static_cast<unsigned char*>(std::malloc(bytes + kHeader));
        } else if (free_[k] != nullptr) {
            start = static_cast<unsigned char*>(free_[k]);
            std::memcpy(&free_[k], start, sizeof(void*));
        } else {
            start = static_cast<unsigned char*>(std::malloc((kSmallest << k) + kHeader));
            if (start != nullptr) owned_.push_back(start);
        }
        if (start == nullptr) return nullptr;
        const uint64_t header[2] = {k, bytes};
        std::memcpy(start, header, sizeof header);
        return start + kHeader;
    }

    void Free(void* block) {
        if (block == nullptr) return;
        auto* start = static_cast<unsigned char*>(block) - kHeader;
        const size_t k = ClassOf(block);
        if (k == kLarge) {
            std::free(start);
            return;
        }
        std::memcpy(start, &free_[k], sizeof(void*));
        free_[k] = start;
    }

    static size_t SizeOf(const void* block) { return HeaderWord(block, 1); }

private:
    static constexpr size_t kSmallest = 16;
    static constexpr size_t kClasses = 17;  // 16 B to 1 MiB
    static constexpr size_t kLarge = kClasses;

    static size_t ClassOf(size_t bytes) {
        size_t k = 0;
        while (k < kClasses && (kSmallest << k) < bytes) ++k;
        return k;
    }
    static size_t ClassOf(const void* block) { return HeaderWord(block, 0); }
    static size_t HeaderWord(const void* block, size_t i) {
        uint64_t word = 0;
        std::memcpy(&word, static_cast<const unsigned char*>(block) - kHeader + i * sizeof word, sizeof word);
        return static_cast<size_t>(word);
    }

    std::array<void*, kClasses> free_{};
    std::vector<void*> owned_;
};

}  // namespace quorbench
