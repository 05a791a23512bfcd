// SPDX-License-Identifier: MIT
// Start, stop and the entry points without work, through the exports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "support/ExportHarness.h"

namespace quortest {
namespace {

std::string PostWithBody(size_t length) {
    return "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
           std::string(length, 'b');
}

class LifecycleTest : public ModuleFixture {};

TEST_F(LifecycleTest, EntryPointsWithoutWorkLeaveSessionsUsable) {
    ModuleSession session = Open();
    ASSERT_TRUE(session.ok());
    const std::string head = kGetHead;
    const size_t cut = head.size() / 2;
    EXPECT_EQ(session.Request(head.substr(0, cut)), QUOR_PENDING);

    int dummy = 0;
    EXPECT_EQ(Module().QuorMain(&dummy, nullptr, &dummy, nullptr), 0);
    EXPECT_EQ(Module().QuorMainEx(nullptr, &dummy, nullptr), 0);
    EXPECT_EQ(Module().QuorDisconnectAllSessions(), 0);

    // The half-parsed head is still there and the context still open.
    EXPECT_EQ(session.Request(head.substr(cut)), QUOR_PASS);
    EXPECT_EQ(host_.ScanCount(), 1U);
    EXPECT_TRUE(host_.CloseContextCalls().empty());
    session.Free();
    EXPECT_EQ(host_.CloseContextCalls().size(), 1U);
}

TEST_F(LifecycleTest, FailedConfigurationFetchKeepsTheEarlierConfiguration) {
    ConfigBlock earlier = GenerousConfig();
    earlier.maxRequestBodyKiB = 1;  // 1024 bytes
    ASSERT_EQ(Start(earlier), QUOR_OK);

    // The failing GetConfig still writes a block: the module must not read it.
    ConfigBlock ignored = GenerousConfig();
    ignored.maxRequestBodyKiB = 0;
    host_.SetModuleId(42);
    host_.SetGetConfigResult(1);
    host_.ClearCalls();
    EXPECT_EQ(Start(ignored), QUOR_CONFIG_FAILED);

    const auto errors = host_.NotifyErrors();
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].moduleId, 42U);
    EXPECT_EQ(errors[0].code, QUOR_CONFIG_FAILED);
    const auto fetches = host_.GetConfigCalls();
    ASSERT_EQ(fetches.size(), 1U);
    EXPECT_EQ(fetches[0].moduleId, 42U);
    EXPECT_EQ(fetches[0].zero, 0U);
    EXPECT_EQ(fetches[0].size, uint64_t{QUOR_CONFIG_BLOCK_SIZE});

    // The handler stays usable, with the new module id and the old limits.
    ModuleSession session = Open();
    ASSERT_TRUE(session.ok());
    ASSERT_EQ(host_.OpenContextCalls().size(), 1U);
    EXPECT_EQ(host_.OpenContextCalls()[0].moduleId, 42U);
    EXPECT_EQ(session.Request(PostWithBody(1024)), QUOR_PASS);
    EXPECT_FALSE(LastScanned().HasFlag(SCAN_FLAG_TEXT_CUT));
    EXPECT_EQ(session.Request(PostWithBody(1025)), QUOR_PASS);
    EXPECT_TRUE(LastScanned().HasFlag(SCAN_FLAG_TEXT_CUT)) << "the old limit keeps 1 KiB of the body";
    EXPECT_EQ(LastScanned().items.back().bytes.size(), 1024u);
}

TEST_F(LifecycleTest, ExitWithoutSessionsReturnsZero) {
    host_.ClearCalls();
    EXPECT_EQ(Module().QuorExit(), QUOR_OK);
    EXPECT_TRUE(host_.NotifyErrors().empty());
    // The host table stays stored: sessions can be opened again after a restart.
    ASSERT_EQ(Start(GenerousConfig()), QUOR_OK);
    ModuleSession session = Open();
    EXPECT_TRUE(session.ok());
}

