// SPDX-License-Identifier: MIT
// The collected body of one message, in C-heap memory that grows by one rule
// or in a block of the host's, and what its first bytes say it is.
#pragma once

#include <cstdint>

#include "message/BodyMemory.h"
#include "message/FieldResult.h"

enum ContentKind : int32_t {
    CONTENT_KIND_NONE = 0,
    CONTENT_KIND_EXECUTABLE = 69,
};

// The capacity a body buffer grows to when `needed` more bytes do not fit: the
// larger of capacity x 1.618 and capacity + needed, held to 32 bits but never
// below length + needed; 0 when length + needed does not fit in 32 bits.
uint32_t GrownBodyCapacity(uint32_t capacity, uint32_t length, uint32_t needed);

class BodyBuffer {
public:
    BodyBuffer() = default;
    ~BodyBuffer() { Release(); }
    BodyBuffer(const BodyBuffer&) = delete;
    BodyBuffer& operator=(const BodyBuffer&) = delete;

    // The one growth path: room for needed more bytes. An empty buffer is
    // made exactly that large (nothing to make: FIELD_REJECTED); a used one
    // grows by GrownBodyCapacity. Out of memory, or beyond 32 bits, the
    // buffer is released and the result is FIELD_NO_MEMORY.
    FieldResult Reserve(uint32_t needed);
    // FIELD_OK, or Reserve's failure with nothing stored.
    FieldResult Append(const uint8_t* data, uint32_t count);
    // An empty buffer made exactly size bytes large in the host's memory,
    // which must outlive the buffer: FIELD_OK, FIELD_REJECTED when there is
    // nothing to make or the buffer is in use, FIELD_NO_MEMORY when the host
    // has none (the buffer stays empty). Growth past size stays in the
    // host's memory.
    FieldResult ReserveIn(const BodyMemory& memory, uint32_t size);
    // A used buffer made exactly capacity bytes large, where it is, its bytes
    // moved once; FIELD_REJECTED when it is empty or holds capacity already,
    // FIELD_NO_MEMORY (the buffer unchanged) when there is no memory.
    FieldResult GrowTo(uint32_t capacity);
    // The host's block with the bytes kept, now the caller's to release
    // through the host; null when the body is not in the host's memory. The
    // buffer is left empty.
    uint8_t* TakeHostBlock();
    bool InHostMemory() const { return memory_ != nullptr; }
    void Release();

    const uint8_t* Data() const { return length_ == 0 ? nullptr : data_; }
    uint32_t Length() const { return length_; }
    uint32_t Capacity() const { return capacity_; }

    // Every byte the body phase takes, kept or not: how many, and the first two.
    void Observe(const uint8_t* data, uint32_t count);
    uint64_t Taken() const { return taken_; }
    const uint8_t* FirstBytes() const { return first_; }
    // Records what data (the body's first bytes) say the body is; decided once.
    ContentKind Sniff(const uint8_t* data, uint32_t count);
    bool IsSniffed() const { return sniffed_; }
    ContentKind Kind() const { return kind_; }

private:
    // Lets the tests set the counters around a small real block, to reach
    // the 32-bit bounds without allocating 4 GiB.
    friend struct BodyBufferTestAccess;

    // A larger block for a used buffer, the kept bytes moved into it.
    FieldResult Regrow(uint32_t capacity);

    uint8_t* data_ = nullptr;
    // Set while data_ is the host's.
    const BodyMemory* memory_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t length_ = 0;
    bool sniffed_ = false;
    uint64_t taken_ = 0;
    uint8_t first_[2] = {};
    ContentKind kind_ = CONTENT_KIND_NONE;
};
