// SPDX-License-Identifier: MIT
// The body buffer of a message: one growth path with its rule, the 32-bit
// bounds, and the decision on the first bytes.
#include "message/BodyBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "message/FieldResult.h"
#include "support/BodyBufferTestAccess.h"

namespace {

std::vector<uint8_t> Pattern(size_t count, uint8_t seed) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

TEST(BodyBuffer, AppendGrowsByTheGoldenRuleOrToWhatIsNeeded) {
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
        BodyBuffer store;
        ASSERT_EQ(store.Reserve(c.capacity), 0);
        const auto first = Pattern(c.held, 1);
        const auto second = Pattern(c.appended, 100);
        ASSERT_EQ(store.Append(first.data(), c.held), 0);
        ASSERT_EQ(store.Capacity(), c.capacity);
        ASSERT_EQ(store.Append(second.data(), c.appended), 0);
        EXPECT_EQ(store.Capacity(), c.grownTo);
        ASSERT_EQ(store.Length(), c.held + c.appended);
        std::vector<uint8_t> expected = first;
        expected.insert(expected.end(), second.begin(), second.end());
        EXPECT_EQ(0, std::memcmp(store.Data(), expected.data(), expected.size()));
    }
}

TEST(BodyBuffer, BodyDataIsNullUntilTheFirstByte) {
    BodyBuffer store;
    EXPECT_EQ(store.Data(), nullptr);
    const uint32_t size = 8;
    ASSERT_EQ(store.Reserve(size), 0);
    EXPECT_EQ(store.Capacity(), 8u);
    EXPECT_EQ(store.Length(), 0u);
    EXPECT_EQ(store.Data(), nullptr);
    EXPECT_EQ(store.Append(nullptr, 5), 0);
    const uint8_t byte = 'x';
    EXPECT_EQ(store.Append(&byte, 0), 0);
    EXPECT_EQ(store.Data(), nullptr);
    ASSERT_EQ(store.Append(&byte, 1), 0);
    ASSERT_NE(store.Data(), nullptr);
    EXPECT_EQ(store.Data()[0], 'x');
}

TEST(BodyBuffer, ReserveBodyWithRoomDoesNothing) {
    BodyBuffer store;
    const uint32_t ten = 10;
    ASSERT_EQ(store.Reserve(ten), 0);  // no buffer: allocates exactly
    EXPECT_EQ(store.Capacity(), 10u);
    const auto bytes = Pattern(4, 0);
    ASSERT_EQ(store.Append(bytes.data(), 4), 0);
    const uint32_t six = 6;
    EXPECT_EQ(store.Reserve(six), 0);
    EXPECT_EQ(store.Capacity(), 10u);
    const uint32_t seven = 7;
    EXPECT_EQ(store.Reserve(seven), 0);
    EXPECT_EQ(store.Capacity(), 17u);  // capacity plus the room, not length plus the room
    EXPECT_EQ(store.Length(), 4u);
}

// A body whose length plus the room cannot be held in 32 bits fails like
// memory exhaustion and loses what was collected. The store's counters are
// faked around a small real block: the failure path allocates nothing.
TEST(BodyBuffer, ReserveBeyondThirtyTwoBitsFailsAndReleasesTheBody) {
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
        BodyBuffer store;
        ASSERT_TRUE(BodyBufferTestAccess::Fake(store, c.capacity, c.length));
        EXPECT_EQ(store.Reserve(c.needed), 5);
        EXPECT_EQ(store.Data(), nullptr);
        EXPECT_EQ(store.Capacity(), 0u);
        EXPECT_EQ(store.Length(), 0u);
    }
}

