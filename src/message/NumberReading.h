// SPDX-License-Identifier: MIT
// Unsigned 32-bit number readings with the C library's strtoul semantics on a
// 32-bit unsigned long, identical on every platform: leading white space and
// one sign skipped, digits up to the first other byte, 0 without digits,
// all ones when the magnitude does not fit, a minus negating modulo 2^32.
#pragma once

#include <cstdint>
#include <string_view>

uint32_t ReadUnsignedDecimal(std::string_view text);

// Base 16; an optional 0x or 0X prefix after the sign is accepted.
uint32_t ReadUnsignedHex(std::string_view text);

// The tolerant reading of a response Content-Length value: decimal, else
// hexadecimal, else the largest number among the tokens of the value, where a
// token is 0x/0X with at least one hexadecimal digit, or a run of decimal
// digits, taken leftmost first. Runs in one pass without recursion.
uint32_t ReadTolerantContentLength(std::string_view text);
