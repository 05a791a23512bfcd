// SPDX-License-Identifier: MIT
#include "message/NumberReading.h"

#include "message/CharClass.h"

namespace {

// The bound makes the letters a to f end a decimal number.
int DigitValue(unsigned char c, uint32_t base) {
    const int v = HexValue(c);
    return (v >= 0 && static_cast<uint32_t>(v) < base) ? v : -1;
}

uint32_t ReadUnsigned(std::string_view text, uint32_t base) {
    size_t i = 0;
    while (i < text.size() && IsSpace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // strtoul takes the prefix only when a hexadecimal digit follows it.
    if (base == 16 && i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        HexValue(static_cast<unsigned char>(text[i + 2])) >= 0) {
        i += 2;
    }
    uint64_t value = 0;
    bool overflow = false;
    for (; i < text.size(); ++i) {
        const int d = DigitValue(static_cast<unsigned char>(text[i]), base);
        if (d < 0) break;
        // Once over the limit, digits are consumed but no longer added, so the 64-bit value cannot
        // wrap.
        if (!overflow) {
            value = value * base + static_cast<uint64_t>(d);
            if (value > 0xFFFFFFFFull) overflow = true;
        }
    }
    if (overflow) return 0xFFFFFFFFu;
    const uint32_t result = static_cast<uint32_t>(value);
    // The negation wraps: "-5" gives 4294967291. An overflow has returned before this, whatever
    // the sign.
    return negative ? static_cast<uint32_t>(0u - result) : result;
}

}  // namespace

uint32_t ReadUnsignedDecimal(std::string_view text) { return ReadUnsigned(text, 10); }

uint32_t ReadUnsignedHex(std::string_view text) { return ReadUnsigned(text, 16); }

uint32_t ReadTolerantContentLength(std::string_view text) {
    uint32_t length = ReadUnsignedDecimal(text);
    // A decimal 0 may only mean that the reading stopped early: "0x1F" stops at the x, then reads
    // as 31 in base 16.
    if (length == 0) length = ReadUnsignedHex(text);
    if (length != 0 || text.empty()) return length;

    size_t i = 0;
    // Here length is still 0 and grows to the largest token. "x=12, 0x1F" yields the tokens "12"
    // and "0x1F", hence 12 and 31, and the result is 31.
    while (i < text.size()) {
        if (!IsDigit(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        size_t end = i + 1;
        if (text[i] == '0' && i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
            HexValue(static_cast<unsigned char>(text[i + 2])) >= 0) {
            end = i + 3;
            while (end < text.size() && HexValue(static_cast<unsigned char>(text[end])) >= 0) ++end;
        } else {
            while (end < text.size() && IsDigit(static_cast<unsigned char>(text[end]))) ++end;
        }
        const std::string_view token = text.substr(i, end - i);
        uint32_t value = ReadUnsignedDecimal(token);
        if (value == 0) value = ReadUnsignedHex(token);
        if (value > length) length = value;
        i = end;
    }
    return length;
}
