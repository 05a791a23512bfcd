// SPDX-License-Identifier: MIT
// A vector whose first N elements live inside the object, for the short lists
// of one message head: a typical head fills them without an allocation.
// Elements must be trivially copyable.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

template <typename T, size_t N>
class InlineVector {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    InlineVector() = default;
    ~InlineVector() {
        if (data_ != inline_) delete[] reinterpret_cast<Slot*>(data_);
    }
    InlineVector(const InlineVector&) = delete;
    InlineVector& operator=(const InlineVector&) = delete;

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    T& back() { return data_[size_ - 1]; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }

    // Throws std::bad_alloc when the list cannot grow.
    void push_back(const T& value) {
        if (size_ == capacity_) Grow();
        data_[size_++] = value;
    }

private:
    struct Slot {
        alignas(T) unsigned char bytes[sizeof(T)];
    };

    void Grow() {
        const size_t capacity = capacity_ * 2;
        T* block = reinterpret_cast<T*>(new Slot[capacity]);
        std::memcpy(static_cast<void*>(block), data_, size_ * sizeof(T));
        if (data_ != inline_) delete[] reinterpret_cast<Slot*>(data_);
        data_ = block;
        capacity_ = capacity;
    }

    T inline_[N];
    T* data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = N;
};
