// SPDX-License-Identifier: MIT
// The handler base: what CProtocolHandler answers without the HTTP overrides,
// and how Init and Exit report a failing configuration step.
#include <gtest/gtest.h>

#include <string>

#include "frame/ProtocolHandler.h"
#include "support/FakeHost.h"

namespace {

using quortest::FakeHost;

TEST(ProtocolHandlerTest, BaseOperationsAnswerWithoutTheHost) {
    FakeHost host;
    CProtocolHandler handler;
    EXPECT_EQ(handler.Init(host.Table(), host.Registration()), 0);
    EXPECT_EQ(handler.HostTable(), host.Table());
    EXPECT_EQ(handler.ModuleId(), host.ModuleId());
    EXPECT_TRUE(host.GetConfigCalls().empty()) << "the base configuration step asks the host nothing";
    EXPECT_TRUE(host.NotifyErrors().empty());

    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    const auto* bytes = reinterpret_cast<const uint8_t*>(request.data());
    int context = 0;
    EXPECT_EQ(handler.ScanData(&context, bytes, static_cast<uint32_t>(request.size()), 1), 0);
    EXPECT_EQ(handler.ScanData(nullptr, nullptr, 0, 2), 0);
    EXPECT_EQ(handler.IsSupport(0, bytes, request.size()), QUOR_NOT_HTTP);
    EXPECT_EQ(handler.CreateCtx(nullptr, nullptr, nullptr), nullptr);
    handler.FreeContext(&context);
    EXPECT_EQ(handler.Main(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(handler.MainEx(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(handler.DisconnectAllSessions(), 0);
    EXPECT_EQ(handler.ReloadConfig(), 0);
    EXPECT_EQ(handler.Exit(), 0);
    EXPECT_TRUE(host.NotifyErrors().empty());
    EXPECT_TRUE(host.OpenContextCalls().empty());
    EXPECT_EQ(host.Allocations().AllocationCalls(), 0U);
}

// A handler whose configuration steps fail with fixed codes.
class FailingHandler : public CProtocolHandler {
public:
    int32_t LoadConfig() override {
        // Init holds the handler lock here; it is recursive for this thread.
        lock_.Lock();
        lock_.Unlock();
        return -1;
    }
    int32_t UnloadConfig() override { return 3; }
};

TEST(ProtocolHandlerTest, FailingStepsAreNotifiedWithTheModuleId) {
    FakeHost host;
    host.SetModuleId(99);
    FailingHandler handler;
    EXPECT_EQ(handler.Init(host.Table(), host.Registration()), -1);
    // Stored even though the step failed.
    EXPECT_EQ(handler.HostTable(), host.Table());
    EXPECT_EQ(handler.ModuleId(), 99U);
    EXPECT_EQ(handler.Exit(), 3);

    const auto errors = host.NotifyErrors();
    ASSERT_EQ(errors.size(), 2U);
    EXPECT_EQ(errors[0].moduleId, 99U);
    EXPECT_EQ(errors[0].code, -1);
    EXPECT_EQ(errors[1].moduleId, 99U);
    EXPECT_EQ(errors[1].code, 3);
}

}  // namespace
