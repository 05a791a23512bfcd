// SPDX-License-Identifier: MIT
// The host's memory ledger: every block is freed once through FreeMemory,
// whichever thread frees it, and whatever else reaches FreeMemory or the
// liveness check is told from a live block and counted.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "HostFixture.h"

namespace quorhost_test {
namespace {

using HostEngineTest = HostFixture;

TEST_F(HostEngineTest, CountsBlocksAndTellsTheirSizes) {
    std::vector<void*> blocks;
    // Sizes around the header's page rule and a zero-byte block.
    for (size_t bytes : {0, 1, 16, 63, 64, 4000, 4096, 7192, 100000}) {
        void* block = engine_.Allocate(bytes);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0U) << bytes;
        std::memset(block, 0xA5, bytes);
        size_t size = 1;
        EXPECT_TRUE(engine_.IsLiveBlock(block, &size));
        EXPECT_EQ(size, bytes);
        blocks.push_back(block);
    }
    EXPECT_EQ(LiveBlocks(), blocks.size());
    EXPECT_EQ(engine_.Memory().liveBytes, 0U + 1 + 16 + 63 + 64 + 4000 + 4096 + 7192 + 100000);
    for (void* block : blocks) engine_.Release(block);
    const quorhost::MemoryStats memory = engine_.Memory();
    EXPECT_EQ(memory.liveBlocks, 0U);
    EXPECT_EQ(memory.liveBytes, 0U);
    EXPECT_EQ(memory.frees, blocks.size());
    EXPECT_EQ(memory.peakBlocks, blocks.size());
    EXPECT_EQ(Violations(), 0U);
}

// Many blocks, so that some fall where a header would start on the page before.
TEST_F(HostEngineTest, EveryBlockIsLiveUntilFreedAndThenNot) {
    std::vector<void*> blocks;
    for (size_t i = 0; i < 3000; ++i) blocks.push_back(engine_.Allocate(i % 200));
    for (void* block : blocks) ASSERT_TRUE(engine_.IsLiveBlock(block, nullptr));
    for (size_t i = 0; i < blocks.size(); i += 2) engine_.Release(blocks[i]);
    for (size_t i = 1; i < blocks.size(); i += 2) ASSERT_TRUE(engine_.IsLiveBlock(blocks[i], nullptr));
    for (size_t i = 1; i < blocks.size(); i += 2) engine_.Release(blocks[i]);
    EXPECT_EQ(LiveBlocks(), 0U);
    EXPECT_EQ(Violations(), 0U);
}

TEST_F(HostEngineTest, DoubleFreesAndForeignPointersAreViolations) {
    void* block = engine_.Allocate(100);
    engine_.Release(block);
    engine_.Release(block);  // the memory went back to the heap: only its front is read
    EXPECT_EQ(engine_.Memory().unknownFrees, 1U);

    void* live = engine_.Allocate(100);
    uint64_t onStack[16] = {};
    auto heap = std::make_unique<uint64_t[]>(32);
    void* plain = std::malloc(256);
    const std::vector<const void*> foreign = {&onStack[8], &heap[8], plain, static_cast<char*>(live) + 16,
                                              static_cast<char*>(live) + 1};
    for (const void* pointer : foreign) {
        EXPECT_FALSE(engine_.IsLiveBlock(pointer, nullptr));
        engine_.Release(const_cast<void*>(pointer));
    }
    EXPECT_EQ(engine_.Memory().unknownFrees, 1U + foreign.size());
    EXPECT_EQ(Violations(), 1U + foreign.size());
    EXPECT_TRUE(engine_.IsLiveBlock(live, nullptr));
    engine_.Release(live);
    std::free(plain);
    EXPECT_EQ(LiveBlocks(), 0U);
}

// A block freed by another thread than its own counts against the account
// that allocated it; its memory goes back when the owner next calls, or at the end.
TEST_F(HostEngineTest, BlocksFreedOnOtherThreadsCountOnce) {
    quorhost::HostAccount account;
    std::vector<void*> blocks;
    std::thread owner([&] {
        const quorhost::HostEngine::Binding binding(&events_, &account);
        for (size_t i = 0; i < 1000; ++i) blocks.push_back(engine_.Allocate(64 + i));
    });
    owner.join();
    std::vector<std::thread> freers;
    std::vector<quorhost::HostAccount> freerAccounts(4);
    for (size_t t = 0; t < 4; ++t) {
        freers.emplace_back([&, t] {
            const quorhost::HostEngine::Binding binding(&events_, &freerAccounts[t]);
            // Every block twice over two threads: one free wins, the other is a double free.
            for (size_t i = t / 2; i < blocks.size(); i += 2) engine_.Release(blocks[i]);
        });
    }
    for (std::thread& freer : freers) freer.join();
    EXPECT_EQ(account.memory.allocations, 1000U);
    EXPECT_EQ(account.memory.frees, 1000U);
    EXPECT_EQ(account.memory.liveBlocks, 0U);
    EXPECT_EQ(account.memory.liveBytes, 0U);
    uint64_t unknown = 0;
    uint64_t violations = 0;
    for (const quorhost::HostAccount& freer : freerAccounts) {
        unknown += freer.memory.unknownFrees;
        violations += freer.violationCount;
    }
    EXPECT_EQ(unknown, 1000U);
    EXPECT_EQ(violations, 1000U);
}

// A leak stays counted to the end; the engine gives the memory back.
TEST_F(HostEngineTest, LeaksStayCountedAndTheEngineFreesThem) {
    quorhost::HostAccount account;
    {
        quorhost::HostEngine engine(quorhost::MakeConfigBlock(1024, 0), &events_);
        const quorhost::HostEngine::Binding binding(&events_, &account);
        for (size_t i = 0; i < 10; ++i) engine.Allocate(1000);
        engine.Release(engine.Allocate(10));
        EXPECT_EQ(engine.Memory().liveBlocks, 10U);
    }
    EXPECT_EQ(account.memory.liveBlocks, 10U);
    EXPECT_EQ(account.memory.liveBytes, 10000U);
}

}  // namespace
}  // namespace quorhost_test
