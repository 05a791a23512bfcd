// SPDX-License-Identifier: MIT
// A chunk size line read as it arrives: its value as peers read it, and
// whether it is a line RFC 9112 allows, the same whole and byte by byte.
#include "stream/ChunkSizeReader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ChunkSizeReader, ValueAndConformanceWholeAndCut) {
    struct Case {
        std::string line;  // without its line feed
        uint32_t value;
        bool conforms;
    };
    const Case cases[] = {
        {"1a", 0x1a, true},
        {"1A;name=value", 0x1a, true},
        {"5 ;ext", 5, true},
        {"5\t", 5, true},
        {"5\r", 5, true},
        {"000000000000000000000010", 0x10, true},
        {"0", 0, true},
        {"", 0, false},
        {";ext", 0, false},
        {" 5", 5, false},
        {"+5", 5, false},
        {"0x10", 0x10, false},
        {"5 junk", 5, false},
        {"1 2", 1, false},
        {"5z", 5, false},
        {"100000000", 0xFFFFFFFFu, false},
        {"5;ext with \"anything\" after", 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ChunkSizeReader whole;
        whole.Feed(c.line);
        EXPECT_EQ(whole.Value(), c.value);
        EXPECT_EQ(whole.Conforms(), c.conforms);
        ChunkSizeReader cut;
        for (const char byte : c.line) cut.Feed(std::string_view(&byte, 1));
        EXPECT_EQ(cut.Value(), c.value);
        EXPECT_EQ(cut.Conforms(), c.conforms);
        EXPECT_EQ(cut.LineBytes(), c.line.size());
    }
}

}  // namespace
