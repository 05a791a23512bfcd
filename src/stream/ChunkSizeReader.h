// SPDX-License-Identifier: MIT
// The size of a chunk read from its size line as the bytes arrive: leading
// white space, a sign, a 0x prefix, hexadecimal digits up to the first other
// byte. Nothing of the line is kept, so a line of any length (leading zeros,
// a long extension) reads as its peer reads it.
#pragma once

#include <cstdint>
#include <string_view>

class ChunkSizeReader {
public:
    void Reset() { *this = ChunkSizeReader(); }
    void Feed(std::string_view bytes);
    // A value that does not fit in 32 bits reads as all ones; a minus sign
    // negates it modulo 2^32; a line without digits reads as 0.
    uint32_t Value() const;
    uint64_t LineBytes() const { return lineBytes_; }
    // The line is as RFC 9112 writes one: hexadecimal digits from its first
    // byte, then only blanks up to an extension or the end, and a size that
    // fits. Peers read any other line each their own way.
    bool Conforms() const { return conforming_ && digits_ && !overflow_; }

private:
    enum Phase : uint8_t { kLead, kAfterSign, kAfterZero, kAfterPrefix, kDigits, kDone };
    void AddDigit(int digit);
    // A digit goes on the number; any other byte (-1) ends it.
    void TakeDigit(int digit);
    void Read(uint8_t c);
    void Check(uint8_t c);

    Phase phase_ = kLead;
    bool negative_ = false;
    bool overflow_ = false;
    uint64_t value_ = 0;
    uint64_t lineBytes_ = 0;
    bool conforming_ = true;
    bool digits_ = false;
    bool afterDigits_ = false;  // blanks followed the digits
    bool inExtension_ = false;  // past the first semicolon: nothing more is checked
};
