// SPDX-License-Identifier: MIT
// What the relay tests share: a folder of their own, a relay started in it,
// the clean drain every test ends with; for the statistics and start-up tests
// the upstream and a relay with a policy too.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "RelayWorld.h"

namespace relay_test {

// Blocks /blocked/; everything else passes.
inline constexpr const char* kBlockPolicy =
    R"({"rules": [{"name": "block", "point": "request-head", "url": "/blocked/", "verdict": "block"}]})";

// A folder of the test's own, a relay started in it, and the clean drain
// every relay test ends with.
class RelayFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() /
               ("quorhost-relay-" + std::string(info->name()) + "-" + std::to_string(static_cast<long>(getpid())));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        if (!HasFailure()) std::filesystem::remove_all(dir_);
    }

    // quorhost relay towards 127.0.0.1:upstreamPort (0: extra names the
    // upstreams), under launcher (a command such as prlimit) when given;
    // stall: its standard output is left unread after its start line.
    std::unique_ptr<RelayProcess> Relay(uint16_t upstreamPort, const std::vector<std::string>& extra,
                                        bool stall = false, std::vector<std::string> launcher = {}) {
        auto relay = std::make_unique<RelayProcess>();
        relay->RunUnder(std::move(launcher));
        if (!relay->Start(upstreamPort, extra, dir_, stall)) {
            ADD_FAILURE() << relay->error();
            return nullptr;
        }
        return relay;
    }

    // Drains the relay: it exits 0 with every context freed, no host block
    // left and no connection open.
    static nlohmann::json ExpectCleanExit(RelayProcess& relay) {
        EXPECT_EQ(relay.Stop(), 0) << relay.Stderr();
        const auto summary = relay.ExitSummary();
        if (!summary) {
            ADD_FAILURE() << "no summary at exit; stderr: " << relay.Stderr();
            return {};
        }
        EXPECT_EQ((*summary)["contexts"]["opened"], (*summary)["contexts"]["closed"]);
        EXPECT_EQ((*summary)["host_memory"]["left"], 0);
        EXPECT_EQ((*summary)["host_memory"]["bytes_left"], 0);
        EXPECT_EQ((*summary)["violation_count"], 0) << summary->dump();
        EXPECT_EQ((*summary)["connections"]["open"], 0);
        return *summary;
    }

    std::filesystem::path dir_;
};

// The statistics and start-up tests: the upstream and a relay with a policy.
class RelayFixture : public RelayFolderTest {
protected:
    void SetUp() override {
        RelayFolderTest::SetUp();
        policy_ = dir_ / "policy.json";
        WriteFile(policy_, kBlockPolicy);
    }

    // Started under launcher (a command that runs the relay, such as prlimit) when given.
    std::unique_ptr<RelayProcess> StartRelay(std::vector<std::string> extra = {},
                                             std::vector<std::string> launcher = {}) {
        extra.insert(extra.begin(), {"--policy", policy_.string(), "--threads", "4", "--grace", "2"});
        return Relay(upstream_.port(), extra, false, std::move(launcher));
    }

    static void ExpectServes(const RelayProcess& relay) {
        Client client(relay.port());
        ASSERT_TRUE(client.Send(Get("/ok")));
        const std::string response = client.ReadResponse();
        EXPECT_EQ(StatusOf(response), 200) << response;
    }

    std::filesystem::path policy_;
    Upstream upstream_;
};

}  // namespace relay_test
