// The host of the benchmarks: a minimal callback table that passes every scan.
// Each benchmark brings its own allocator and context and scan counters; the
// rest is shared here. (FakeHost is not used: it snapshots every record it is
// handed, which would be most of what is timed.)
#pragma once

#include <quorhttp/quorhttp.h>

#include <cstdint>
#include <cstring>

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

}  // namespace quorbench
