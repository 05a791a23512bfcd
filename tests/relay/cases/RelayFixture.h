// What the statistics and start-up tests share: a folder of their own, the
// upstream, a relay with a policy, and the clean drain every test ends with.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "RelayWorld.h"

namespace relay_test {

// Blocks /blocked/; everything else passes.
inline constexpr const char* kBlockPolicy =
    R"({"rules": [{"name": "block", "point": "request-head", "url": "/blocked/", "verdict": "block"}]})";

class RelayFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               ("quorhost-relay-" + std::string(info->name()) + "-" + std::to_string(static_cast<long>(getpid())));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        policy_ = dir_ / "policy.json";
        WriteFile(policy_, kBlockPolicy);
    }
    void TearDown() override {
        if (!HasFailure()) std::filesystem::remove_all(dir_);
    }

    // Started under launcher (a command that runs the relay, such as prlimit) when given.
    std::unique_ptr<RelayProcess> StartRelay(std::vector<std::string> extra = {},
                                             std::vector<std::string> launcher = {}) {
        extra.insert(extra.begin(), {"--policy", policy_.string(), "--threads", "4", "--grace", "2"});
        auto relay = std::make_unique<RelayProcess>();
        relay->RunUnder(std::move(launcher));
        if (!relay->Start(upstream_.port(), extra, dir_)) {
            ADD_FAILURE() << relay->error();
            return nullptr;
        }
        return relay;
    }

    static void ExpectServes(const RelayProcess& relay) {
        Client client(relay.port());
        ASSERT_TRUE(client.Send(Get("/ok")));
        const std::string response = client.ReadResponse();
        EXPECT_EQ(StatusOf(response), 200) << response;
    }

    // Drains the relay: it exits 0 with every context freed and no host block left.
    static json ExpectCleanExit(RelayProcess& relay) {
        EXPECT_EQ(relay.Stop(), 0) << relay.Stderr();
        const auto summary = relay.ExitSummary();
        if (!summary) {
            ADD_FAILURE() << "no summary at exit; stderr: " << relay.Stderr();
            return {};
        }
        EXPECT_EQ((*summary)["contexts"]["opened"], (*summary)["contexts"]["closed"]);
        EXPECT_EQ((*summary)["host_memory"]["left"], 0);
        EXPECT_EQ((*summary)["violation_count"], 0) << summary->dump();
        return *summary;
    }

    std::filesystem::path dir_;
    std::filesystem::path policy_;
    Upstream upstream_;
};

}  // namespace relay_test
