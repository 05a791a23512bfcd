// SPDX-License-Identifier: MIT
// The head phase: lines, keywords and names cut by chunk ends, the header line
// limit and the bound on one head.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "StreamHarness.h"
#include "message/KeywordMatcher.h"
#include "stream/HeadParsing.h"

namespace streamtest {
namespace {

// What the head phase handed to the field manager.
struct FieldCall {
    int32_t id;  // HTTP_KW_OTHER_HEADER for a named field
    std::string name;
    std::string value;
    // Set when a pending line is continued from an earlier chunk, even if no value was handed on
    // before, as with a name cut ahead of its colon. A keyword completed across two chunks counts
    // as a new line and leaves it false.
    bool append;
    // False when the chunk ended before the line did, so more of the same value may follow.
    bool complete;

    // Compares all members, which lets the tests check whole vectors of calls at once.
    bool operator==(const FieldCall&) const = default;
};

// gtest finds this by argument-dependent lookup, so it must stay in FieldCall's namespace for
// failures to show readable calls.
void PrintTo(const FieldCall& c, std::ostream* os) {
    *os << "{" << c.id << ", \"" << c.name << "\", \"" << c.value << "\", " << c.append << ", " << c.complete << "}";
}

// A listed field is known by its id alone, so its name stays empty.
FieldCall Listed(int32_t id, std::string value, bool append, bool complete) {
    return {id, "", std::move(value), append, complete};
}

FieldCall Named(std::string name, std::string value, bool append, bool complete) {
    return {HTTP_KW_OTHER_HEADER, std::move(name), std::move(value), append, complete};
}

// Notes each call and then passes it on to the real store, so a test can check both what the
// parser handed over and what the store made of it.
class RecordingRequestFields : public CHttpRequestFieldManager {
public:
    FieldResult SetField(int32_t id, std::string_view value, uint32_t length, bool append, bool complete) override {
        // The length argument, not the view's own size, says how much of the value counts. The
        // bytes are copied because the view may point into a chunk that is gone when the test
        // compares.
        calls.push_back(Listed(id, std::string(value.substr(0, length)), append, complete));
        return CHttpRequestFieldManager::SetField(id, value, length, append, complete);
    }
    FieldResult SetNamedField(std::string_view name, std::string_view value, uint32_t length, bool append,
                              bool complete) override {
        calls.push_back(Named(std::string(name), std::string(value.substr(0, length)), append, complete));
        return CHttpRequestFieldManager::SetNamedField(name, value, length, append, complete);
    }

    std::vector<FieldCall> calls;
};

// ReadHead over a request store of its own, chunk by chunk.
class HeadParse : public ::testing::Test {
protected:
    // Lifts the line limit so that only the test about it, which sets its own, can run into it.
    HeadParse() { config_.maxHeaderLines = kUnlimited; }

    // The cursor is new for each chunk, while the fields and the line state live on in the
    // fixture; that is how a line cut in one call is resumed in the next. The chunk's bytes must
    // outlive the call when a test looks at cursor_ afterwards, as string literals do.
    uint32_t Parse(std::string_view chunk) {
        cursor_ = ChunkCursor{Bytes(chunk), static_cast<uint32_t>(chunk.size()), &fields_, &line_, &chunked_};
        chunkEnd_ = Bytes(chunk) + chunk.size();
        return ReadHead(&cursor_, config_.maxHeaderLines);
    }

    std::string Field(int32_t id) const {
        std::string value;
        EXPECT_EQ(fields_.GetField(id, value), FIELD_OK) << "field " << id;
        return value;
    }

