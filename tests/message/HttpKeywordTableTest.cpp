// SPDX-License-Identifier: MIT
#include "message/HttpKeywordTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <thread>
#include <vector>

namespace {

// One expected entry of the table. The length is written out by hand beside the text, so a
// trailing blank or colon lost in both places would still be noticed.
struct Row {
    int32_t id;
    const char* text;
    size_t length;
};

// The identifiers travel between components, so every value is fixed.
constexpr Row kRows[] = {
    {2, "HEAD ", 5},
    {3, "GET ", 4},
    {4, "POST ", 5},
    {5, "PUT ", 4},
    {6, "DELETE ", 7},
    {7, "TRACE ", 6},
    {8, "OPTIONS ", 8},
    {9, "CONNECT ", 8},
    {10, "PATCH ", 6},
    {12, "HTTP/", 5},
    {13, "Host:", 5},
    {14, "Proxy-Connection:", 17},
    {15, "Referer:", 8},
    {16, "User-Agent:", 11},
    {17, "Accept:", 7},
    {18, "Accept-Encoding:", 16},
    {19, "Accept-Language:", 16},
    {20, "Accept-Charset:", 15},
    {21, "Accept-Ranges:", 14},
    {22, "Transfer-Encoding:", 18},
    {23, "Cookie:", 7},
    {24, "Server:", 7},
    {25, "Connection:", 11},
    {26, "Keep-Alive:", 11},
    {27, "Date:", 5},
    {28, "Location:", 9},
    {29, "Last-Modified:", 14},
    {30, "ETag:", 5},
    {31, "Cache-Control:", 14},
    {32, "Vary:", 5},
    {33, "Via:", 4},
    {34, "Content-Length:", 15},
    {35, "Content-Type:", 13},
    {36, "Content-Encoding:", 17},
    {37, "x-flash-version:", 16},
    {38, "x-sessioncookie:", 16},
    {39, "X-Powered-By:", 13},
    {40, "X-Vary-Option:", 14},
    {41, "X-Cache:", 8},
    {42, "X-Cache-Lookup:", 15},
    {43, "Upgrade:", 8},
    {46, "\r\n", 2},
    {47, "\n", 1},
};

TEST(HttpKeywordTable, HoldsExactlyTheFixedRows) {
    const HttpKeywordTable& table = GetHttpKeywordTable();
    // The loop below proves that the 43 listed rows are present; this count proves that there are
    // no others. A new keyword needs a new row here and a new count, also in RaceFirstUse.
    EXPECT_EQ(table.size(), 43u);
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.id);
        const auto it = table.find(row.id);
        ASSERT_NE(it, table.end());
        EXPECT_EQ(it->second, row.text);
        EXPECT_EQ(it->second.size(), row.length);
        // KeywordText must agree with the table, since recorded request, status and header lines
        // begin with this text.
        EXPECT_EQ(KeywordText(row.id), row.text);
    }
}

TEST(HttpKeywordTable, IdentifiersOutsideTheTableHaveNoName) {
    const HttpKeywordTable& table = GetHttpKeywordTable();
    // 11, 44 and 45 are gaps between used identifiers, 48 is the first one after the last, and the
    // negative and extreme values check that a lookup cannot run outside the table. An unknown
    // identifier yields an empty text.
    for (const int32_t id : {0, 1, 11, 44, 45, 48, 49, 100, 255, 256, -1, std::numeric_limits<int32_t>::max(),
                             std::numeric_limits<int32_t>::min()}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(table.count(id), 0u);
        EXPECT_EQ(KeywordText(id), "");
    }
}

// The ranges other components branch on, and what the matcher relies on:
// stopping at the first complete keyword always finds the whole keyword.
TEST(HttpKeywordTable, RangesAndPrefixFreedom) {
    const HttpKeywordTable& table = GetHttpKeywordTable();
    auto folded = [](const std::string& text) {
        std::string out;
        // The cast matters because tolower is undefined for negative values other than EOF, which
        // a signed char can hold.
        for (const char c : text) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    for (const auto& [id, text] : table) {
        SCOPED_TRACE(text);
        EXPECT_EQ(IsMethodId(id), id >= 2 && id <= 10);
        EXPECT_EQ(IsHeaderNameId(id), id >= 13 && id <= 43);
        if (IsMethodId(id)) {
            EXPECT_EQ(text.back(), ' ');
        }
        // The closing colon is part of the keyword, and prefix freedom depends on it: without it
        // "Accept" would be a prefix of "Accept-Ranges:".
        if (IsHeaderNameId(id)) {
            EXPECT_EQ(text.back(), ':');
        }
        for (const auto& [otherId, other] : table) {
            // A text is always a prefix of itself, so an entry is not compared with itself. Each
            // other pair is visited in both directions.
            if (otherId == id) continue;
            // With start position 0, rfind can match only at index 0, so the result 0 means
            // "begins with". "\n" passes against "\r\n" because it occurs there at index 1, not at
            // the start.
            EXPECT_NE(folded(other).rfind(folded(text), 0), 0u) << "prefix of " << other;
        }
    }
    EXPECT_FALSE(IsMethodId(HTTP_METHOD_NONE));
    EXPECT_FALSE(IsMethodId(HTTP_KW_VERSION));
    EXPECT_FALSE(IsHeaderNameId(HTTP_KW_PARTIAL));
    EXPECT_FALSE(IsHeaderNameId(HTTP_KW_OTHER_HEADER));
}

// Threads released together make the very first calls; each must see the
// finished table. A fresh process (a death-test child re-running only this
// test) makes sure the table was not built by an earlier test.
bool RaceFirstUse() {
    constexpr int kThreads = 8;
    std::atomic<int> waiting{kThreads};
    std::atomic<bool> go{false};
    // Sized before the threads start, so each thread writes only its own element and needs no
    // lock. The flags are int because vector<bool> packs its elements into shared bits, where
    // neighbouring writes would race.
    std::vector<const HttpKeywordTable*> seen(kThreads, nullptr);
    std::vector<int> complete(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread reports in before it spins on go. The main thread opens the gate only
            // when the count has reached 0, so no thread makes its call before all 8 are running.
            waiting.fetch_sub(1);
            while (!go.load()) std::this_thread::yield();
            const HttpKeywordTable& table = GetHttpKeywordTable();
            seen[t] = &table;
            complete[t] = table.size() == 43 && KeywordText(HTTP_HDR_UPGRADE) == "Upgrade:" ? 1 : 0;
        });
    }
    while (waiting.load() != 0) std::this_thread::yield();
    go.store(true);
    // Joining comes before reading: only then are the threads' writes to seen and complete visible
    // here without a race.
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        // All threads must have got the same object, and each must have found it full at the
        // moment of its own call.
        if (seen[t] != seen[0] || complete[t] != 1) return false;
    }
    return true;
}

TEST(HttpKeywordTable, ConcurrentFirstUseGivesOneFinishedTable) {
#if GTEST_HAS_DEATH_TEST
    // In this style the child process starts the program again instead of going on from a fork,
    // which would inherit a table that an earlier test had already built.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The outcome travels back as the exit code, 0 for success, because the parent does not see
    // variables set in the child.
    EXPECT_EXIT(std::exit(RaceFirstUse() ? 0 : 1), ::testing::ExitedWithCode(0), "");
#else
    // Without death tests the race runs in this process, where an earlier test may already have
    // built the table. The check still holds but may no longer exercise the first use.
    EXPECT_TRUE(RaceFirstUse());
#endif
}

}  // namespace
