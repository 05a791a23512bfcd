#include "message/HttpFieldManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "FieldProbes.h"
#include "message/HttpKeywordTable.h"

namespace {

using messagetest::Escaped;
using messagetest::FieldProbe;

std::string Field(const FieldProbe& store, int32_t id) {
    std::string out = "<absent>";
    store.GetField(id, out);
    return out;
}

// ---- Storing fields ----------------------------------------------------------

TEST(FieldStore, AppendToAnAbsentValueStoresItAfresh) {
    FieldProbe store;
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
    store.SetField(HTTP_HDR_COOKIE, "=3", 2, true, true);
    EXPECT_EQ(Field(store, HTTP_HDR_COOKIE), "c=3");
}

TEST(FieldStore, StoresOnlyTheGivenLength) {
    FieldProbe store;
    store.SetField(HTTP_HDR_DATE, "Mon, 01 Jan", 3, false, true);
    EXPECT_EQ(Field(store, HTTP_HDR_DATE), "Mon");
    store.SetNamedField("X-A", "abcdef", 2, false, true);
    EXPECT_EQ(store.NamedFields().at("X-A"), "ab");
}

TEST(FieldStore, CompletionTrimsSpacesAndCarriageReturnsOnly) {
    struct Case {
        std::string value;
        std::string stored;
    };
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
    store.SetNamedField("X-Custom", " three", 2, true, false);
    store.SetNamedField("X-Custom", "hree ", 5, true, true);
    EXPECT_EQ(store.NamedFields().size(), 2u);
    EXPECT_EQ(store.NamedFields().at("X-Custom"), "one three");
    EXPECT_EQ(store.NamedFields().at("x-custom"), "two");
    EXPECT_TRUE(store.ListedFields().empty());
    EXPECT_EQ(store.GetHeaderLineCount(), 0u);
}

TEST(FieldStore, PendingLineStatesAreNeverStored) {
    FieldProbe store;
    EXPECT_EQ(store.SetField(HTTP_KW_PARTIAL, "Ho", 2, false, false), 0);
    EXPECT_EQ(store.SetField(HTTP_KW_OTHER_HEADER, "x", 1, false, true), 0);
    EXPECT_TRUE(store.ListedFields().empty());
}

TEST(FieldStore, GetFieldOfAnAbsentIdentifierLeavesTheOutput) {
    FieldProbe store;
    std::string out = "untouched";
    EXPECT_EQ(store.GetField(HTTP_HDR_HOST, out), 8);
    EXPECT_EQ(out, "untouched");
    store.SetField(HTTP_HDR_HOST, " ", 1, false, true);
    EXPECT_EQ(store.GetField(HTTP_HDR_HOST, out), 0);
    EXPECT_EQ(out, "");
}

// ---- Version ---------------------------------------------------------------

TEST(FieldStore, ParseVersion) {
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
    const Case cases[] = {
        {nullptr, false},      {"chunked", true}, {" gzip, chunked", true}, {"gzip,chunked , ", true},
        {"\tChunked\t", true}, {"CHUNKED", true}, {"xchunkedy", false},     {"chunked, gzip", false},
        {"chunke", false},     {"", false},       {"gzip, deflate", false}, {"chunked;q=1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "<none>");
        FieldProbe store;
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
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

TEST(FieldStore, AppendGrowsByTheGoldenRuleOrToWhatIsNeeded) {
    struct Case {
        uint32_t capacity;
        uint32_t held;
        uint32_t appended;
        uint32_t grownTo;
    };
    const Case cases[] = {
        {10, 8, 10, 20},                   // 10 + 10 beats 16.18
        {100, 99, 10, 161},                // 161.8 truncated beats 110
        {10, 10, 1, 16},    {1, 1, 1, 2},  // 1.618 truncates to 1: capacity plus the room
        {10, 4, 6, 10},                    // fits: no growth
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.capacity << "/" << c.held << " + " << c.appended);
        FieldProbe store;
        ASSERT_EQ(store.AllocateBody(&c.capacity), 0);
        const auto first = Pattern(c.held, 1);
        const auto second = Pattern(c.appended, 100);
        ASSERT_EQ(store.AppendBody(first.data(), c.held), 0);
        ASSERT_EQ(store.GetBodyCapacity(), c.capacity);
        ASSERT_EQ(store.AppendBody(second.data(), c.appended), 0);
        EXPECT_EQ(store.GetBodyCapacity(), c.grownTo);
        ASSERT_EQ(store.GetBodyLength(), c.held + c.appended);
        std::vector<uint8_t> expected = first;
        expected.insert(expected.end(), second.begin(), second.end());
        EXPECT_EQ(0, std::memcmp(store.GetBodyData(), expected.data(), expected.size()));
    }
}

TEST(FieldStore, BodyDataIsNullUntilTheFirstByte) {
    FieldProbe store;
    EXPECT_EQ(store.GetBodyData(), nullptr);
    const uint32_t size = 8;
    ASSERT_EQ(store.AllocateBody(&size), 0);
    EXPECT_EQ(store.GetBodyCapacity(), 8u);
    EXPECT_EQ(store.GetBodyLength(), 0u);
    EXPECT_EQ(store.GetBodyData(), nullptr);
    EXPECT_EQ(store.AppendBody(nullptr, 5), 0);
    const uint8_t byte = 'x';
    EXPECT_EQ(store.AppendBody(&byte, 0), 0);
    EXPECT_EQ(store.GetBodyData(), nullptr);
    ASSERT_EQ(store.AppendBody(&byte, 1), 0);
    ASSERT_NE(store.GetBodyData(), nullptr);
    EXPECT_EQ(store.GetBodyData()[0], 'x');
}

TEST(FieldStore, AllocateBody) {
    {
        SCOPED_TRACE("size 0 is nothing to allocate");
        FieldProbe store;
        const uint32_t zero = 0;
        EXPECT_EQ(store.AllocateBody(&zero), 1);
        EXPECT_EQ(store.GetBodyCapacity(), 0u);
        EXPECT_EQ(store.AllocateBody(nullptr), 1);  // content length 0
    }
    {
        SCOPED_TRACE("null size means the content length");
        FieldProbe store;
        store.contentLength_ = 42;
        EXPECT_EQ(store.AllocateBody(nullptr), 0);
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
        EXPECT_EQ(store.GetBodyCapacity(), 13u);
    }
}

TEST(FieldStore, ReserveBodyWithRoomDoesNothing) {
    FieldProbe store;
    const uint32_t ten = 10;
    ASSERT_EQ(store.ReserveBody(&ten), 0);  // no buffer: allocates exactly
    EXPECT_EQ(store.GetBodyCapacity(), 10u);
    const auto bytes = Pattern(4, 0);
    ASSERT_EQ(store.AppendBody(bytes.data(), 4), 0);
    const uint32_t six = 6;
    EXPECT_EQ(store.ReserveBody(&six), 0);
    EXPECT_EQ(store.GetBodyCapacity(), 10u);
    const uint32_t seven = 7;
    EXPECT_EQ(store.ReserveBody(&seven), 0);
    EXPECT_EQ(store.GetBodyCapacity(), 17u);  // capacity plus the room, not length plus the room
    EXPECT_EQ(store.GetBodyLength(), 4u);
}

// A body whose length plus the room cannot be held in 32 bits fails like
// memory exhaustion and loses what was collected. The store's counters are
// faked around a small real block: the failure path allocates nothing.
TEST(FieldStore, ReserveBeyondThirtyTwoBitsFailsAndReleasesTheBody) {
    struct Case {
        uint32_t capacity;
        uint32_t length;
        uint32_t needed;
    };
    const Case cases[] = {
        {0xFFFFFFF0u, 0xFFFFFFF0u, 0x20u},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 1u},
        {0x80000000u, 0x80000000u, 0x80000000u},
        {16u, 16u, 0xFFFFFFF0u},  // real counters: 16 + 0xFFFFFFF0 wraps in 32 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.capacity << "/" << c.length << " + " << c.needed);
        FieldProbe store;
        store.body_ = static_cast<uint8_t*>(std::malloc(16));
        ASSERT_NE(store.body_, nullptr);
        store.bodyCapacity_ = c.capacity;
        store.bodyLength_ = c.length;
        EXPECT_EQ(store.ReserveBody(&c.needed), 5);
        EXPECT_EQ(store.body_, nullptr);
        EXPECT_EQ(store.GetBodyData(), nullptr);
        EXPECT_EQ(store.GetBodyCapacity(), 0u);
        EXPECT_EQ(store.GetBodyLength(), 0u);
    }
}

TEST(FieldStore, AppendBeyondThirtyTwoBitsFails) {
    FieldProbe store;
    store.body_ = static_cast<uint8_t*>(std::malloc(16));
    ASSERT_NE(store.body_, nullptr);
    store.bodyCapacity_ = 0xFFFFFFFFu;
    store.bodyLength_ = 0xFFFFFFF8u;
    const auto bytes = Pattern(16, 0);
    EXPECT_EQ(store.AppendBody(bytes.data(), 16), 5);
    EXPECT_EQ(store.GetBodyData(), nullptr);
    EXPECT_EQ(store.GetBodyLength(), 0u);
}

TEST(GrownBodyCapacity, NearThirtyTwoBits) {
    struct Case {
        uint32_t capacity;
        uint32_t length;
        uint32_t needed;
        uint32_t grown;  // 0: cannot be held
    };
    const Case cases[] = {
        {10, 8, 10, 20},
        {100, 99, 10, 161},
        {0xF0000000u, 0xF0000000u, 0x10u, 0xFFFFFFFFu},  // 1.618 x capacity held to 32 bits
        {0xFFFFFFF0u, 0xFFFFFFF0u, 0x0Fu, 0xFFFFFFFFu},  // exactly 32 bits
        {0xFFFFFFF0u, 0xFFFFFFF0u, 0x10u, 0},
        {0xFFFFFFF0u, 0xFFFFFFF0u, 0x20u, 0},
        {0xFFFFFFFFu, 0x10u, 0xFFFFFFE0u, 0xFFFFFFFFu},  // capacity + room wraps; length + room fits
        {0x80000000u, 0x10u, 0x90000000u, 0xCF1A9FBEu},  // capacity + room wraps; 1.618 x capacity is enough
        {0x80000000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu},
        {0xA0000000u, 0x9FFFFFFFu, 0x60000000u, 0xFFFFFFFFu},
        {0x90000000u, 0x90000000u, 0x6FFFFFFFu, 0xFFFFFFFFu},
        {0x10u, 0x10u, 0xFFFFFFEFu, 0xFFFFFFFFu},
        {0x10u, 0x10u, 0xFFFFFFF0u, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.capacity << "/" << c.length << " + " << c.needed);
        EXPECT_EQ(GrownBodyCapacity(c.capacity, c.length, c.needed), c.grown);
    }
}

// Random states where the room does not suffice: where capacity plus the room
// fits in 32 bits the growth rule decides exactly; beyond, only that the
// result holds length plus the room.
TEST(GrownBodyCapacity, NeverBelowLengthPlusRoom) {
    std::mt19937_64 random(20240517);
    auto below = [&random](uint64_t limit) {  // uniform-ish on a random scale, below limit
        const int scale = static_cast<int>(random() % 33);
        const uint64_t mask = scale == 32 ? 0xFFFFFFFFull : (1ull << scale) - 1;
        return (random() & mask) % limit;
    };
    for (int round = 0; round < 20000; ++round) {
        const auto capacity = static_cast<uint32_t>(1 + below(0xFFFFFFFFull));
        const auto length = static_cast<uint32_t>(random() % (static_cast<uint64_t>(capacity) + 1));
        const uint32_t room = capacity - length;
        const auto needed = static_cast<uint32_t>(room + 1 + below(0xFFFFFFFFull - room));
        SCOPED_TRACE(testing::Message() << capacity << "/" << length << " + " << needed);

        const uint64_t required = static_cast<uint64_t>(length) + needed;
        const uint32_t grown = GrownBodyCapacity(capacity, length, needed);
        if (required > 0xFFFFFFFFull) {
            ASSERT_EQ(grown, 0u);
            continue;
        }
        ASSERT_GE(grown, required);
        ASSERT_GE(grown, capacity);
        const uint64_t atLeast = static_cast<uint64_t>(capacity) + needed;
        if (atLeast <= 0xFFFFFFFFull) {
            const double golden = static_cast<double>(capacity) * 1.618;
            const uint64_t byRule = golden >= 4294967295.0 ? 0xFFFFFFFFull : static_cast<uint64_t>(golden);
            ASSERT_EQ(grown, std::max(byRule, atLeast));
        }
    }
}

// ---- Content kind ------------------------------------------------------------

TEST(FieldStore, SniffContentKind) {
    struct Case {
        std::string bytes;
        int32_t kind;
    };
    const Case cases[] = {
        {"M", 0}, {"MZ", 69}, {"MZ\x90", 69}, {"mz", 0}, {"ZM", 0}, {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        FieldProbe store;
        EXPECT_FALSE(store.IsContentKindSniffed());
        const auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
        EXPECT_EQ(store.SniffContentKind(data, static_cast<uint32_t>(c.bytes.size())), c.kind);
        EXPECT_TRUE(store.IsContentKindSniffed());
    }
}

TEST(FieldStore, HeadAndBodyFlags) {
    FieldProbe store;
    EXPECT_FALSE(store.IsHeadComplete());
    EXPECT_FALSE(store.IsBodyComplete());
    store.SetHeadComplete();
    EXPECT_TRUE(store.IsHeadComplete());
    EXPECT_FALSE(store.IsBodyComplete());
    store.SetBodyComplete();
    EXPECT_TRUE(store.IsBodyComplete());
    EXPECT_EQ(store.GetKind(), HTTP_MESSAGE_NONE);
    EXPECT_EQ(store.GetBodyFraming(), BODY_FRAMING_NONE);
}

TEST(TrimBlanks, SpacesOnly) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"  a b  ", "a b"}, {"    ", ""}, {"", ""}, {"\ra\r", "\ra\r"}, {" \ta\t ", "\ta\t"}, {"a", "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Escaped(c.text));
        std::string text = c.text;
        TrimBlanks(text);
        EXPECT_EQ(text, c.trimmed);
    }
}

}  // namespace