    CHttpHandlerConfig config_;
    RecordingRequestFields fields_;
    LineParseState line_;
    ChunkedBodyState chunked_;
    ChunkCursor cursor_{};
    const uint8_t* chunkEnd_ = nullptr;
};

TEST_F(HeadParse, WholeHeadInOneChunk) {
    EXPECT_EQ(Parse("GET / HTTP/1.1\r\nHost: a\r\n\r\n"), STREAM_COMPLETE);
    // The keyword "GET " with its space is already taken from the first value, while the blank
    // behind "Host:" is still there; the store trims it, as Host() shows below. The empty line
    // causes no call.
    EXPECT_EQ(fields_.calls, (std::vector<FieldCall>{Listed(HTTP_METHOD_GET, "/ HTTP/1.1", false, true),
                                                     Listed(HTTP_HDR_HOST, " a", false, true)}));
    EXPECT_EQ(cursor_.data, chunkEnd_);
    EXPECT_EQ(cursor_.length, 0u);
    EXPECT_TRUE(fields_.IsHeadComplete());
    EXPECT_EQ(fields_.Host(), "a");
}

TEST_F(HeadParse, CursorStopsBehindTheEmptyLine) {
    EXPECT_EQ(Parse("POST /u HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"), STREAM_COMPLETE);
    // The bytes behind the head are left unread for the body phase.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cursor_.data), cursor_.length), "abc");
}

TEST_F(HeadParse, LineFeedAloneEndsLinesAndTheHead) {
    EXPECT_EQ(Parse("GET /x HTTP/1.1\nHost: h\nX-Other: 1\n\nrest"), STREAM_COMPLETE);
    EXPECT_EQ(fields_.calls,
              (std::vector<FieldCall>{Listed(HTTP_METHOD_GET, "/x HTTP/1.1", false, true),
                                      Listed(HTTP_HDR_HOST, " h", false, true), Named("X-Other", " 1", false, true)}));
    EXPECT_EQ(cursor_.length, 4u);
    // The parser handed over only the text behind the method; the store puts the method back in
    // front.
    EXPECT_EQ(fields_.RequestLine(), "GET /x HTTP/1.1");
}

// A start line that is none ends its message there: the cursor stands behind
// it, where the next message may begin.
TEST_F(HeadParse, RejectedLineEndsThePhase) {
    EXPECT_EQ(Parse("HTTP/1.1 200 OK\r\n\r\n"), STREAM_BAD_LINE) << "a status line in the request stream";
    EXPECT_FALSE(fields_.IsHeadComplete());
    // What is left is the empty line, which is not consumed along with the refused one.
    EXPECT_EQ(cursor_.length, 2u);
}

TEST_F(HeadParse, InvalidCursor) {
    EXPECT_EQ(ReadHead(nullptr, config_.maxHeaderLines), STREAM_INVALID);
    // Each of these cursors lacks just one thing. An empty chunk counts as invalid too, so a
    // caller must not come without bytes.
    ChunkCursor empty{Bytes("x"), 0, &fields_, &line_, &chunked_};
    EXPECT_EQ(ReadHead(&empty, config_.maxHeaderLines), STREAM_INVALID);
    ChunkCursor noFields{Bytes("x"), 1, nullptr, &line_, &chunked_};
    EXPECT_EQ(ReadHead(&noFields, config_.maxHeaderLines), STREAM_INVALID);
    ChunkCursor noLine{Bytes("x"), 1, &fields_, nullptr, &chunked_};
    EXPECT_EQ(ReadHead(&noLine, config_.maxHeaderLines), STREAM_INVALID);
    EXPECT_TRUE(fields_.calls.empty());
}

TEST_F(HeadParse, KeywordCutAfterTwoLettersResumes) {
    EXPECT_EQ(Parse("GET / HTTP/1.1\r\nHo"), STREAM_NEED_MORE);
    // No header is known yet, so no id can be pending; the matcher's position inside the keyword
    // is kept instead and the next chunk goes on from there.
    EXPECT_EQ(line_.pendingId, HTTP_KW_PARTIAL);
    EXPECT_NE(line_.resumePoint, nullptr);
    EXPECT_EQ(Parse("st: abc\r\n\r\n"), STREAM_COMPLETE);
    EXPECT_EQ(fields_.calls.back(), Listed(HTTP_HDR_HOST, " abc", false, true));
    EXPECT_EQ(Field(HTTP_HDR_HOST), "abc");
    // The line is kept whole although "Host" never stood complete in one chunk.
    EXPECT_EQ(fields_.HeaderLines(), std::vector<std::string>{"Host: abc"});
}

TEST_F(HeadParse, ValueCutContinuesWithAppend) {
    EXPECT_EQ(Parse("GET / HTTP/1.1\r\nHost: ab"), STREAM_NEED_MORE);
    // The part of the value at hand is passed on at once and marked incomplete; only the rest
    // comes with the next chunk.
    EXPECT_EQ(fields_.calls.back(), Listed(HTTP_HDR_HOST, " ab", false, false));
    EXPECT_EQ(line_.pendingId, HTTP_HDR_HOST);
    EXPECT_EQ(Parse("c\r\n\r\n"), STREAM_COMPLETE);
    EXPECT_EQ(fields_.calls.back(), Listed(HTTP_HDR_HOST, "c", true, true));
    EXPECT_EQ(Field(HTTP_HDR_HOST), "abc");
    EXPECT_EQ(fields_.Host(), "abc");
    EXPECT_EQ(fields_.HeaderLines(), std::vector<std::string>{"Host: abc"});
}

TEST_F(HeadParse, UnlistedNameCutBeforeItsColon) {
    EXPECT_EQ(Parse("GET / HTTP/1.1\r\nX-Fo"), STREAM_NEED_MORE);
    EXPECT_EQ(line_.pendingId, HTTP_KW_OTHER_HEADER);
    EXPECT_TRUE(line_.nameWithoutColon);
    // Without its colon the name cannot be handed on yet, so its bytes wait in the line state
    // until the rest arrives.
    EXPECT_EQ(line_.savedText, "X-Fo");
    EXPECT_EQ(Parse("o: bar\r\n\r\n"), STREAM_COMPLETE);
    // The append flag is set because the line was pending, although this is the first call for
    // that name.
    EXPECT_EQ(fields_.calls.back(), Named("X-Foo", " bar", true, true));
    EXPECT_EQ(fields_.calls.size(), 2u) << "one named field under the whole name";
}

TEST_F(HeadParse, CutNameFollowedByLineEndIsDropped) {
    EXPECT_EQ(Parse("GET / HTTP/1.1\r\nX-Fo"), STREAM_NEED_MORE);
    // The first line end closes the pending name, which never got a colon; the second is the empty
    // line that ends the head.
    EXPECT_EQ(Parse("\r\n\r\n"), STREAM_COMPLETE);
    EXPECT_TRUE(fields_.HasAnomaly(CAUSE_LINE_WITHOUT_COLON));
    EXPECT_EQ(fields_.calls.size(), 1u) << "only the request line was handed on";
}

TEST_F(HeadParse, BlankPendingNameIsNoLine) {
    // The pending "name" ends blank: it is dropped, and the empty line after
    // it ends the head.
    EXPECT_EQ(Parse("GET / HTTP/1.1\r\n "), STREAM_NEED_MORE);
    EXPECT_EQ(Parse("\r\n\r\nbody"), STREAM_COMPLETE);
    // Exactly "body" remains, so the first line end went to the blank name and only the second
    // ended the head.
    EXPECT_EQ(cursor_.length, 4u);
    EXPECT_EQ(fields_.calls.size(), 1u);
}

// A line's colon stands on that line: a line without one is dropped at its
// own end, as servers skip it, and never takes the lines after it as its name.
TEST_F(HeadParse, ALineWithoutAColonIsDroppedAtItsEnd) {
    EXPECT_EQ(Parse("GET / HTTP/1.1\r\nno colon here\r\nX-A: 1\r\n\r\n"), STREAM_COMPLETE);
    EXPECT_EQ(fields_.calls.size(), 2u) << "the request line and X-A";
    EXPECT_EQ(fields_.calls.back(), Named("X-A", " 1", false, true));
    EXPECT_TRUE(fields_.HasAnomaly(CAUSE_LINE_WITHOUT_COLON));
}

TEST_F(HeadParse, LoneCarriageReturnAtChunkEndIsACutEmptyLine) {
    EXPECT_EQ(Parse("GET / HTTP/1.1\r\nHost: a\r\n\r"), STREAM_NEED_MORE);
    // The CR may be the first half of the empty line, so it is held as a partly matched keyword
    // and neither ends the head nor becomes a name.
    EXPECT_EQ(line_.pendingId, HTTP_KW_PARTIAL);
    EXPECT_EQ(Parse("\nbody"), STREAM_COMPLETE);
    EXPECT_EQ(cursor_.length, 4u);
    EXPECT_EQ(fields_.calls.size(), 2u);
}

TEST_F(HeadParse, LineCutBetweenCrAndLfIsTheWholeLine) {
    // A CR at the end of a chunk is undecided: an LF next makes it part of the line end, anything
    // else part of the value. After "x\r" comes "y", so that CR is kept; of the two in "y\r\r" the
    // LF then claims only the last, which leaves "x\ry\r".
    EXPECT_EQ(Parse("GET /p HTTP/1.1\r"), STREAM_NEED_MORE);
    EXPECT_EQ(Parse("\nHost: a\r"), STREAM_NEED_MORE);
    EXPECT_EQ(Parse("\nUser-Agent: x\r"), STREAM_NEED_MORE);
    EXPECT_EQ(Parse("y\r\r"), STREAM_NEED_MORE) << "a CR that no LF follows is part of the value";
    EXPECT_EQ(Parse("\n\r\n"), STREAM_COMPLETE);
    EXPECT_EQ(fields_.RequestLine(), "GET /p HTTP/1.1");
    EXPECT_EQ(fields_.Host(), "a");
    EXPECT_EQ(fields_.UserAgent(), "x\ry\r");
    EXPECT_EQ(fields_.HeaderLines(), (std::vector<std::string>{"Host: a", "User-Agent: x\ry\r"}));

    RecordingRequestFields whole;
    LineParseState line;
    // The same bytes as the five chunks joined, so what the store holds must not depend on where
    // they were cut.
    const std::string head = "GET /p HTTP/1.1\r\nHost: a\r\nUser-Agent: x\ry\r\r\n\r\n";
    ChunkCursor cursor{Bytes(head), static_cast<uint32_t>(head.size()), &whole, &line, &chunked_};
    ASSERT_EQ(ReadHead(&cursor, config_.maxHeaderLines), STREAM_COMPLETE);
    EXPECT_EQ(whole.HeaderLines(), fields_.HeaderLines());
    EXPECT_EQ(whole.UserAgent(), fields_.UserAgent());
}

// The host's bound on header lines limits what the record keeps, not what
// the head parser reads: the head completes and is named, whole or cut.
TEST_F(HeadParse, HeaderLineLimitHoldsWholeOrCut) {
    // The head below has five header lines, and the first chunk alone already brings three, so the
    // limit is passed before the cut.
    config_.maxHeaderLines = 2;
    const std::string lines = "GET / HTTP/1.1\r\nHost: a\r\nAccept: b\r\nCookie: c\r\n";
    const std::string rest = "Referer: d\r\nUser-Agent: e\r\n\r\n";
    EXPECT_EQ(Parse(lines), STREAM_NEED_MORE);
    EXPECT_EQ(Parse(rest), STREAM_COMPLETE);
    EXPECT_TRUE(fields_.HasAnomaly(CAUSE_TOO_MANY_HEADER_LINES));

    RecordingRequestFields whole;
    LineParseState line;
    const std::string head = lines + rest;
    ChunkCursor cursor{Bytes(head), static_cast<uint32_t>(head.size()), &whole, &line, &chunked_};
    EXPECT_EQ(ReadHead(&cursor, config_.maxHeaderLines), STREAM_COMPLETE) << "the same head in one chunk";
    EXPECT_TRUE(whole.HasAnomaly(CAUSE_TOO_MANY_HEADER_LINES));
    // Compares the kept lines with each other and not with a fixed list: the point is that the cut
    // changes nothing.
    EXPECT_EQ(whole.HeaderLines(), fields_.HeaderLines());
}

// Feeds pieces far past the head bound: the head is still read, but once
// at the bound nothing more is kept, whatever arrives; its end completes it, cut.
void ExpectHeadBoundHolds(const std::function<uint32_t(std::string_view)>& parse, const std::string& start,
                          const std::function<std::string(uint32_t)>& piece, const std::function<size_t()>& held,
                          const CHttpFieldManager& fields) {
    // The loop relies on the head being open after the start. The helper returns void because it
    // uses fatal assertions.
    ASSERT_EQ(parse(start), STREAM_NEED_MORE);
    uint32_t round = 0;
    size_t fed = start.size();
    size_t heldPastBound = 0;
    while (fed < 3 * size_t{CHttpStreamProcessor::kMaxHeadBytes}) {
        const std::string next = piece(round++);
        ASSERT_EQ(parse(next), STREAM_NEED_MORE);
        fed += next.size();
        // Takes one sample once twice the bound has been fed; zero means not sampled yet. Feeding
        // goes on to three times the bound, and the amount held must not have moved since.
        if (heldPastBound == 0 && fed > 2 * size_t{CHttpStreamProcessor::kMaxHeadBytes}) heldPastBound = held();
    }
    EXPECT_LE(held(), size_t{CHttpStreamProcessor::kMaxHeadBytes});
    EXPECT_EQ(held(), heldPastBound) << "nothing more was kept past the bound";
    // After an endless line the first line end closes that line and the second ends the head.
    // After whole header lines the first one already ends it.
    EXPECT_EQ(parse("\r\n\r\n"), STREAM_COMPLETE) << "the end of the head still ends it";
    EXPECT_TRUE(fields.IsHeadComplete());
    // The endless name never gets a colon, so its head may be marked for that instead of for its
    // length.
    EXPECT_TRUE(fields.HasAnomaly(CAUSE_HEAD_TOO_LONG) || fields.HasAnomaly(CAUSE_LINE_WITHOUT_COLON));
}

// Holds no line end and no colon, so the line or name it is added to stays open through all
// rounds.
std::string Filler(char c) { return std::string(60000, c); }

TEST_F(HeadParse, EndlessListedValueReachesTheHeadBound) {
    ExpectHeadBoundHolds([this](std::string_view chunk) { return Parse(chunk); },
                         "GET / HTTP/1.1\r\nCookie: ", [](uint32_t) { return Filler('c'); },
                         [this] {
                             // The amount held is the size of the stored value; if the store had
                             // none, the string would stay empty and count as 0.
                             std::string value;
                             fields_.GetField(HTTP_HDR_COOKIE, value);
                             return value.size();
                         },
                         fields_);
}

TEST_F(HeadParse, EndlessUnlistedNameReachesTheHeadBound) {
    // A name without its colon has not reached the store, so what is held has to be measured in
    // the line state.
    ExpectHeadBoundHolds([this](std::string_view chunk) { return Parse(chunk); }, "GET / HTTP/1.1\r\nX-",
                         [](uint32_t) { return Filler('n'); }, [this] { return line_.savedText.size(); }, fields_);
}

TEST_F(HeadParse, EndlessSeriesOfUnlistedHeadersReachesTheHeadBound) {
    // Distinct names, so that every line would be a new field.
    auto lines = [](uint32_t round) {
        // Round and counter together make each name unique, as in "N0-0" and "N1-0". Each piece
        // ends with a whole line, so it runs slightly past 60000 bytes.
        std::string text;
        for (uint32_t i = 0; text.size() < 60000; ++i) {
            text.append("N").append(std::to_string(round)).append("-").append(std::to_string(i)).append(": v\r\n");
        }
        return text;
    };
    // Held here is the number of calls and not of bytes, so the telling check is that the count
    // stands still: past the bound the parser no longer calls the store for new lines.
    ExpectHeadBoundHolds([this](std::string_view chunk) { return Parse(chunk); }, "GET / HTTP/1.1\r\n", lines,
                         [this] { return fields_.calls.size(); }, fields_);
}

// A header line, listed or not, that ends right at the head bound, just
// before it or just past it is kept alike whether its chunk ends behind it
// or the head comes whole: the whole line takes the store's short way, the
// cut one does not.
TEST_F(HeadParse, LineAtTheHeadBoundIsKeptAlikeWholeOrCut) {
    const std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
    const std::string rest = "Host: h\r\n\r\n";
    // One listed and one unlisted name, since they reach the store through different calls.
    for (const std::string name : {"Referer", "X-Ref"}) {
        const std::string line = name + ": http://r.test/\r\n";
        for (const int64_t lfFromBound : {-2, -1, 0, 1, 2}) {
            SCOPED_TRACE(name + " " + std::to_string(lfFromBound));
            // The line's LF stands at kMaxHeadBytes + lfFromBound in the head.
            const size_t padding =
                static_cast<size_t>(int64_t{kMaxHeadBytes} + lfFromBound + 1) - start.size() - 2 - line.size();
            // The padding is chosen so that start, padding, its line end and the line together
            // make kMaxHeadBytes + lfFromBound + 1 bytes, which puts the line's LF at offset
            // kMaxHeadBytes + lfFromBound.
            const std::string head = start + std::string(padding, 'p') + "\r\n" + line + rest;
            const size_t behindLine = head.size() - rest.size();
            // Reads the head with a store and line state of its own, in one piece when cut is the
            // full size and otherwise in two, and returns all that must not depend on the cut.
            auto parse = [&](size_t cut) {
                RecordingRequestFields fields;
                // Asked for before reading, so that the unlisted header can be looked up by name
                // afterwards.
                fields.KeepNamedFields();
                LineParseState state;
                ChunkCursor first{Bytes(head), static_cast<uint32_t>(cut), &fields, &state, &chunked_};
                EXPECT_EQ(ReadHead(&first, kUnlimited), cut == head.size() ? STREAM_COMPLETE : STREAM_NEED_MORE);
                if (cut < head.size()) {
                    ChunkCursor second{Bytes(head) + cut, static_cast<uint32_t>(head.size() - cut), &fields, &state,
                                       &chunked_};
                    EXPECT_EQ(ReadHead(&second, kUnlimited), STREAM_COMPLETE);
                }
                std::map<std::string, std::string> values = fields.NamedFields();
                // Puts the listed header into the same map under its name. Indexing adds an empty
                // entry where there is none, so both kinds of name are looked up alike and the
                // maps stay comparable.
                fields.GetField(HTTP_HDR_REFERER, values["Referer"]);
                return std::make_tuple(fields.HeaderLines(), values, fields.IsHeadCut());
            };
            // The last value byte stands two before the LF. With lfFromBound 1 it is at
            // kMaxHeadBytes - 1, the last offset kept; with 2 it is at kMaxHeadBytes and the
            // closing slash is lost.
            const auto whole = parse(head.size());
            // The value's bytes end before its CR: what passes the bound goes.
            EXPECT_EQ(std::get<1>(whole).at(name), lfFromBound <= 1 ? "http://r.test/" : "http://r.test");
            // The cuts fall behind the LF, between CR and LF, before the CR, inside the value
            // ahead of "st/", and one byte into the following Host line.
            for (const size_t cut : {behindLine, behindLine - 1, behindLine - 2, behindLine - 5, behindLine + 1}) {
                EXPECT_EQ(parse(cut), whole) << "cut at " << cut;
            }
        }
    }
}

// ---- The line helpers ----------------------------------------------------------

TEST(FindLineEnd, Results) {
    struct Case {
        const char* bytes;
        uint32_t count;
        int32_t result;
        int32_t lfAt;  // offset of the line end, for result 0
        uint32_t length;
    };
    // Result 0 means a line end was found, 1 that the bytes hold none, 2 that there were no bytes.
    // The length leaves out the LF and at most one CR before it, so "a\r\r\n" counts 2. With two
    // line ends the first one wins.
    const Case cases[] = {
        {"abc\r\ndef", 8, 0, 4, 3}, {"abc\ndef", 7, 0, 3, 3}, {"\n", 1, 0, 0, 0},    {"\r\n", 2, 0, 1, 0},
        {"a\r\r\n", 4, 0, 3, 2},    {"a\nb\n", 4, 0, 1, 1},   {"abc\r", 4, 1, 0, 0}, {"x", 0, 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes, c.count)));
        const uint8_t* end = nullptr;
        uint32_t length = 99;
        EXPECT_EQ(FindLineEnd(Bytes(c.bytes), c.count, &end, &length), c.result);
        if (c.result == 0) {
            EXPECT_EQ(end, Bytes(c.bytes) + c.lfAt);
            EXPECT_EQ(length, c.length);
        }
    }
    const uint8_t* end = nullptr;
    uint32_t length = 0;
    // Each pointer is null once while the others are valid; all three give 7, which no case above
    // returns.
    EXPECT_EQ(FindLineEnd(nullptr, 1, &end, &length), 7);
    EXPECT_EQ(FindLineEnd(Bytes("\n"), 1, nullptr, &length), 7);
    EXPECT_EQ(FindLineEnd(Bytes("\n"), 1, &end, nullptr), 7);
}

