// SPDX-License-Identifier: MIT
#include "message/KeywordMatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "message/HttpKeywordTable.h"
#include "message/ProtocolDetection.h"

namespace {

struct Outcome {
    int32_t result;
    size_t consumed;
    int32_t id;
    const KeywordNode* resume;
};

// id and resume start as markers, so that a write where none belongs shows.
const KeywordNode* const kNoResume = reinterpret_cast<const KeywordNode*>(&kNoResume);
constexpr int32_t kNoId = -12345;

Outcome Match(const KeywordMatcher& matcher, std::string_view bytes, const KeywordNode* start = nullptr) {
    Outcome out{-1, 999, kNoId, kNoResume};
    out.result = matcher.Match(start, &out.resume, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                               &out.consumed, &out.id);
    return out;
}

// One input and what Match answers for it: consumed and id are checked on 0.
struct MatchCase {
    std::string bytes;
    int32_t result;
    size_t consumed;
    int32_t id;
};

// With untouched, also that id is written only for a match and the resume
// slot only when the input is cut.
void ExpectOutcomes(const KeywordMatcher& matcher, const std::vector<MatchCase>& cases, bool untouched = false) {
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.bytes);
        const Outcome out = Match(matcher, c.bytes);
        EXPECT_EQ(out.result, c.result);
        if (c.result == 0) {
            EXPECT_EQ(out.consumed, c.consumed);
            EXPECT_EQ(out.id, c.id);
        }
        if (!untouched) continue;
        if (c.result != 0) {
            EXPECT_EQ(out.id, kNoId) << "the id is written only for a match";
        }
        if (c.result != 2) {
            EXPECT_EQ(out.resume, kNoResume) << "the resume slot is written only when cut";
        }
    }
}

std::string Cased(const std::string& text, int (*convert)(int)) {
    std::string out;
    for (const char c : text) out += static_cast<char>(convert(static_cast<unsigned char>(c)));
    return out;
}

int Alternate(int c) {
    static thread_local bool upper = false;
    upper = !upper;
    return upper ? std::toupper(c) : std::tolower(c);
}

TEST(HeaderKeywordMatcher, DocumentedCases) {
    const KeywordMatcher& matcher = GetHeaderKeywordMatcher();
    const std::vector<MatchCase> cases = {
        {"host: example.com", 0, 5, HTTP_HDR_HOST},
        {"HOST: example.com", 0, 5, HTTP_HDR_HOST},
        {"Host:", 0, 5, HTTP_HDR_HOST},
        {"Host :", 1, 0, 0},
        {"Hostx", 1, 0, 0},
        {"Ho", 2, 0, 0},
        {"", 2, 0, 0},
        {"\x01", 1, 0, 0},
        {"\x01Host:", 1, 0, 0},
        {" Host:", 1, 0, 0},
        {"Proxy-Connection: close", 0, 17, HTTP_HDR_PROXY_CONNECTION},
        {"Connection: close", 0, 11, HTTP_HDR_CONNECTION},
        {"X-Cache: HIT", 0, 8, HTTP_HDR_X_CACHE},
        {"X-Cache-Lookup: MISS", 0, 15, HTTP_HDR_X_CACHE_LOOKUP},
        {"X-Cache", 2, 0, 0},  // both ":" and "-Lookup:" may follow
        {"X-Cache-", 2, 0, 0},
        {"X-Cache ", 1, 0, 0},
        {"Accept:", 0, 7, HTTP_HDR_ACCEPT},
        {"Accept-Encoding:", 0, 16, HTTP_HDR_ACCEPT_ENCODING},
        {"Accept-", 2, 0, 0},
        {"GET /", 0, 4, HTTP_METHOD_GET},
        {"get\t/", 1, 0, 0},
        {"HTTP/1.1 200", 0, 5, HTTP_KW_VERSION},
        {"\r\nrest", 0, 2, HTTP_KW_CRLF},
        {"\nrest", 0, 1, HTTP_KW_LF},
        {"\r", 2, 0, 0},
        {"\rx", 1, 0, 0},
        {"X-Custom: 1", 1, 0, 0},
        {"\xC8OST:", 1, 0, 0},  // bytes above 0x7F are not folded
    };
    ExpectOutcomes(matcher, cases, true);
}

