// SPDX-License-Identifier: MIT
// Host memory running out at any point of a connection: no crash, no leak,
// no double free, and every result still one of the documented codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ExportHarness.h"

namespace quortest {
namespace {

// The keep-alive exchange is replayed on fresh hosts while ForEachAllocationFailure picks which
// host allocation fails. RunScript performs one complete life of a connection and returns its
// results, which must equal the known ones when nothing fails. ScansByChunk performs the same
// exchange but boils the scans of each chunk down to a string, and the first, undisturbed run
// supplies the strings that later runs are compared with. That run therefore has to come before
// those with a failure.
std::vector<int32_t> RunScript(FakeHost& host, const ConfigBlock& block) {
    host.SetConfig(block);
    EXPECT_EQ(TestedModule().QuorInit(host.Table(), host.Registration()), QUOR_OK);
    OutputRecorder output;
    const ConnectionInfo info = Ipv4Info();
    std::vector<int32_t> results;
    {
        ModuleSession session(&info, output.Callback(), output.Context());
        if (!session.ok()) {
            ADD_FAILURE() << "QuorCreateCtx failed";
            return results;
        }
        for (const Chunk& chunk : KeepAliveExchange()) {
            const int32_t result = session.Send(chunk.direction, chunk.bytes);
            EXPECT_TRUE(IsScanDataResult(result)) << "result " << result;
            results.push_back(result);
        }
    }
    // The inner block has ended the session by now, so its close call and the release of its
    // blocks can be checked.
    EXPECT_EQ(host.CloseContextCalls().size(), 1U);
    EXPECT_EQ(host.Allocations().LiveBlocks(), 0U);
    return results;
}

// The parameter says whether allocations after the failing one fail too. NoScanIsSilentlyShort
// runs as a TEST_F without a parameter, so it must not call GetParam and passes false itself.
class AllocationFailureTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { ASSERT_TRUE(TestedModuleError().empty()) << TestedModuleError(); }
};

TEST_P(AllocationFailureTest, EveryFailingAllocationOfAConnectionIsSurvived) {
    const bool andAllLater = GetParam();
    for (uint32_t partial : {0U, 1U}) {
        SCOPED_TRACE(partial == 1 ? "with early response body scans" : "without early response body scans");
        ConfigBlock block = GenerousConfig();
        block.partialResponseScan = partial;
        size_t runs = 0;
        ForEachAllocationFailure(
            [&](FakeHost& host) {
                const std::vector<int32_t> results = RunScript(host, block);
                if (host.FailingAllocation() == 0) {
                    EXPECT_EQ(results, kKeepAliveResults);
                }
                ++runs;
            },
            andAllLater);
        // Keeps the test from passing on an empty loop, for instance if the module stopped
        // allocating through the host.
        EXPECT_GT(runs, 10U) << "the script should allocate host memory many times";
    }
}

// What the scans of each chunk showed the host: point, items, body bytes.
std::vector<std::string> ScansByChunk(FakeHost& host, const ConfigBlock& block, std::vector<int32_t>* results) {
    host.SetConfig(block);
    EXPECT_EQ(TestedModule().QuorInit(host.Table(), host.Registration()), QUOR_OK);
    OutputRecorder output;
    const ConnectionInfo info = Ipv4Info();
    std::vector<std::string> scans;
    ModuleSession session(&info, output.Callback(), output.Context());
    if (!session.ok()) return scans;
    for (const Chunk& chunk : KeepAliveExchange()) {
        // Drops the calls of earlier chunks, so the string built below describes this chunk alone.
        host.ClearCalls();
        results->push_back(session.Send(chunk.direction, chunk.bytes));
        std::string shown;
        for (const ScanCall& call : host.ScanCalls()) {
            // A record at point 1 with items of 120 and 5 bytes gives "[1 120 5]", and a scan
            // without a record gives "[0]". Sizes are compared, not contents.
            shown += "[" + std::to_string(call.record ? call.record->scanPoint : 0);
            if (call.record) {
                for (const ItemSnapshot& item : call.record->items) shown += " " + std::to_string(item.bytes.size());
            }
            shown += "]";
        }
        // Pushed even when empty, so index k means the same chunk here and in results.
        scans.push_back(shown);
    }
    return scans;
}

// A failing allocation never leaves a scan silently short: the chunk whose
// scans lost an item, a body or a record answers 20, or a stronger result.
TEST_F(AllocationFailureTest, NoScanIsSilentlyShort) {
    std::vector<std::string> expected;
    size_t short_ = 0;
    ForEachAllocationFailure(
        [&](FakeHost& host) {
            std::vector<int32_t> results;
            const std::vector<std::string> scans = ScansByChunk(host, GenerousConfig(), &results);
            // The first run fails nothing: the scans as they should be.
            if (host.FailingAllocation() == 0) {
                expected = scans;
                return;
            }
            // Bounded by both lists, because a run whose session did not open returns no scans.
            for (size_t k = 0; k < scans.size() && k < expected.size(); ++k) {
                if (scans[k] == expected[k]) continue;
                ++short_;
                SCOPED_TRACE(testing::Message() << "allocation " << host.FailingAllocation() << ", chunk " << k << ": "
                                                << scans[k] << " instead of " << expected[k]);
                EXPECT_TRUE(results[k] == QUOR_FAILED || results[k] == QUOR_STOP_INSPECTION ||
                            results[k] == QUOR_BLOCKED || results[k] == QUOR_HANDLED)
                    << "result " << results[k];
            }
        },
        false);
    // Without at least one shortened scan, the check of the results above would never have run.
    EXPECT_GT(short_, 0U) << "failures should have cut some scans short";
}

INSTANTIATE_TEST_SUITE_P(FailureModes, AllocationFailureTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("ThatAndEveryLater") : std::string("OneAtATime");
                         });

}  // namespace
}  // namespace quortest
