// SPDX-License-Identifier: MIT
// The bytes a field store keeps of one message head, back to back. A string
// would do, but a head line is appended as keyword and text in one step here:
// one room check and two copies, with no terminator written after each piece.
// A typical head fits in the bytes kept inside the object.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

class TextBuffer {
public:
    static constexpr size_t kInlineBytes = 1024;
    // Offsets into the buffer are 32-bit.
    static constexpr size_t kMaxSize = 0xFFFFFFFFu;

    TextBuffer() = default;
    ~TextBuffer() {
        if (data_ != inline_) delete[] data_;
    }
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;

    const char* data() const { return data_; }
    size_t size() const { return size_; }
    std::string_view View() const { return std::string_view(data_, size_); }

    // The pieces may lie inside the buffer itself. Throws std::bad_alloc
    // when the memory cannot be had or the size would pass kMaxSize.
    void Append(std::string_view first, std::string_view second = {}) {
        const size_t total = first.size() + second.size();
        if (capacity_ - size_ < total) return GrowAndAppend(first, second);
        CopyIn(first);
        CopyIn(second);
    }

private:
    void CopyIn(std::string_view piece) {
        if (piece.empty()) return;
        std::memcpy(data_ + size_, piece.data(), piece.size());
        size_ += piece.size();
    }
    void GrowAndAppend(std::string_view first, std::string_view second);

    char inline_[kInlineBytes];
    char* data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = kInlineBytes;
};
