// SPDX-License-Identifier: MIT
// HTTP's byte classes and the small byte helpers, in one place. The module
// reads HTTP's letters in ASCII, whatever locale the host process has set,
// with a table lookup and no library call a byte.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace charclass {

enum : uint8_t {
    kDigit = 1,   // 0-9
    kHex = 2,     // 0-9, a-f, A-F
    kBlank = 4,   // space and horizontal tab
    kSpace = 8,   // white space as the C library's isspace in the "C" locale
    kUpper = 16,  // A-Z
    kToken = 32,  // the token characters of a method or a header name
};

constexpr std::array<uint8_t, 256> MakeTable() {
    std::array<uint8_t, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] |= kDigit | kHex;
    for (int c = 'a'; c <= 'f'; ++c) table[c] |= kHex;
    for (int c = 'A'; c <= 'F'; ++c) table[c] |= kHex;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] |= kUpper;
    table[' '] |= kBlank | kSpace;
    table['\t'] |= kBlank | kSpace;
    for (int c = '\n'; c <= '\r'; ++c) table[c] |= kSpace;
    for (int c = '0'; c <= '9'; ++c) table[c] |= kToken;
    for (int c = 'a'; c <= 'z'; ++c) table[c] |= kToken;
    for (int c = 'A'; c <= 'Z'; ++c) table[c] |= kToken;
    for (const char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<uint8_t>(c)] |= kToken;
    return table;
}

inline constexpr std::array<uint8_t, 256> kTable = MakeTable();

}  // namespace charclass

constexpr bool IsDigit(uint8_t c) { return (charclass::kTable[c] & charclass::kDigit) != 0; }
constexpr bool IsBlank(uint8_t c) { return (charclass::kTable[c] & charclass::kBlank) != 0; }
constexpr bool IsSpace(uint8_t c) { return (charclass::kTable[c] & charclass::kSpace) != 0; }
constexpr bool IsToken(uint8_t c) { return (charclass::kTable[c] & charclass::kToken) != 0; }
// A byte that may begin a request target: visible, no blank.
constexpr bool IsTargetByte(uint8_t c) { return c > 0x20 && c != 0x7F; }

// The value of a hexadecimal digit, -1 for any other byte.
constexpr int HexValue(uint8_t c) {
    if ((charclass::kTable[c] & charclass::kHex) == 0) return -1;
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// ASCII letters lowered; every other byte as it is.
constexpr uint8_t FoldCase(uint8_t c) {
    return (charclass::kTable[c] & charclass::kUpper) != 0 ? static_cast<uint8_t>(c | 0x20) : c;
}

// text equals lower, a lower-case word, in any letter case.
constexpr bool EqualsFolded(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (FoldCase(static_cast<uint8_t>(text[i])) != static_cast<uint8_t>(lower[i])) return false;
    }
    return true;
}

// Bytes from one position of a buffer to a later one.
inline uint32_t Distance(const uint8_t* from, const uint8_t* to) { return static_cast<uint32_t>(to - from); }