TEST(BodyBuffer, AppendBeyondThirtyTwoBitsFails) {
    BodyBuffer store;
    ASSERT_TRUE(BodyBufferTestAccess::Fake(store, 0xFFFFFFFFu, 0xFFFFFFF8u));
    const auto bytes = Pattern(16, 0);
    EXPECT_EQ(store.Append(bytes.data(), 16), 5);
    EXPECT_EQ(store.Data(), nullptr);
    EXPECT_EQ(store.Length(), 0u);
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

TEST(BodyBuffer, SniffContentKind) {
    struct Case {
        std::string bytes;
        int32_t kind;
    };
    const Case cases[] = {
        {"M", 0}, {"MZ", 69}, {"MZ\x90", 69}, {"mz", 0}, {"ZM", 0}, {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        BodyBuffer store;
        EXPECT_FALSE(store.IsSniffed());
        const auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
        EXPECT_EQ(store.Sniff(data, static_cast<uint32_t>(c.bytes.size())), c.kind);
        EXPECT_TRUE(store.IsSniffed());
    }
}

// The host's memory for a body of announced length, counted: every block it
// lends comes back exactly once.
struct CountingHostMemory {
    static inline std::vector<void*> live;
    static inline size_t allocations = 0;
    static inline bool failing = false;
    static void* Allocate(size_t bytes) {
        if (failing) return nullptr;
        ++allocations;
        void* block = std::malloc(bytes);
        live.push_back(block);
        return block;
    }
    static void Release(void* block) {
        const auto at = std::find(live.begin(), live.end(), block);
        ASSERT_NE(at, live.end()) << "a block the host did not lend, or freed twice";
        live.erase(at);
        std::free(block);
    }
    static BodyMemory Memory() {
        live.clear();
        allocations = 0;
        failing = false;
        return BodyMemory{&Allocate, &Release};
    }
};

TEST(BodyBuffer, ABodyInHostMemoryIsOneBlockThatIsTakenOrReleased) {
    const BodyMemory memory = CountingHostMemory::Memory();
    const std::vector<uint8_t> bytes = Pattern(10, 3);
    for (const bool taken : {true, false}) {
        SCOPED_TRACE(taken);
        CountingHostMemory::allocations = 0;
        {
            BodyBuffer store;
            ASSERT_EQ(store.ReserveIn(memory, 10), FIELD_OK);
            EXPECT_TRUE(store.InHostMemory());
            EXPECT_EQ(store.ReserveIn(memory, 10), FIELD_REJECTED) << "a buffer in use keeps its block";
            ASSERT_EQ(store.Append(bytes.data(), 4), FIELD_OK);
            ASSERT_EQ(store.Append(bytes.data() + 4, 6), FIELD_OK);
            EXPECT_EQ(CountingHostMemory::allocations, 1U) << "the announced length needs no growth";
            ASSERT_EQ(CountingHostMemory::live.size(), 1U);
            EXPECT_EQ(store.Data(), CountingHostMemory::live.front()) << "collected in place, not copied";
            if (taken) {
                uint8_t* block = store.TakeHostBlock();
                EXPECT_EQ(0, std::memcmp(block, bytes.data(), bytes.size()));
                EXPECT_EQ(store.Length(), 0U);
                EXPECT_FALSE(store.InHostMemory());
                EXPECT_EQ(store.TakeHostBlock(), nullptr);
                CountingHostMemory::Release(block);
            }
        }
        EXPECT_TRUE(CountingHostMemory::live.empty()) << "the store releases what it was not relieved of";
    }
}

TEST(BodyBuffer, ABodyInHostMemoryGrowsThereAndAFailingHostLeavesItEmpty) {
    const BodyMemory memory = CountingHostMemory::Memory();
    const std::vector<uint8_t> bytes = Pattern(30, 5);
    {
        BodyBuffer store;
        ASSERT_EQ(store.ReserveIn(memory, 10), FIELD_OK);
        ASSERT_EQ(store.Append(bytes.data(), 10), FIELD_OK);
        ASSERT_EQ(store.Append(bytes.data() + 10, 20), FIELD_OK);
        EXPECT_TRUE(store.InHostMemory());
        EXPECT_EQ(CountingHostMemory::allocations, 2U);
        EXPECT_EQ(CountingHostMemory::live.size(), 1U) << "the smaller block went back";
        EXPECT_EQ(0, std::memcmp(store.Data(), bytes.data(), bytes.size()));
    }
    EXPECT_TRUE(CountingHostMemory::live.empty());

    BodyBuffer store;
    EXPECT_EQ(store.ReserveIn(memory, 0), FIELD_REJECTED);
    EXPECT_EQ(store.ReserveIn(BodyMemory{}, 10), FIELD_REJECTED);
    CountingHostMemory::failing = true;
    EXPECT_EQ(store.ReserveIn(memory, 10), FIELD_NO_MEMORY);
    EXPECT_FALSE(store.InHostMemory());
    EXPECT_EQ(store.Capacity(), 0U);
    // The C heap still takes the body.
    EXPECT_EQ(store.Append(bytes.data(), 10), FIELD_OK);
    EXPECT_FALSE(store.InHostMemory());
}

}  // namespace