// Every keyword of the table, in every letter case, followed by a value.
TEST(HeaderKeywordMatcher, FindsEveryKeywordWithoutRegardToCase) {
    const KeywordMatcher& matcher = GetHeaderKeywordMatcher();
    for (const auto& [id, text] : GetHttpKeywordTable()) {
        for (const std::string& spelled :
             {text, Cased(text, [](int c) { return std::tolower(c); }),
              Cased(text, [](int c) { return std::toupper(c); }), Cased(text, Alternate)}) {
            SCOPED_TRACE(spelled);
            const Outcome out = Match(matcher, spelled + " value:GET HTTP/");
            EXPECT_EQ(out.result, 0);
            EXPECT_EQ(out.consumed, text.size());
            EXPECT_EQ(out.id, id);
        }
    }
}

// A name is compared a word or sixteen bytes at a time, as the bytes at hand
// allow: the line ending at its colon and the line going on answer alike, and
// only letters compare without regard to case ('-' is no '\r', though the
// two differ in the case bit alone).
TEST(HeaderKeywordMatcher, NamesCompareAlikeShortOrLong) {
    const KeywordMatcher& matcher = GetHeaderKeywordMatcher();
    for (const auto& [id, text] : GetHttpKeywordTable()) {
        if (text.back() != ':') continue;
        std::string nearMiss = text;
        std::replace(nearMiss.begin(), nearMiss.end(), '-', '\r');
        for (const std::string suffix : {"", " value of a line that goes on:GET HTTP/1.1"}) {
            for (const std::string& spelled :
                 {Cased(text, [](int c) { return std::toupper(c); }), Cased(text, Alternate)}) {
                SCOPED_TRACE(spelled + suffix);
                const Outcome out = Match(matcher, spelled + suffix);
                EXPECT_EQ(out.result, 0);
                EXPECT_EQ(out.id, id);
            }
            if (nearMiss == text) continue;
            SCOPED_TRACE(nearMiss + suffix);
            const Outcome out = Match(matcher, nearMiss + suffix);
            EXPECT_FALSE(out.result == 0 && out.id == id);
        }
    }
}

// A keyword cut at any byte continues from the resume node; consumed counts
// only the bytes of the second call.
TEST(HeaderKeywordMatcher, ResumesAcrossEveryCut) {
    const KeywordMatcher& matcher = GetHeaderKeywordMatcher();
    for (const auto& [id, text] : GetHttpKeywordTable()) {
        for (size_t cut = 0; cut < text.size(); ++cut) {
            SCOPED_TRACE(testing::Message() << text << " cut at " << cut);
            const Outcome first = Match(matcher, std::string_view(text).substr(0, cut));
            ASSERT_EQ(first.result, 2);
            ASSERT_NE(first.resume, kNoResume);
            ASSERT_NE(first.resume, nullptr);
            const std::string rest = text.substr(cut) + "x";
            const Outcome second = Match(matcher, rest, first.resume);
            EXPECT_EQ(second.result, 0);
            EXPECT_EQ(second.consumed, text.size() - cut);
            EXPECT_EQ(second.id, id);

            // Three pieces: the middle call resumes as well.
            if (cut + 1 < text.size()) {
                const Outcome middle = Match(matcher, std::string_view(text).substr(cut, 1), first.resume);
                ASSERT_EQ(middle.result, 2);
                const Outcome last = Match(matcher, text.substr(cut + 1), middle.resume);
                EXPECT_EQ(last.result, 0);
                EXPECT_EQ(last.consumed, text.size() - cut - 1);
                EXPECT_EQ(last.id, id);
            }
        }
    }
}

TEST(HeaderKeywordMatcher, ResumedMismatch) {
    const KeywordMatcher& matcher = GetHeaderKeywordMatcher();
    const Outcome first = Match(matcher, "Ho");
    ASSERT_EQ(first.result, 2);
    EXPECT_EQ(Match(matcher, "st :", first.resume).result, 1);
    EXPECT_EQ(Match(matcher, "ST: x", first.resume).consumed, 3u);
    EXPECT_EQ(Match(matcher, "", first.resume).result, 2);
}

