// SPDX-License-Identifier: MIT
// Mistakes of the host that the module survives: a context freed twice or
// never made, a callback table with empty slots, and a Scan that calls back
// into the session it is scanning for, or frees it.
#include <gtest/gtest.h>

#include <iterator>
#include <vector>

#include "support/ExportHarness.h"

namespace quortest {
namespace {

// Makes wrong calls on the exports and then sends ordinary requests to show that sessions still
// work. The fake host host_ is the witness: it counts closed contexts, live memory blocks,
// reported errors and scans. The tests compare these counts with the return codes, so a refusal
// must be visible both to the caller and in what the host was told.
class HostMistakesTest : public ModuleFixture {};

TEST_F(HostMistakesTest, OnlyALiveContextIsFreed) {
    void* ctx = Module().QuorCreateCtx(nullptr, nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    Module().QuorFreeContext(ctx);
    Module().QuorFreeContext(ctx);  // freed twice
    int notAContext = 7;
    // The address of a local variable stands for a pointer the module never handed out. The value
    // 7 checked below shows that nothing was written through it.
    Module().QuorFreeContext(&notAContext);
    EXPECT_EQ(notAContext, 7);
    EXPECT_EQ(host_.CloseContextCalls().size(), 1U) << "the context went back to the host once";
    EXPECT_EQ(host_.Allocations().LiveBlocks(), 0U);
    ModuleSession next = Open();
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next.Request(kGetHead), QUOR_PASS) << "the module goes on serving";
}

TEST_F(HostMistakesTest, ATableWithAnEmptySlotIsRefused) {
    ModuleSession session = Open();
    ASSERT_TRUE(session.ok());
    // A null table has no slot to report through, so only the return code is checked here.
    EXPECT_EQ(Module().QuorInit(nullptr, host_.Registration()), QUOR_CONFIG_FAILED);
    using Emptying = void (*)(HostCallbackTable&);
    const Emptying slots[] = {
        [](HostCallbackTable& t) { t.GetConfig = nullptr; },    [](HostCallbackTable& t) { t.AllocMemory = nullptr; },
        [](HostCallbackTable& t) { t.FreeMemory = nullptr; },   [](HostCallbackTable& t) { t.OpenContext = nullptr; },
        [](HostCallbackTable& t) { t.CloseContext = nullptr; }, [](HostCallbackTable& t) { t.Scan = nullptr; },
    };
    for (size_t slot = 0; slot < std::size(slots); ++slot) {
        SCOPED_TRACE(slot);
        // Each round starts from a full copy and empties one slot, so the refusal can only come
        // from that slot.
        HostCallbackTable partial = *host_.Table();
        slots[slot](partial);
        // Reported errors pile up over the rounds, so the count is taken before the call and must
        // grow by exactly one.
        const size_t errors = host_.NotifyErrors().size();
        EXPECT_EQ(Module().QuorInit(&partial, host_.Registration()), QUOR_CONFIG_FAILED);
        ASSERT_EQ(host_.NotifyErrors().size(), errors + 1) << "told through the slot that exists";
        EXPECT_EQ(host_.NotifyErrors().back().code, QUOR_CONFIG_FAILED);
    }
    // The session made before goes on with the table it was made with, and
    // new sessions too.
    EXPECT_EQ(session.Request(kGetHead), QUOR_PASS);
    EXPECT_EQ(host_.ScanCount(), 1U);
    ModuleSession later = Open();
    ASSERT_TRUE(later.ok());
    EXPECT_EQ(later.Request(kGetHead), QUOR_PASS);
}

TEST_F(HostMistakesTest, AScanThatCallsBackIntoItsSessionIsRefused) {
    ModuleSession session = Open();
    ASSERT_TRUE(session.ok());
    std::vector<int32_t> inner;
    void* ctx = session.context();
    host_.SetScanHook([&](ScanRequest*) {
        // The result of the inner call is kept for later, and the hook still answers pass, so that
        // the outer call can run to its end.
        inner.push_back(
            Module().QuorScanData(ctx, reinterpret_cast<const uint8_t*>(kGetHead.data()), kGetHead.size(), 1));
        return VERDICT_PASS;
    });
    EXPECT_EQ(session.Request(kPostHead + kPostBody), QUOR_PASS);
    // The POST is scanned twice, for its head and for its body, and the hook calls back once in
    // each scan: two refusals.
    EXPECT_EQ(inner, (std::vector<int32_t>{QUOR_FAILED, QUOR_FAILED})) << "one refusal for each scan";
    ASSERT_EQ(host_.ScanCount(), 2U);
    EXPECT_EQ(LastScanned().scanPoint, uint32_t{SCAN_REQUEST_BODY});
    EXPECT_EQ(LastScanned().items.back().bytes, kPostBody) << "the outer call was not disturbed";
    // Without the hook the last request is scanned with no call back into the session.
    host_.SetScanHook(nullptr);
    EXPECT_EQ(session.Request(kGetHead), QUOR_PASS) << "and the session goes on";
}

// The session stands under the running call: it goes when the call returns,
// once, with every block, and the registry lets QuorExit go at once.
TEST_F(HostMistakesTest, AScanThatFreesItsOwnContextFreesItWhenTheCallReturns) {
    ModuleSession session = Open();
    ASSERT_TRUE(session.ok());
    void* ctx = session.context();
    host_.SetScanHook([&](ScanRequest*) {
        Module().QuorFreeContext(ctx);
        Module().QuorFreeContext(ctx);  // and again
        // A nested call is refused and must not take the session either.
        EXPECT_EQ(Module().QuorScanData(ctx, reinterpret_cast<const uint8_t*>(kGetHead.data()), kGetHead.size(), 1),
                  QUOR_FAILED);
        EXPECT_TRUE(host_.CloseContextCalls().empty()) << "not while the call stands on it";
        return VERDICT_PASS;
    });
    EXPECT_EQ(session.Request(kPostHead + kPostBody), QUOR_PASS);
    host_.SetScanHook(nullptr);
    EXPECT_EQ(host_.ScanCount(), 2U) << "the call ran to its end";
    EXPECT_EQ(host_.CloseContextCalls().size(), 1U);
    EXPECT_EQ(host_.Allocations().LiveBlocks(), 0U);
    session.Free();  // the host's own free, after the fact, is left alone
    EXPECT_EQ(host_.CloseContextCalls().size(), 1U);
}

}  // namespace
}  // namespace quortest
