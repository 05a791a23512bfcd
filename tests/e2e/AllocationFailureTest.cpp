// Host memory running out at any point of a connection: no crash, no leak,
// no double free, and every result still one of the documented codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/ExportHarness.h"

namespace quortest {
namespace {

// Runs one whole connection against the given host and returns the result of each chunk. The
// checks that hold with or without a failed allocation are made here; comparing the results is
// left to the caller.
std::vector<int32_t> RunScript(FakeHost& host, const ConfigBlock& block) {
    host.SetConfig(block);
    EXPECT_EQ(TestedModule().QuorInit(host.Table(), host.Registration()), QUOR_OK);
    OutputRecorder output;
    const ConnectionInfo info = Ipv4Info();
    std::vector<int32_t> results;
    {
        // The session lives in its own block so that it is gone before the closed contexts and
        // live blocks are counted.
        ModuleSession session(&info, output.Callback(), output.Context());
        if (!session.ok()) {
            // Creating the session must succeed even in runs with a failing allocation.
            ADD_FAILURE() << "QuorCreateCtx failed";
            return results;
        }
        for (const Chunk& chunk : KeepAliveExchange()) {
            const int32_t result = session.Send(chunk.direction, chunk.bytes);
            // A failed allocation may change a result but not lead outside the documented codes,
            // and the script goes on with the next chunk.
            EXPECT_TRUE(IsScanDataResult(result)) << "result " << result;
            results.push_back(result);
        }
    }
    EXPECT_EQ(host.CloseContextCalls().size(), 1U);
    EXPECT_EQ(host.Allocations().LiveBlocks(), 0U);
    return results;
}

class AllocationFailureTest : public ::testing::TestWithParam<bool> {
protected:
    // A fatal failure in SetUp keeps the test body from running against a module that reported an
    // error.
    void SetUp() override { ASSERT_TRUE(TestedModuleError().empty()) << TestedModuleError(); }
};

TEST_P(AllocationFailureTest, EveryFailingAllocationOfAConnectionIsSurvived) {
    // False fails a single allocation and lets later ones succeed; true fails that one and all
    // after it.
    const bool andAllLater = GetParam();
    for (uint32_t partial : {0U, 1U}) {
        SCOPED_TRACE(partial == 1 ? "with early response body scans" : "without early response body scans");
        ConfigBlock block = GenerousConfig();
        block.partialResponseScan = partial;
        size_t runs = 0;
        ForEachAllocationFailure(
            [&](FakeHost& host) {
                const std::vector<int32_t> results = RunScript(host, block);
                // With no allocation set to fail, the run must give the exact results of an
                // undisturbed exchange.
                if (host.FailingAllocation() == 0) {
                    EXPECT_EQ(results, kKeepAliveResults);
                }
                ++runs;
            },
            andAllLater);
        // Guards against passing with hardly any failure tried, for instance if the module stopped
        // using the host's allocator.
        EXPECT_GT(runs, 10U) << "the script should allocate host memory many times";
    }
}

INSTANTIATE_TEST_SUITE_P(FailureModes, AllocationFailureTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("ThatAndEveryLater") : std::string("OneAtATime");
                         });

}  // namespace
}  // namespace quortest
