// SPDX-License-Identifier: MIT
// The body buffer's friend in the unit tests: counters set around a small
// real block, as if the buffer held nearly 4 GiB, so that the next growth
// cannot be had.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "message/BodyBuffer.h"

struct BodyBufferTestAccess {
    static bool Fake(BodyBuffer& buffer, uint32_t capacity, uint32_t length) {
        std::free(buffer.data_);
        buffer.data_ = static_cast<uint8_t*>(std::malloc(16));
        buffer.capacity_ = capacity;
        buffer.length_ = length;
        return buffer.data_ != nullptr;
    }
};
