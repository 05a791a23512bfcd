// SPDX-License-Identifier: MIT
#include "support/Failure.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace quortest {

namespace {

// Sends a failure either to GoogleTest or to stderr followed by abort(), depending on whether a
// test or suite is current at that moment.
class AbortOnFailure : public ::testing::EmptyTestEventListener {
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (!result.failed()) return;
        std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?", result.line_number(),
                     result.message());
        std::abort();
    }
};

}  // namespace

void AbortOnTestFailures() { ::testing::UnitTest::GetInstance()->listeners().Append(new AbortOnFailure); }

void ReportFailure(const std::string& message) {
    const auto* unitTest = ::testing::UnitTest::GetInstance();
    // The suite is checked as well, because code such as SetUpTestSuite runs with a current suite
    // but no current test.
    if (unitTest->current_test_info() != nullptr || unitTest->current_test_suite() != nullptr) {
        ADD_FAILURE() << message;
        return;
    }
    std::fprintf(stderr, "quortest: %s\n", message.c_str());
    std::abort();
}

}  // namespace quortest
