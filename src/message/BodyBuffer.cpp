// SPDX-License-Identifier: MIT
#include "message/BodyBuffer.h"

#include <cstdlib>
#include <cstring>

#include "message/FieldResult.h"
#include "trace/Trace.h"

namespace {

// Growth factor of the body buffer when an append does not fit.
constexpr double kBodyGrowth = 1.618;

}  // namespace

// With capacity 100, length 90 and 20 needed, growth gives 161 against a sum of 120, so 161; with
// 100 needed the sum of 200 wins.
uint32_t GrownBodyCapacity(uint32_t capacity, uint32_t length, uint32_t needed) {
    const uint64_t required = static_cast<uint64_t>(length) + needed;
    if (required > 0xFFFFFFFFull) return 0;
    const double grown = static_cast<double>(capacity) * kBodyGrowth;
    uint64_t result = grown >= 4294967295.0 ? 0xFFFFFFFFull : static_cast<uint64_t>(grown);
    const uint64_t atLeast = static_cast<uint64_t>(capacity) + needed;
    // Capacity 100, length 0 and 4294967290 needed: the sum passes 32 bits, so the result is the
    // 4294967290 required, not 161.
    if (atLeast > 0xFFFFFFFFull) {
        // Capacity plus the room cannot be held; length plus the room can.
        if (required > result) result = required;
    } else if (atLeast > result) {
        result = atLeast;
    }
    return static_cast<uint32_t>(result);
}

FieldResult BodyBuffer::Reserve(uint32_t needed) {
    if (data_ == nullptr) {
        if (needed == 0) {
            QTRACE(FIELD_BODY_NOTHING);
            return FIELD_REJECTED;
        }
        auto* block = static_cast<uint8_t*>(std::malloc(needed));
        if (block == nullptr) {
            QTRACE(FIELD_BODY_NO_MEMORY, TraceU32(0), TraceU32(needed));
            return FIELD_NO_MEMORY;
        }
        QTRACE(FIELD_BODY_ALLOCATED, TraceU32(needed));
        data_ = block;
        capacity_ = needed;
        length_ = 0;
        return FIELD_OK;
    }
    if (capacity_ - length_ >= needed) return FIELD_OK;
    // A body that cannot be held in 32 bits counts as memory exhaustion.
    const uint32_t capacity = GrownBodyCapacity(capacity_, length_, needed);
    if (capacity == 0 || Regrow(capacity) != FIELD_OK) {
        QTRACE(FIELD_BODY_NO_MEMORY, TraceU32(length_), TraceU32(needed));
        Release();
        return FIELD_NO_MEMORY;
    }
    QTRACE(FIELD_BODY_GROWN, TraceU32(capacity_), TraceU32(capacity), TraceU32(needed));
    capacity_ = capacity;
    return FIELD_OK;
}

FieldResult BodyBuffer::Regrow(uint32_t capacity) {
    if (memory_ == nullptr) {
        auto* block = static_cast<uint8_t*>(std::realloc(data_, capacity));
        if (block == nullptr) return FIELD_NO_MEMORY;
        data_ = block;
        return FIELD_OK;
    }
    // The host has no realloc: the kept bytes move once.
    auto* block = static_cast<uint8_t*>(memory_->allocate(capacity));
    if (block == nullptr) return FIELD_NO_MEMORY;
    std::memcpy(block, data_, length_);
    memory_->release(data_);
    data_ = block;
    return FIELD_OK;
}

FieldResult BodyBuffer::ReserveIn(const BodyMemory& memory, uint32_t size) {
    if (data_ != nullptr || size == 0 || !memory.Usable()) return FIELD_REJECTED;
    auto* block = static_cast<uint8_t*>(memory.allocate(size));
    if (block == nullptr) {
        QTRACE(FIELD_BODY_NO_MEMORY, TraceU32(0), TraceU32(size));
        return FIELD_NO_MEMORY;
    }
    QTRACE(FIELD_BODY_ALLOCATED, TraceU32(size));
    data_ = block;
    memory_ = &memory;
    capacity_ = size;
    length_ = 0;
    return FIELD_OK;
}

FieldResult BodyBuffer::GrowTo(uint32_t capacity) {
    if (data_ == nullptr || capacity <= capacity_) return FIELD_REJECTED;
    if (Regrow(capacity) != FIELD_OK) {
        QTRACE(FIELD_BODY_NO_MEMORY, TraceU32(length_), TraceU32(capacity - length_));
        return FIELD_NO_MEMORY;
    }
    QTRACE(FIELD_BODY_GROWN, TraceU32(capacity_), TraceU32(capacity), TraceU32(capacity - length_));
    capacity_ = capacity;
    return FIELD_OK;
}

uint8_t* BodyBuffer::TakeHostBlock() {
    if (memory_ == nullptr) return nullptr;
    uint8_t* block = data_;
    data_ = nullptr;
    memory_ = nullptr;
    capacity_ = 0;
    length_ = 0;
    return block;
}

FieldResult BodyBuffer::Append(const uint8_t* data, uint32_t count) {
    if (data == nullptr || count == 0) return FIELD_OK;
    if (const FieldResult rc = Reserve(count); rc != FIELD_OK) return rc;
    std::memcpy(data_ + length_, data, count);
    length_ += count;
    return FIELD_OK;
}

void BodyBuffer::Release() {
    if (memory_ != nullptr) {
        memory_->release(data_);
        memory_ = nullptr;
    } else {
        std::free(data_);
    }
    data_ = nullptr;
    capacity_ = 0;
    length_ = 0;
}

void BodyBuffer::Observe(const uint8_t* data, uint32_t count) {
    for (uint32_t i = 0; i < count && taken_ + i < sizeof first_; ++i) first_[taken_ + i] = data[i];
    taken_ += count;
}

ContentKind BodyBuffer::Sniff(const uint8_t* data, uint32_t count) {
    if (data != nullptr && count >= 2 && data[0] == 'M' && data[1] == 'Z') kind_ = CONTENT_KIND_EXECUTABLE;
    sniffed_ = true;
    QTRACE(FIELD_CONTENT_KIND, TraceI32(kind_), TraceU32(count));
    return kind_;
}
