// SPDX-License-Identifier: MIT
#include "message/TextBuffer.h"

#include <new>

void TextBuffer::GrowAndAppend(std::string_view first, std::string_view second) {
    const size_t needed = size_ + first.size() + second.size();
    // The first test catches a sum that wrapped; throwing here leaves the buffer unchanged.
    if (needed < size_ || needed > kMaxSize) throw std::bad_alloc();
    size_t capacity = capacity_ * 2;
    // Doubling may fall short for a long piece: from 1024, a need of 3000 takes 3000, not 2048.
    if (capacity < needed) capacity = needed;
    if (capacity > kMaxSize) capacity = kMaxSize;
    // The old block stays until both pieces are copied, since they may lie in it.
    char* block = new char[capacity];
    if (size_ > 0) std::memcpy(block, data_, size_);
    size_t at = size_;
    if (!first.empty()) std::memcpy(block + at, first.data(), first.size());
    at += first.size();
    if (!second.empty()) std::memcpy(block + at, second.data(), second.size());
    if (data_ != inline_) delete[] data_;
    data_ = block;
    size_ = needed;
    capacity_ = capacity;
}