// Every prefix from a heap block of exactly its size: a read past the
// length shows under the address sanitizer.
TEST(HeaderKeywordMatcher, NeverReadsPastTheLength) {
    const KeywordMatcher& matcher = GetHeaderKeywordMatcher();
    for (const auto& [id, text] : GetHttpKeywordTable()) {
        for (size_t n = 0; n <= text.size(); ++n) {
            SCOPED_TRACE(testing::Message() << text << " first " << n);
            auto block = std::make_unique<uint8_t[]>(n);
            std::memcpy(block.get(), text.data(), n);
            size_t consumed = 0;
            int32_t matched = 0;
            const KeywordNode* resume = nullptr;
            const int32_t rc = matcher.Match(nullptr, &resume, block.get(), n, &consumed, &matched);
            EXPECT_EQ(rc, n == text.size() ? 0 : 2);
            if (rc == 0) {
                EXPECT_EQ(matched, id);
            }
        }
    }
}

// Header names are found by hashing the name before the first colon, other
// keywords by the walk. Lines near every keyword (re-cased, one byte changed,
// the colon moved, cut short) must get the answer of a plain prefix compare
// over the whole table.
TEST(HeaderKeywordMatcher, AgreesWithAPrefixCompareOverTheTable) {
    const KeywordMatcher& matcher = GetHeaderKeywordMatcher();
    auto fold = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    auto reference = [&](std::string_view line) {
        Outcome out{1, 0, kNoId, kNoResume};
        for (const auto& [id, text] : GetHttpKeywordTable()) {
            const size_t n = std::min(line.size(), text.size());
            bool same = true;
            for (size_t i = 0; i < n && same; ++i) same = fold(line[i]) == fold(text[i]);
            if (!same) continue;
            if (n == text.size()) return Outcome{0, n, id, kNoResume};
            out.result = 2;
        }
        return out;
    };
    std::vector<std::string> lines;
    const std::string bytes = std::string("aZ:- \r\n\t\x80\xC1") + '\0';
    for (const auto& [id, text] : GetHttpKeywordTable()) {
        const std::string line = text + " v:w";
        lines.push_back(Cased(line, Alternate));
        for (size_t i = 0; i < line.size(); ++i) {
            lines.push_back(line.substr(0, i));
            for (const char b : bytes) {
                std::string changed = line;
                changed[i] = b;
                lines.push_back(changed);
                lines.push_back(line.substr(0, i) + b + line.substr(i));
            }
        }
    }
    for (int n = 0; n < 2000; ++n) {
        std::string line;
        for (int k = std::rand() % 40; k > 0; --k) line += bytes[std::rand() % bytes.size()];
        lines.push_back(line);
    }
    for (const std::string& line : lines) {
        SCOPED_TRACE(testing::PrintToString(line));
        const Outcome want = reference(line);
        const Outcome got = Match(matcher, line);
        ASSERT_EQ(got.result, want.result);
        if (want.result == 0) {
            EXPECT_EQ(got.consumed, want.consumed);
            EXPECT_EQ(got.id, want.id);
        }
    }
}

TEST(DetectionMatcher, DocumentedCases) {
    const KeywordMatcher& matcher = GetDetectionMatcher();
    const std::vector<MatchCase> cases = {
        {"get /index.html", 0, 4, HTTP_METHOD_GET},
        {"GET", 2, 0, 0},
        {"GETS", 1, 0, 0},
        {"GETx", 1, 0, 0},
        {"HTTP/1.1 200 OK", 0, 5, HTTP_KW_VERSION},
        {"patch /", 0, 6, HTTP_METHOD_PATCH},
        {"Host: a", 1, 0, 0},  // header names are not detection keywords
        {"\r\n", 1, 0, 0},
    };
    ExpectOutcomes(matcher, cases);
}

TEST(DetectionKeywordTable, TheMethodsAndTheVersionKeyword) {
    const DetectionKeywordTable table = BuildDetectionKeywordTable();
    ASSERT_EQ(table.size(), 10u);
    for (const int32_t id : {2, 3, 4, 5, 6, 7, 8, 9, 10, 12}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(table.count(id), 1u);
        EXPECT_EQ(table.at(id), GetHttpKeywordTable().at(id));
    }
}

