// SPDX-License-Identifier: MIT
#include "config/HttpHandlerConfig.h"

#include <gtest/gtest.h>

#include <quorhttp/quorhttp.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The block as the host lays it out: raw little-endian bytes at fixed offsets.
class Block {
public:
    // 596 is the last field's offset, 592, plus its four bytes. Fields that a test does not set
    // read as zero.
    Block() : bytes_(596, 0) {}
    // Stores the low byte first on any machine: 0xDEADBEEF becomes EF BE AD DE. The offset may be
    // at most 592.
    Block& Put(size_t offset, uint32_t value) {
        for (int i = 0; i < 4; ++i) bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
        return *this;
    }
    // A slot is 17 bytes: up to 16 characters and the NUL, which strlen + 1 copies too. A longer
    // name would run into the next slot.
    Block& Name(size_t slot, const char* name) {
        std::memcpy(&bytes_[slot * 17], name, std::strlen(name) + 1);
        return *this;
    }
    // The pointer lives as long as the Block. In a chained call on a temporary, that is until the
    // enclosing ParseConfigBlock call has finished.
    const uint8_t* data() const { return bytes_.data(); }

private:
    std::vector<uint8_t> bytes_;
};

// The 32 name slots take 32 * 17 = 544 bytes, and four-byte values follow from there, so this is
// the second of them.
constexpr size_t kRequestKiB = 548;
constexpr size_t kResponseKiB = 552;
constexpr size_t kHeaderLines = 560;
constexpr size_t kPartial = 588;
constexpr size_t kUnframed = 592;

void ExpectValues(const CHttpHandlerConfig& config, uint32_t request, uint32_t response, uint32_t lines,
                  uint32_t partial, uint32_t unframed) {
    EXPECT_EQ(config.maxRequestBodySize, request);
    EXPECT_EQ(config.maxResponseBodySize, response);
    EXPECT_EQ(config.maxHeaderLines, lines);
    EXPECT_EQ(config.partialResponseScan, partial);
    EXPECT_EQ(config.unframedResponseScan, unframed);
}

TEST(HandlerConfig, DefaultsAreAllZero) { ExpectValues(CHttpHandlerConfig(), 0, 0, 0, 0, 0); }

// The byte count saturates instead of wrapping. 4194303 * 1024 is 0xFFFFFC00 and still fits in 32
// bits, while 4194304 * 1024 is 2^32, which would wrap to 0.
TEST(HandlerConfig, SizesInKiBBecomeBytes) {
    struct Case {
        uint32_t kib;
        uint32_t bytes;
    };
    const Case cases[] = {
        {0, 0},
        {1, 1024},
        {64, 65536},
        {4194303, 0xFFFFFC00u},
        {4194304, 0xFFFFFFFFu},
        {0x7FFFFFFFu, 0xFFFFFFFFu},
        {0x80000000u, 0xFFFFFFFFu},
        {0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kib);
        CHttpHandlerConfig config;
        // Each size is tried in both fields, with a fixed 3 KiB (3072 bytes) in the other, so a
        // swapped offset or a shared result shows.
        config.ParseConfigBlock(Block().Put(kRequestKiB, c.kib).Put(kResponseKiB, 3).data());
        EXPECT_EQ(config.maxRequestBodySize, c.bytes);
        EXPECT_EQ(config.maxResponseBodySize, 3072u);
        config.ParseConfigBlock(Block().Put(kRequestKiB, 3).Put(kResponseKiB, c.kib).data());
        EXPECT_EQ(config.maxRequestBodySize, 3072u);
        EXPECT_EQ(config.maxResponseBodySize, c.bytes);
    }
}

TEST(HandlerConfig, CopiesTheOtherValuesUnchanged) {
    CHttpHandlerConfig config;
    config.ParseConfigBlock(Block().Put(kHeaderLines, 0xFFFFFFFFu).Put(kPartial, 2).Put(kUnframed, 0x80000001u).data());
    ExpectValues(config, 0, 0, 0xFFFFFFFFu, 2, 0x80000001u);
}

// Names and the values the module does not interpret change nothing.
TEST(HandlerConfig, IgnoresTheUninterpretedBytes) {
    Block block;
    block.Name(0, "sixteen-chars-ab").Name(1, "x").Name(31, "last");
    // These eight offsets and the five named ones cover each four-byte value from 544 to 592.
    for (const size_t offset : {544, 556, 564, 568, 572, 576, 580, 584}) block.Put(offset, 0xDEADBEEFu);
    block.Put(kRequestKiB, 2).Put(kResponseKiB, 4).Put(kHeaderLines, 100).Put(kPartial, 1).Put(kUnframed, 1);
    CHttpHandlerConfig config;
    config.ParseConfigBlock(block.data());
    ExpectValues(config, 2048, 4096, 100, 1, 1);
}

TEST(HandlerConfig, AgreesWithTheHostRecord) {
    ConfigBlock record{};
    // Filled by member name rather than by offset, so the test fails if the layout of ConfigBlock
    // and the offsets above drift apart.
    record.maxRequestBodyKiB = 10;
    record.maxResponseBodyKiB = 0xFFFFFFFFu;
    record.maxHeaderLines = 50;
    record.partialResponseScan = 1;
    record.unframedResponseScan = 7;
    CHttpHandlerConfig config;
    config.ParseConfigBlock(&record);
    ExpectValues(config, 10240, 0xFFFFFFFFu, 50, 1, 7);
}

// The host's buffer need not be aligned.
TEST(HandlerConfig, ReadsAnUnalignedBlock) {
    std::vector<uint8_t> storage(596 + 1, 0);
    Block block;
    block.Put(kRequestKiB, 1).Put(kResponseKiB, 2).Put(kHeaderLines, 3).Put(kPartial, 4).Put(kUnframed, 5);
    // Starting one byte into the storage gives an odd address, where a direct uint32_t load would
    // be undefined behaviour.
    std::memcpy(storage.data() + 1, block.data(), 596);
    CHttpHandlerConfig config;
    config.ParseConfigBlock(storage.data() + 1);
    ExpectValues(config, 1024, 2048, 3, 4, 5);
}

TEST(HandlerConfig, ASecondParseReplacesEveryValue) {
    CHttpHandlerConfig config;
    config.ParseConfigBlock(Block()
                                .Put(kRequestKiB, 1)
                                .Put(kResponseKiB, 2)
                                .Put(kHeaderLines, 3)
                                .Put(kPartial, 1)
                                .Put(kUnframed, 1)
                                .data());
    ExpectValues(config, 1024, 2048, 3, 1, 1);
    const CHttpHandlerConfig before = config;
    // An all-zero block has to overwrite the earlier values, not count as nothing to set.
    config.ParseConfigBlock(Block().data());
    ExpectValues(config, 0, 0, 0, 0, 0);
    // A copy taken earlier keeps its values.
    ExpectValues(before, 1024, 2048, 3, 1, 1);
    CHttpHandlerConfig assigned;
    assigned = before;
    ExpectValues(assigned, 1024, 2048, 3, 1, 1);
}

}  // namespace
