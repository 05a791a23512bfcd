// SPDX-License-Identifier: MIT
// How the phases of one ScanData call combine into its result.
#include "session/CallResult.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Raises each case's results in order on one CallResult and checks the value left. A stronger
// result survives weaker ones raised later, while between equals the last wins: pending then pass
// gives pass, handled then blocked gives blocked. Reset must bring back QUOR_NO_VERDICT_CALL, the
// value of a call that raised nothing.
TEST(CallResult, StrongerResultsOutweighLaterWeakerOnes) {
    struct Case {
        const char* name;
        std::vector<ResultCode> raised;
        ResultCode expected;
    };
    const Case cases[] = {
        {"nothing raised", {}, QUOR_NO_VERDICT_CALL},
        {"the last of equals", {QUOR_PENDING, QUOR_PASS}, QUOR_PASS},
        {"a failure outweighs a later pass", {QUOR_FAILED, QUOR_PASS, QUOR_PENDING}, QUOR_FAILED},
        {"a pass then a failure", {QUOR_PASS, QUOR_FAILED}, QUOR_FAILED},
        {"a block outweighs a later failure", {QUOR_BLOCKED, QUOR_FAILED}, QUOR_BLOCKED},
        {"a stop outweighs a later pass", {QUOR_STOP_INSPECTION, QUOR_PASS}, QUOR_STOP_INSPECTION},
        {"the last of the strongest", {QUOR_HANDLED, QUOR_BLOCKED}, QUOR_BLOCKED},
    };
    for (const Case& c : cases) {
        // Names the failing row, since every row shares the assertions below.
        SCOPED_TRACE(c.name);
        CallResult result;
        for (const ResultCode r : c.raised) result.Raise(r);
        EXPECT_EQ(result.Value(), c.expected);
        result.Reset();
        EXPECT_EQ(result.Value(), QUOR_NO_VERDICT_CALL) << "each call starts afresh";
    }
}

}  // namespace
