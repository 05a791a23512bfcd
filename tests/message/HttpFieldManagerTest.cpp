// SPDX-License-Identifier: MIT
#include "message/HttpFieldManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "FieldProbes.h"
#include "message/HttpKeywordTable.h"
#include "message/HttpRequestFieldManager.h"

namespace {

using messagetest::Escaped;
using messagetest::FieldProbe;

// Starts from the marker "<absent>" and ignores the result of GetField, which leaves the output
// alone when nothing is stored. A caller can therefore tell a field that was never stored
// ("<absent>") from one stored with an empty value ("").
std::string Field(const FieldProbe& store, int32_t id) {
    std::string out = "<absent>";
    store.GetField(id, out);
    return out;
}

// ---- Storing fields ----------------------------------------------------------

TEST(FieldStore, AppendToAnAbsentValueStoresItAfresh) {
    FieldProbe store;
    // The third argument is the number of bytes to take, the fourth asks to append, the fifth says
    // the value is complete. With nothing stored yet, append true begins a new value instead of
    // failing, and the next call joins on to it: "text" and "/html" give "text/html".
    EXPECT_EQ(store.SetField(HTTP_HDR_ACCEPT, "text", 4, true, false), 0);
    EXPECT_EQ(Field(store, HTTP_HDR_ACCEPT), "text");
    EXPECT_EQ(store.SetField(HTTP_HDR_ACCEPT, "/html", 5, true, true), 0);
    EXPECT_EQ(Field(store, HTTP_HDR_ACCEPT), "text/html");
}

TEST(FieldStore, SecondOccurrenceReplacesTheFirst) {
    FieldProbe store;
    store.SetField(HTTP_HDR_COOKIE, " a=1", 4, false, true);
    store.SetField(HTTP_HDR_COOKIE, " b=2", 4, false, true);
    EXPECT_EQ(Field(store, HTTP_HDR_COOKIE), "b=2");
    // A line cut by a chunk end starts with append false, so it replaces too.
    store.SetField(HTTP_HDR_COOKIE, " c", 2, false, false);
    // This completing call trims the joined value, not just its own piece: " c" and "=3" make "
    // c=3", stored as "c=3". The blank came with the earlier piece, so trimming the last piece
    // alone would leave it there.
    store.SetField(HTTP_HDR_COOKIE, "=3", 2, true, true);
    EXPECT_EQ(Field(store, HTTP_HDR_COOKIE), "c=3");
}

TEST(FieldStore, StoresOnlyTheGivenLength) {
    FieldProbe store;
    // Only 3 of the 11 characters count, so the rest of the buffer must not leak into the value.
    // The named path below has to keep to the same rule.
    store.SetField(HTTP_HDR_DATE, "Mon, 01 Jan", 3, false, true);
    EXPECT_EQ(Field(store, HTTP_HDR_DATE), "Mon");
    store.SetNamedField("X-A", "abcdef", 2, false, true);
    EXPECT_EQ(store.NamedFields().at("X-A"), "ab");
}

// A store on the scan path keeps no unlisted value, which nothing there reads.
TEST(FieldStore, UnlistedValuesAreKeptOnlyWhenAskedFor) {
    // The other tests here read named values from a FieldProbe without calling KeepNamedFields, so
    // this one needs the plain request store, where keeping them is off at first.
    CHttpRequestFieldManager store;
    EXPECT_EQ(store.SetNamedField("X-A", "abcdef", 6, false, true), FIELD_OK);
    EXPECT_EQ(store.SetNamedField("X-B", "ab", 2, false, false), FIELD_OK);
    EXPECT_EQ(store.SetNamedField("X-B", "cd", 2, true, true), FIELD_OK);
    EXPECT_TRUE(store.NamedFields().empty());
    // Turning this on does not bring back earlier values. X-B was offered before and stays lost;
    // X-A appears only because it is sent again.
    store.KeepNamedFields();
    EXPECT_EQ(store.SetNamedField("X-A", "abcdef", 6, false, true), FIELD_OK);
    EXPECT_EQ(store.NamedFields(), (std::map<std::string, std::string>{{"X-A", "abcdef"}}));
}

TEST(FieldStore, CompletionTrimsSpacesAndCarriageReturnsOnly) {
    struct Case {
        std::string value;
        std::string stored;
    };
    // Trimming works from both ends over any mix of blanks and carriage returns and stops at the
    // first other character. A tab or a line feed therefore shields what lies behind it: " a\t "
    // ends as "a\t", and " a\r\n" keeps its \r because the \n comes last. In the final case the
    // explicit sizes keep the text going past the zero byte: 5 bytes go in and the 3 between the
    // blanks come out.
    const Case cases[] = {
        {"  word \r", "word"},
        {"\r word\r\r ", "word"},
        {"   ", ""},
        {"\r\r", ""},
        {"", ""},
        {"\tword", "\tword"},
        {" a\t ", "a\t"},
        {" two words ", "two words"},
        {" a\r\n", "a\r\n"},
        {std::string(" x\0y ", 5), std::string("x\0y", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Escaped(c.value));
        FieldProbe store;
        const auto length = static_cast<uint32_t>(c.value.size());
        store.SetField(HTTP_HDR_SERVER, c.value, length, false, true);
        EXPECT_EQ(Field(store, HTTP_HDR_SERVER), c.stored);
        // The same input goes through the named path, so both kinds of field are held to one
        // trimming rule.
        store.SetNamedField("X-Name", c.value, length, false, true);
        EXPECT_EQ(store.NamedFields().at("X-Name"), c.stored);
        // Trimming waits for the completing call.
        store.SetField(HTTP_HDR_VIA, c.value, length, false, false);
        EXPECT_EQ(Field(store, HTTP_HDR_VIA), c.value);
    }
}

TEST(FieldStore, NamedFieldsAreCaseSensitiveAndNeverListed) {
    FieldProbe store;
    store.SetNamedField("X-Custom", " one", 4, false, true);
    store.SetNamedField("x-custom", " two", 4, false, true);
    // Length 2 takes only " t", which joins the completed "one" to give "one t"; the next call
    // makes it "one three " and trims the end. The blank in the middle stays because trimming
    // works on the ends only. Appending after a completed value is allowed.
    store.SetNamedField("X-Custom", " three", 2, true, false);
    store.SetNamedField("X-Custom", "hree ", 5, true, true);
    EXPECT_EQ(store.NamedFields().size(), 2u);
    EXPECT_EQ(store.NamedFields().at("X-Custom"), "one three");
    EXPECT_EQ(store.NamedFields().at("x-custom"), "two");
    // Named fields live apart from the listed ones and add nothing to the header line count, so a
    // caller who wants them has to ask for them separately.
    EXPECT_TRUE(store.ListedFields().empty());
    EXPECT_EQ(store.GetHeaderLineCount(), 0u);
}

TEST(FieldStore, PendingLineStatesAreNeverStored) {
    FieldProbe store;
    // Both identifiers describe the state of a line rather than a field. The calls report success,
    // so a result of 0 does not prove that something was stored.
    EXPECT_EQ(store.SetField(HTTP_KW_PARTIAL, "Ho", 2, false, false), 0);
    EXPECT_EQ(store.SetField(HTTP_KW_OTHER_HEADER, "x", 1, false, true), 0);
    EXPECT_TRUE(store.ListedFields().empty());
}

TEST(FieldStore, GetFieldOfAnAbsentIdentifierLeavesTheOutput) {
    FieldProbe store;
    std::string out = "untouched";
    // 8 is the result for a field that is not stored. A field that trims down to nothing is still
    // present: the " " stored below gives result 0 and overwrites the output with "".
    EXPECT_EQ(store.GetField(HTTP_HDR_HOST, out), 8);
    EXPECT_EQ(out, "untouched");
    store.SetField(HTTP_HDR_HOST, " ", 1, false, true);
    EXPECT_EQ(store.GetField(HTTP_HDR_HOST, out), 0);
    EXPECT_EQ(out, "");
}

// ---- Version ---------------------------------------------------------------

TEST(FieldStore, ParseVersion) {
    // Result 0 is success and 1 is failure. The text has to begin with a digit, a dot and a digit,
    // and what follows is ignored: "1.0 200 OK" reads as 1.0, while "11.1" fails because its
    // second character is no dot. Leading blanks are not skipped. Versions above 1.1 succeed but
    // are stored as 1.1, so "9.9" gives 1 and 1.
    struct Case {
        std::string text;
        int32_t result;
        uint32_t major;
        uint32_t minor;
    };
    // Each store holds 0.7 before the parse; a failure must leave it.
    const Case cases[] = {
        {"1.1", 0, 1, 1},  {"1.0", 0, 1, 0},  {"0.9", 0, 0, 9}, {"0.0", 0, 0, 0},  {"2.0", 0, 1, 1},
        {"1.5", 0, 1, 1},  {"1.12", 0, 1, 1}, {"9.9", 0, 1, 1}, {"1.1x", 0, 1, 1}, {"1.0 200 OK", 0, 1, 0},
        {"11.1", 1, 0, 7}, {"1.x", 1, 0, 7},  {"1,1", 1, 0, 7}, {"a.1", 1, 0, 7},  {" 1.1", 1, 0, 7},
        {"1.", 1, 0, 7},   {"1", 1, 0, 7},    {"", 1, 0, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FieldProbe store;
        store.SetVersion(0, 7);
        EXPECT_EQ(store.ParseVersion(c.text), c.result);
        // No case expects 99, so a GetVersion that left its outputs unwritten would show up here.
        uint32_t major = 99;
        uint32_t minor = 99;
        store.GetVersion(major, minor);
        EXPECT_EQ(major, c.major);
        EXPECT_EQ(minor, c.minor);
    }
}

TEST(FieldStore, SetVersionCapsAtOnePointOne) {
    struct Case {
        uint32_t major, minor, storedMajor, storedMinor;
    };
    // The cap applies to the version as a pair, not to each number. 2.0 becomes 1.1 rather than
    // 1.0, and 0.9 keeps its 9 although 9 is greater than 1.
    const Case cases[] = {
        {0, 0, 0, 0}, {0, 9, 0, 9}, {1, 0, 1, 0}, {1, 1, 1, 1}, {1, 2, 1, 1}, {2, 0, 1, 1}, {0xFFFFFFFF, 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor);
        FieldProbe store;
        store.SetVersion(c.major, c.minor);
        uint32_t major = 99;
        uint32_t minor = 99;
        store.GetVersion(major, minor);
        EXPECT_EQ(major, c.storedMajor);
        EXPECT_EQ(minor, c.storedMinor);
    }
}

// ---- Transfer-Encoding -------------------------------------------------------

// Codings are a list in any letter case, as servers read it; the body is
// chunked when chunked is the last coding.
TEST(FieldStore, IsChunkedWantsChunkedAsTheLastCoding) {
    struct Case {
        const char* value;  // null: no Transfer-Encoding at all
        bool chunked;
    };
    // The list is split at commas, and blanks, tabs and empty elements are dropped, so
    // "gzip,chunked , " still ends in chunked. The last element must then match as a whole word:
    // "xchunkedy", "chunke" and "chunked;q=1" do not.
    const Case cases[] = {
        {nullptr, false},      {"chunked", true}, {" gzip, chunked", true}, {"gzip,chunked , ", true},
        {"\tChunked\t", true}, {"CHUNKED", true}, {"xchunkedy", false},     {"chunked, gzip", false},
        {"chunke", false},     {"", false},       {"gzip, deflate", false}, {"chunked;q=1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "<none>");
        FieldProbe store;
        // A null value skips the store, so IsChunked is asked about a field that does not exist,
        // and strlen is never called on null.
        if (c.value != nullptr) {
            store.SetField(HTTP_HDR_TRANSFER_ENCODING, c.value, static_cast<uint32_t>(std::strlen(c.value)), false,
                           true);
        }
        EXPECT_EQ(store.IsChunked(), c.chunked);
    }
}

// ---- Body buffer -------------------------------------------------------------

std::vector<uint8_t> Pattern(size_t count, uint8_t seed) {
    std::vector<uint8_t> bytes(count);
    // The cast wraps at 256. Steps of 7 make neighbouring bytes differ, so shifted or partly
    // copied data shows: seed 3 gives 3, 10, 17 and so on.
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

TEST(FieldStore, AllocateBody) {
    {
        SCOPED_TRACE("size 0 is nothing to allocate");
        FieldProbe store;
        const uint32_t zero = 0;
        // Result 1 means that no buffer was made. A null pointer asks for the content length
        // instead, and that is still 0 in a new FieldProbe, so it ends the same way.
        EXPECT_EQ(store.AllocateBody(&zero), 1);
        EXPECT_EQ(store.GetBodyCapacity(), 0u);
        EXPECT_EQ(store.AllocateBody(nullptr), 1);  // content length 0
    }
    {
        SCOPED_TRACE("null size means the content length");
        FieldProbe store;
        // Set directly so that the case does not depend on how a Content-Length header is read.
        store.contentLength_ = 42;
        EXPECT_EQ(store.AllocateBody(nullptr), 0);
        // Capacity and length are separate: allocation makes room for 42 bytes, but the body stays
        // empty until something is appended.
        EXPECT_EQ(store.GetBodyCapacity(), 42u);
        EXPECT_EQ(store.GetBodyLength(), 0u);
    }
    {
        SCOPED_TRACE("with a buffer it reserves");
        FieldProbe store;
        const uint32_t ten = 10;
        ASSERT_EQ(store.AllocateBody(&ten), 0);
        const auto bytes = Pattern(10, 3);
        ASSERT_EQ(store.AppendBody(bytes.data(), 10), 0);
        // Once there is a buffer, the size means room for that many more bytes. 10 are stored and
        // 5 are asked for, so 15 are needed, and the capacity becomes 16 rather than exactly 15.
        // Length and content must come through the growth unchanged.
        const uint32_t five = 5;
        EXPECT_EQ(store.AllocateBody(&five), 0);
        EXPECT_EQ(store.GetBodyCapacity(), 16u);
        EXPECT_EQ(store.GetBodyLength(), 10u);
        EXPECT_EQ(0, std::memcmp(store.GetBodyData(), bytes.data(), 10));
    }
    {
        SCOPED_TRACE("a first append allocates exactly its count");
        FieldProbe store;
        const auto bytes = Pattern(13, 0);
        ASSERT_EQ(store.AppendBody(bytes.data(), 13), 0);
        // No rounding here, unlike the growth to 16 above: the first allocation matches the 13
        // bytes given.
        EXPECT_EQ(store.GetBodyCapacity(), 13u);
    }
}

TEST(FieldStore, HeadAndBodyFlags) {
    FieldProbe store;
    EXPECT_FALSE(store.IsHeadComplete());
    EXPECT_FALSE(store.IsBodyComplete());
    // The two flags are independent. Completing the head must not complete the body, because a
    // body may still follow.
    store.SetHeadComplete();
    EXPECT_TRUE(store.IsHeadComplete());
    EXPECT_FALSE(store.IsBodyComplete());
    store.SetBodyComplete();
    EXPECT_TRUE(store.IsBodyComplete());
    // A store that is neither request nor response reports no kind and no framing, and completing
    // head and body does not change that.
    EXPECT_EQ(store.GetKind(), HTTP_MESSAGE_NONE);
    EXPECT_EQ(store.GetBodyFraming(), BODY_FRAMING_NONE);
}

}  // namespace
