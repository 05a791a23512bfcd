// SPDX-License-Identifier: MIT
// A started module whose host calls run with heap failure injection paused,
// and the checks every test of a failing allocation ends with: no session
// stays registered and every host context opened was given back, once.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "frame/HttpHandler.h"
#include "session/HeapFailure.h"
#include "support/ExportHarness.h"

namespace quortest {

class HeapFailureFixture : public ModuleFixture {
protected:
    void SetUp() override {
        ModuleFixture::SetUp();
        heapfail::PauseInHostCalls(host_.MutableTable());
        registered_ = TheHandler().Sessions().Count();
    }
    void TearDown() override {
        heapfail::Disarm();
        EXPECT_EQ(TheHandler().Sessions().Count(), registered_) << "a session stayed registered";
        std::multiset<uint64_t> opened;
        for (const OpenContextCall& call : host_.OpenContextCalls())
            if (call.result != 0) opened.insert(call.result);
        const std::vector<uint64_t> closed = host_.CloseContextCalls();
        EXPECT_EQ(std::multiset<uint64_t>(closed.begin(), closed.end()), opened);
    }

    // Sessions registered before the test.
    size_t registered_ = 0;
};

}  // namespace quortest
