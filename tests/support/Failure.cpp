/*
 * Records a message as a GoogleTest failure while a test or suite is active, and otherwise prints
 * it and aborts the process.
 */
#include "support/Failure.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace quortest {

void ReportFailure(const std::string& message) {
    const auto* unitTest = ::testing::UnitTest::GetInstance();
    if (unitTest->current_test_info() != nullptr || unitTest->current_test_suite() != nullptr) {
        ADD_FAILURE() << message;
        return;
    }
    std::fprintf(stderr, "quortest: %s\n", message.c_str());
    std::abort();
}

}  // namespace quortest
