// SPDX-License-Identifier: MIT
// Reads a fuzzer's input from the front: bytes past its end read as 0 and
// take nothing, so that every input decodes to something.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quortest {

class ByteSource {
public:
    ByteSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return size_ == 0; }
    uint8_t Byte() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    // Little-endian.
    uint16_t Word() {
        const uint16_t low = Byte();
        return static_cast<uint16_t>(low | (Byte() << 8));
    }
    // Up to count bytes, fewer at the end; they point into the input.
    std::string_view Take(size_t count) {
        count = std::min(count, size_);
        const std::string_view bytes(reinterpret_cast<const char*>(data_), count);
        data_ += count;
        size_ -= count;
        return bytes;
    }

private:
    const uint8_t* data_;
    size_t size_;
};

}  // namespace quortest