TEST(KeywordMatcher, UnbuiltAndEmptyMatchersMatchNothing) {
    const KeywordMatcher unbuilt;
    EXPECT_EQ(Match(unbuilt, "GET ").result, 1);
    EXPECT_EQ(Match(unbuilt, "").result, 1);
    EXPECT_EQ(unbuilt.Match(nullptr, nullptr, nullptr, 0, nullptr, nullptr), 1);

    KeywordMatcher empty;
    empty.Build({});
    EXPECT_EQ(Match(empty, "GET ").result, 1);
    EXPECT_EQ(Match(empty, "").result, 1);
}

TEST(KeywordMatcher, BuildRules) {
    KeywordMatcher matcher;
    // "AB" and "ab" share a node; "ab" comes later in byte order and wins.
    // "c" ends where "cd" would go on: the first terminal reached is reported.
    matcher.Build({{"AB", 7}, {"ab", 9}, {"c", 3}, {"cd", 4}, {"x-y", 5}});
    const std::vector<MatchCase> cases = {
        {"Ab", 0, 2, 9}, {"aB!", 0, 2, 9}, {"cd", 0, 1, 3}, {"C", 0, 1, 3}, {"X-Y", 0, 3, 5},
        {"x-", 2, 0, 0}, {"xy", 1, 0, 0},  {"b", 1, 0, 0},  {"d", 1, 0, 0}, {"", 2, 0, 0},
    };
    ExpectOutcomes(matcher, cases);
}

// A missing resume slot or output pointers are simply not written.
TEST(KeywordMatcher, OptionalOutputs) {
    const KeywordMatcher& matcher = GetHeaderKeywordMatcher();
    const auto* bytes = reinterpret_cast<const uint8_t*>("Ho");
    EXPECT_EQ(matcher.Match(nullptr, nullptr, bytes, 2, nullptr, nullptr), 2);
    EXPECT_EQ(matcher.Match(nullptr, nullptr, reinterpret_cast<const uint8_t*>("Host:"), 5, nullptr, nullptr), 0);
}

// ---- First use from several threads -------------------------------------------

// Threads released together make the very first calls; each must receive the
// same matcher, already able to match. A death-test child re-runs only this
// test, so no earlier test has built the matcher.
bool RaceFirstUse(const KeywordMatcher& (*get)(), const char* keyword, int32_t id) {
    constexpr int kThreads = 8;
    std::atomic<int> waiting{kThreads};
    std::atomic<bool> go{false};
    std::vector<const KeywordMatcher*> seen(kThreads, nullptr);
    std::vector<int> works(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            waiting.fetch_sub(1);
            while (!go.load()) std::this_thread::yield();
            const KeywordMatcher& matcher = get();
            seen[t] = &matcher;
            size_t consumed = 0;
            int32_t matched = 0;
            const auto* bytes = reinterpret_cast<const uint8_t*>(keyword);
            works[t] = matcher.Match(nullptr, nullptr, bytes, std::strlen(keyword), &consumed, &matched) == 0 &&
                               matched == id && consumed == std::strlen(keyword)
                           ? 1
                           : 0;
        });
    }
    while (waiting.load() != 0) std::this_thread::yield();
    go.store(true);
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        if (seen[t] != seen[0] || works[t] != 1) return false;
    }
    return true;
}

TEST(KeywordMatcherFirstUse, HeaderMatcher) {
#if GTEST_HAS_DEATH_TEST
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(RaceFirstUse(GetHeaderKeywordMatcher, "Upgrade:", HTTP_HDR_UPGRADE) ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
#else
    EXPECT_TRUE(RaceFirstUse(GetHeaderKeywordMatcher, "Upgrade:", HTTP_HDR_UPGRADE));
#endif
}

TEST(KeywordMatcherFirstUse, DetectionMatcher) {
#if GTEST_HAS_DEATH_TEST
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(RaceFirstUse(GetDetectionMatcher, "PATCH ", HTTP_METHOD_PATCH) ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
#else
    EXPECT_TRUE(RaceFirstUse(GetDetectionMatcher, "PATCH ", HTTP_METHOD_PATCH));
#endif
}

}  // namespace