TEST_F(LifecycleTest, ExitReturnsOnlyAfterTheLastSessionIsFreed) {
    ModuleSession session = Open();
    ASSERT_TRUE(session.ok());

    std::atomic<bool> exitReturned{false};
    std::atomic<bool> freeing{false};
    std::promise<void> exitCalled;
    std::future<void> exitCalledSeen = exitCalled.get_future();
    int32_t exitResult = -99;
    bool freedBeforeReturn = false;

    std::thread exiter([&] {
        exitCalled.set_value();
        exitResult = Module().QuorExit();
        freedBeforeReturn = freeing.load();
        exitReturned.store(true);
    });
    exitCalledSeen.wait();
    std::thread freer([&] {
        // Gives QuorExit time to find the live session a few times.
        std::this_thread::sleep_for(std::chrono::milliseconds(350));
        EXPECT_FALSE(exitReturned.load()) << "QuorExit returned while a session was registered";
        // A waiting QuorExit leaves the session usable.
        EXPECT_EQ(session.Request(kGetHead), QUOR_PASS);
        freeing.store(true);
        session.Free();
    });
    freer.join();
    exiter.join();

    EXPECT_EQ(exitResult, QUOR_OK);
    EXPECT_TRUE(freedBeforeReturn) << "QuorExit returned before the session was freed";
    EXPECT_EQ(host_.CloseContextCalls().size(), 1U);
    EXPECT_TRUE(host_.NotifyErrors().empty());
}

// A private copy of the library has the state of a fresh load: nothing stored
// yet, default configuration.
class FreshModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::filesystem::path original = DefaultModulePath();
        ASSERT_FALSE(original.empty()) << "no module path";
        std::random_device random;
        copy_ = std::filesystem::temp_directory_path() /
                ("quorhttp-fresh-" + std::to_string(random()) + original.extension().string());
        std::error_code error;
        std::filesystem::copy_file(original, copy_, error);
        ASSERT_FALSE(error) << "copying " << original << ": " << error.message();
        module_ = std::make_unique<LoadedModule>(copy_.string());
        ASSERT_TRUE(module_->ok()) << module_->error();
    }
    void TearDown() override {
        module_.reset();
        std::error_code ignored;
        std::filesystem::remove(copy_, ignored);
    }

    const ModuleExports& fresh() const { return module_->exports(); }

    std::filesystem::path copy_;
    std::unique_ptr<LoadedModule> module_;
};

TEST_F(FreshModuleTest, CreateBeforeInitIsRefusedAndAFailedFirstStartKeepsTheDefaults) {
    FakeHost host;
    const ConnectionInfo info = Ipv4Info();
    EXPECT_EQ(fresh().QuorCreateCtx(&info, nullptr, nullptr), nullptr);
    EXPECT_TRUE(host.OpenContextCalls().empty());
    EXPECT_EQ(host.Allocations().AllocationCalls(), 0U);

    host.SetConfig(GenerousConfig());
    host.SetGetConfigResult(-5);
    EXPECT_EQ(fresh().QuorInit(host.Table(), host.Registration()), QUOR_CONFIG_FAILED);
    ASSERT_EQ(host.NotifyErrors().size(), 1U);
    EXPECT_EQ(host.NotifyErrors()[0].code, QUOR_CONFIG_FAILED);

    // Every default limit is 0: nothing of a body is kept, and it is read
    // and scanned all the same.
    void* ctx = fresh().QuorCreateCtx(&info, nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    const std::string post = PostWithBody(1);
    EXPECT_EQ(fresh().QuorScanData(ctx, reinterpret_cast<const uint8_t*>(post.data()), post.size(), 1), QUOR_PASS);
    ASSERT_FALSE(host.ScanCalls().empty());
    ASSERT_TRUE(host.ScanCalls().back().record.has_value());
    EXPECT_TRUE(host.ScanCalls().back().record->HasFlag(SCAN_FLAG_TEXT_CUT));
    fresh().QuorFreeContext(ctx);
    EXPECT_EQ(fresh().QuorExit(), QUOR_OK);
}

}  // namespace
}  // namespace quortest
