// SPDX-License-Identifier: MIT
#include "message/NumberReading.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "FieldProbes.h"
#include "SmallStackThread.h"
#include "message/HttpResponseFieldManager.h"

namespace {

using messagetest::Escaped;

struct Reading {
    std::string text;
    uint32_t value;
};

// The C library's unsigned conversion with a 32-bit result, identical on
// every build.
TEST(NumberReading, Decimal) {
    const Reading cases[] = {
        {"", 0},
        {"0", 0},
        {"42", 42},
        {"007", 7},
        {"12abc", 12},
        {"1e3", 1},
        {"abc", 0},
        {"  42", 42},
        {"\t42", 42},
        {"\n42", 42},
        {"\v\f\r 9", 9},
        {"42 7", 42},
        {"+7", 7},
        {"+-7", 0},
        {"- 7", 0},
        {"-0", 0},
        {"-1", 4294967295u},
        {"-42", 4294967254u},
        {"-4294967295", 1},
        {"-4294967296", 4294967295u},
        {"4294967295", 4294967295u},
        {"4294967296", 4294967295u},
        {"99999999999999999999", 4294967295u},
        {"000000000000000000004294967295", 4294967295u},
        {"0x10", 0},
        {std::string("1\0"
                     "2",
                     3),
         1},
    };
    for (const Reading& c : cases) {
        SCOPED_TRACE(Escaped(c.text));
        EXPECT_EQ(ReadUnsignedDecimal(c.text), c.value);
    }
}

TEST(NumberReading, Hexadecimal) {
    const Reading cases[] = {
        {"", 0},
        {"0", 0},
        {"ff", 255},
        {"FF", 255},
        {"aBc", 2748},
        {"bytes", 11},
        {"g", 0},
        {"0x1F", 31},
        {"0X1f", 31},
        {"0x", 0},
        {"0X", 0},
        {"0xG", 0},
        {"0x 1", 0},
        {"0x0", 0},
        {"00x1", 0},
        {"x1", 0},
        {"  0x10", 16},
        {"\t0x10", 16},
        {"+0x10", 16},
        {"-0x1", 4294967295u},
        {"-1", 4294967295u},
        {"-0", 0},
        {"ffffffff", 4294967295u},
        {"100000000", 4294967295u},
        {"0x100000000", 4294967295u},
        {"-100000000", 4294967295u},
        {"0xffffffffffffffffffff", 4294967295u},
        {"0000000000000000ffffffff", 4294967295u},
        {"1f 2", 31},
    };
    for (const Reading& c : cases) {
        SCOPED_TRACE(Escaped(c.text));
        EXPECT_EQ(ReadUnsignedHex(c.text), c.value);
    }
}

// ---- The tolerant response reading against a regular expression --------------

// The reading written the plain way, with the standard regular-expression
// engine; only for short texts (the engine recurses per character).
uint32_t ReferenceTolerantLength(const std::string& text) {
    uint32_t length = ReadUnsignedDecimal(text);
    if (length == 0) length = ReadUnsignedHex(text);
    if (length != 0 || text.empty()) return length;
    static const std::regex number("0[xX][0-9a-fA-F]+|\\d+", std::regex::ECMAScript);
    std::smatch match;
    auto from = text.cbegin();
    while (std::regex_search(from, text.cend(), match, number)) {
        const std::string token = match.str();
        uint32_t value = ReadUnsignedDecimal(token);
        if (value == 0) value = ReadUnsignedHex(token);
        length = std::max(length, value);
        from = match[0].second;
    }
    return length;
}

TEST(TolerantContentLength, Examples) {
    const Reading cases[] = {
        {"500", 500},
        {"0", 0},
        {"0x1F", 31},
        {"abc", 2748},
        {"size 10 of 20", 20},
        {"bytes 0-99/1234", 11},
        {"xyz", 0},
        {"", 0},
        {"g0x1Fg", 31},
        {"g0x", 0},
        {"g0xx1", 1},
        {"g00x1F", 1},  // "00" then "1": the hexadecimal token needs its 0 right before the x
        {"g0x0x5", 5},  // "0x0", then "5"
        {"g-5", 5},     // a sign is not part of a token
        {"g4294967296", 4294967295u},
        {"g0x100000000 1", 4294967295u},
        {"-5", 4294967291u},  // the plain decimal reading already gives a value
    };
    for (const Reading& c : cases) {
        SCOPED_TRACE(Escaped(c.text));
        EXPECT_EQ(ReadTolerantContentLength(c.text), c.value);
        EXPECT_EQ(ReferenceTolerantLength(c.text), c.value);
    }
}

TEST(TolerantContentLength, AgreesWithTheRegularExpression) {
    std::vector<std::string> texts = {
        "0",           "00",          "0x",          "0X",           "0x0",
        "0xg",         "x0x1",        "00x1F",       "0x0x5",        "g0xAg",
        "a-0x1",       "-",           "+",           "--5",          "g-5",
        "0xfffffffff", "g4294967296", "g4294967295", "g0x100000000", "g 0 0x 0X1",
        "12 34",       "ab",          "fg1",         ";0x;1",        "0xx1",
        "0Xa",         "x",           "X1",          " 0x1F",        "g0",
        "g00",         "g0x0",        "gx0X0a",      "g 0x",         "g9 0xA",
        "g0xA 9",      "g0x1g0x2",    "-0x",         "+0x0",         "g;;0X;;9",
    };
    // Random short texts over the bytes that matter; a fixed seed and plain
    // modulo keep the texts the same on every build.
    static const char kAlphabet[] = "0123456789xXabcdefgABC -+;";
    std::mt19937 random(7193);
    for (int i = 0; i < 5000; ++i) {
        const size_t length = random() % 25;
        std::string text;
        for (size_t k = 0; k < length; ++k) text += kAlphabet[random() % (sizeof(kAlphabet) - 1)];
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        ASSERT_EQ(ReadTolerantContentLength(text), ReferenceTolerantLength(text)) << "\"" << Escaped(text) << "\"";
    }
}

// A megabyte value is read on a thread with a 256 KiB stack: the reading must
// not recurse per byte (a regular-expression engine does). wine reserves at
// least 1 MiB, still far too little for recursion per byte; a thread that
// overflows there ends alone, which the result counts below show.
TEST(TolerantContentLength, MegabyteValueOnASmallStack) {
    constexpr size_t kMiB = 1u << 20;
    // head, then unit repeated to at least a mebibyte, then tail.
    auto big = [](const char* head, const char* unit, const char* tail) {
        std::string text = head;
        while (text.size() < kMiB) text.append(unit);
        text.append(tail);
        return text;
    };
    const Reading cases[] = {
        {big("", "0", ""), 0},      {big("0x", "a1", ""), 0xFFFFFFFFu},
        {big("g0x", "0", "1"), 1},  {big("g", "0xg", ""), 0},
        {big("g", "1 ", ""), 1},    {big("z", "9", ""), 0xFFFFFFFFu},
        {big("q", "0x0", " 7"), 7}, {big("", "-;", ""), 0},
    };
    std::vector<uint32_t> direct;
    std::vector<uint32_t> stored;
    const bool ran = messagetest::RunOnThreadWithStack(256 * 1024, [&] {
        for (const Reading& c : cases) {
            direct.push_back(ReadTolerantContentLength(c.text));
            CHttpResponseFieldManager response;
            response.SetField(HTTP_KW_VERSION, "1.1 200 OK", 10, false, true);
            response.SetField(HTTP_HDR_CONTENT_LENGTH, c.text, static_cast<uint32_t>(c.text.size()), false, true);
            stored.push_back(response.GetContentLength());
        }
    });
    ASSERT_TRUE(ran);
    ASSERT_EQ(direct.size(), std::size(cases));
    ASSERT_EQ(stored.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(Escaped(cases[i].text.substr(0, 16)));
        EXPECT_EQ(direct[i], cases[i].value);
        EXPECT_EQ(stored[i], cases[i].value);
    }
}

}  // namespace