TEST(MatchLineKeyword, Results) {
    const KeywordMatcher& matcher = GetHeaderKeywordMatcher();
    struct Case {
        const char* bytes;
        int32_t result;
        int32_t id;
        // Bytes taken from this chunk, with the character that closes the keyword: "Host:" is 5
        // and "GET " is 4.
        uint32_t matched;
    };
    // Case does not matter, and a keyword must match up to its closing character, so "Hostname"
    // fails where "Host" would need its colon. "Ho" is cut and not refused, since more bytes could
    // still complete it.
    const Case cases[] = {
        {"Host: x", LINE_KEYWORD_MATCHED, HTTP_HDR_HOST, 5},
        {"hOsT:", LINE_KEYWORD_MATCHED, HTTP_HDR_HOST, 5},
        {"GET / HTTP/1.1", LINE_KEYWORD_MATCHED, HTTP_METHOD_GET, 4},
        {"\r\nnext", LINE_KEYWORD_MATCHED, HTTP_KW_CRLF, 2},
        {"\nnext", LINE_KEYWORD_MATCHED, HTTP_KW_LF, 1},
        {"X-Custom: 1", LINE_KEYWORD_NONE, 0, 0},
        {"Hostname: 1", LINE_KEYWORD_NONE, 0, 0},
        {"Ho", LINE_KEYWORD_CUT, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
        // A fresh state for each case, because a resume point left by one would start the next in
        // the middle of a keyword.
        LineParseState state;
        int32_t id = -5;
        uint32_t matched = 0;
        const auto count = static_cast<uint32_t>(std::char_traits<char>::length(c.bytes));
        EXPECT_EQ(MatchLineKeyword(matcher, Bytes(c.bytes), count, state, &id, &matched), c.result);
        if (c.result == LINE_KEYWORD_MATCHED) {
            EXPECT_EQ(id, c.id);
            EXPECT_EQ(matched, c.matched);
        }
        // The resume point is set exactly when the match was cut; after a match or a refusal the
        // next line starts from the beginning.
        EXPECT_EQ(state.resumePoint != nullptr, c.result == LINE_KEYWORD_CUT);
    }

    // This one state is shared by the calls below, so each cut is picked up by the call after it.
    LineParseState state;
    int32_t id = 0;
    uint32_t matched = 0;
    ASSERT_EQ(MatchLineKeyword(matcher, Bytes("Conte"), 5, state, &id, &matched), LINE_KEYWORD_CUT);
    EXPECT_EQ(MatchLineKeyword(matcher, Bytes("nt-Type: x"), 10, state, &id, &matched), LINE_KEYWORD_MATCHED);
    EXPECT_EQ(id, HTTP_HDR_CONTENT_TYPE);
    // "Content-Type:" has 13 bytes and 5 came with the first chunk, so the caller moves on by 8 in
    // the second.
    EXPECT_EQ(matched, 8u) << "only this chunk's bytes count";
    EXPECT_EQ(state.resumePoint, nullptr);

    ASSERT_EQ(MatchLineKeyword(matcher, Bytes("Co"), 2, state, &id, &matched), LINE_KEYWORD_CUT);
    // No keyword goes on this way after "Co", so the bytes from both chunks belong to an unlisted
    // name.
    EXPECT_EQ(MatchLineKeyword(matcher, Bytes("rn: 1"), 5, state, &id, &matched), LINE_KEYWORD_NONE);
    EXPECT_EQ(state.resumePoint, nullptr) << "a failed resumption starts the next match at the root";

    EXPECT_EQ(MatchLineKeyword(matcher, nullptr, 1, state, &id, &matched), LINE_KEYWORD_INVALID);
    EXPECT_EQ(MatchLineKeyword(matcher, Bytes("H"), 0, state, &id, &matched), LINE_KEYWORD_INVALID);
    EXPECT_EQ(MatchLineKeyword(matcher, Bytes("H"), 1, state, nullptr, &matched), LINE_KEYWORD_INVALID);
    EXPECT_EQ(MatchLineKeyword(matcher, Bytes("H"), 1, state, &id, nullptr), LINE_KEYWORD_INVALID);
}

TEST(ContinuePendingLine, Results) {
    CHttpRequestFieldManager fields;
    const std::string bytes = "rest of value\r\nnext";
    const uint8_t* position = Bytes(bytes);

    LineParseState value;
    // The pending id tells which field the next bytes belong to; the function reads it, moves the
    // caller's position and clears it when the line is done.
    value.pendingId = HTTP_HDR_USER_AGENT;
    EXPECT_EQ(ContinuePendingLine(&position, static_cast<uint32_t>(bytes.size()), &fields, &value), 0);
    // 13 bytes of value and 2 of line end.
    EXPECT_EQ(position, Bytes(bytes) + 15) << "behind the line feed";
    EXPECT_EQ(value.pendingId, HTTP_KW_NONE);

    LineParseState open;
    open.pendingId = HTTP_HDR_USER_AGENT;
    position = Bytes(bytes);
    // The four bytes hold no line end, so the result is 2 for more needed and the field stays
    // pending.
    EXPECT_EQ(ContinuePendingLine(&position, 4, &fields, &open), 2);
    EXPECT_EQ(position, Bytes(bytes) + 4) << "every byte taken";
    EXPECT_EQ(open.pendingId, HTTP_HDR_USER_AGENT);

    LineParseState name;
    name.pendingId = HTTP_KW_OTHER_HEADER;
    name.nameWithoutColon = true;
    name.savedText = "Partial";
    position = Bytes(bytes);
    EXPECT_EQ(ContinuePendingLine(&position, static_cast<uint32_t>(bytes.size()), &fields, &name), STREAM_COMPLETE)
        << "a name without a colon is dropped at its line end";

    LineParseState blank;
    blank.pendingId = HTTP_KW_OTHER_HEADER;
    blank.nameWithoutColon = true;
    // Only blanks and a CR were saved, so this is no name at all: the line end is consumed with
    // result 0 and the position stands on the next line.
    blank.savedText = " \r";
    const std::string lineEnd = "\r\nnext";
    position = Bytes(lineEnd);
    EXPECT_EQ(ContinuePendingLine(&position, static_cast<uint32_t>(lineEnd.size()), &fields, &blank), 0);
    EXPECT_EQ(position, Bytes(lineEnd) + 2);

    // Without bytes there is nothing to continue, and the result is the same as for a line still
    // open.
    EXPECT_EQ(ContinuePendingLine(&position, 0, &fields, &value), 2);
    EXPECT_EQ(ContinuePendingLine(nullptr, 1, &fields, &value), 7);
    EXPECT_EQ(ContinuePendingLine(&position, 1, nullptr, &value), 7);
}

TEST(TrimSpaceCr, Cases) {
    // Only spaces and CRs go, and only at the ends. In "\r\n" the leading CR is removed and the LF
    // then stops the trimming; tabs stay as well.
    const std::pair<std::string, std::string> cases[] = {
        {"  a b \r", "a b"}, {"\r\n", "\n"}, {" \r \r", ""}, {"\ta\t", "\ta\t"}, {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        // Trimming works in place, so it needs a copy of the constant input, which the failure
        // message still prints untouched.
        std::string text = input;
        TrimSpaceCr(text);
        EXPECT_EQ(text, expected) << testing::PrintToString(input);
    }
}

}  // namespace
}  // namespace streamtest
