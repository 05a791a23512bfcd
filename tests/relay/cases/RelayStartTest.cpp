// SPDX-License-Identifier: MIT
// What the relay checks and reads as it starts: the descriptor limit against
// --max-connections, and every option of its command from --config FILE.
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "RelayFixture.h"

namespace relay_test {
namespace {

using RelayStartTest = RelayFixture;

// "Max open files  SOFT  HARD  files" of a process.
std::pair<std::string, std::string> OpenFilesLimit(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream fields(line.substr(14));
        std::string soft, hard;
        fields >> soft >> hard;
        return {soft, hard};
    }
    return {};
}

// The soft limit is raised to the hard one; a --max-connections whose two
// descriptors a connection, and the relay's own, do not fit in it is warned
// of once, with the value that fits. The relay of these cases (4 threads, no
// --stats) keeps 144 descriptors for itself.
TEST_F(RelayStartTest, WarnsWhenTheConnectionsCannotHaveTheirDescriptors) {
    struct Case {
        const char* limit;  // prlimit's SOFT:HARD
        const char* maxConnections;
        const char* raisedTo;
        const char* warning;  // null: none
    };
    const Case cases[] = {
        {"256:256", "1000", "256",
         "quorhost: warning: --max-connections 1000 needs 2144 descriptors (2 a connection and 144 of the relay's "
         "own), but the limit is 256: past 56 connections clients get 502s; --max-connections 56 fits"},
        {"128:512", "180", "512", nullptr},
        {"128:512", "185", "512", "--max-connections 184 fits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.limit) + ", --max-connections " + c.maxConnections);
        auto relay = StartRelay({"--max-connections", c.maxConnections},
                                {"/usr/bin/prlimit", std::string("--nofile=") + c.limit, "--"});
        ASSERT_TRUE(relay);
        EXPECT_EQ(OpenFilesLimit(relay->pid()).first, c.raisedTo);
        const std::string err = relay->Stderr();
        if (c.warning == nullptr) {
            EXPECT_EQ(err.find("warning"), std::string::npos) << err;
        } else {
            EXPECT_NE(err.find(c.warning), std::string::npos) << err;
            EXPECT_EQ(err.find("warning"), err.rfind("warning")) << "warned more than once: " << err;
        }
        ExpectServes(*relay);
        ExpectCleanExit(*relay);
    }
}

// Every option that `quorhost relay --help` lists is read from --config
// FILE: a key that names no option is refused, so the relay's start shows
// each was taken, and the start line shows those it reports.
TEST_F(RelayStartTest, ConfigFileReadsEveryOption) {
    // A TOML value an option; an option missing here fails the test. One
    // that excludes another, or that changes what a client must send, is
    // given alone: "alone" below.
    const std::map<std::string, std::string> values = {
        {"listen", "\"127.0.0.1:0\""},
        {"upstream", "\"127.0.0.1:" + std::to_string(upstream_.port()) + "\""},
        {"stats", "\"127.0.0.1:0\""},
        {"policy", "\"" + policy_.string() + "\""},
        {"module", "\"" + std::string(QUORHOST_MODULE) + "\""},
        {"format", "\"json\""},
        {"summary-only", "false"},
        {"output", "\"-\""},
        {"line-buffered", "true"},
        {"threads", "3"},
        {"no-inspection", "true"},
        {"hold", "true"},
        {"hold-limit", "64"},
        {"fail-closed", "true"},
        {"require-http", "true"},
        {"idle-timeout", "30"},
        {"head-timeout", "5"},
        {"grace", "2"},
        {"max-connections", "100"},
        {"max-request-body", "512"},
        {"max-response-body", "512"},
        {"max-header-lines", "256"},
        {"partial-response-scan", "1"},
        {"unframed-response-scan", "1"},
        {"connect-timeout", "2"},
        {"send-proxy", "true"},
        {"send-proxy-v2", "true"},
        {"accept-proxy", "true"},
        {"access-log", "\"" + (dir_ / "access.log").string() + "\""},
        {"access-log-format", "\"json\""},
        {"log-queue", "1024"},
        {"log-settle", "1"},
    };
    FILE* help = popen((std::string(QUORHOST_BINARY) + " relay --help").c_str(), "r");
    ASSERT_NE(help, nullptr);
    std::string text;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof(buffer), help)) > 0;) text.append(buffer, got);
    pclose(help);
    std::set<std::string> listed;
    const std::regex option(R"(^\s+(?:-\w,)?--([a-z0-9-]+))");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, option) && match[1] != "help" && match[1] != "config")
            listed.insert(match[1]);
    }
    ASSERT_GT(listed.size(), 20u) << text;

    // --no-inspection excludes --require-http, the PROXY versions each other;
    // a PROXY header is more than the test's client and upstream speak.
    const std::set<std::string> alone = {"no-inspection", "send-proxy", "send-proxy-v2", "accept-proxy"};
    std::string config = "# every option of quorhost relay\n";
    for (const std::string& name : listed) {
        const auto value = values.find(name);
        if (value == values.end()) {
            ADD_FAILURE() << "--" << name << " has no value in this test: give it one, so that --config is shown "
                          << "to read it";
            continue;
        }
        if (!alone.count(name)) config += name + " = " + value->second + "\n";
    }
    const std::filesystem::path file = dir_ / "relay.toml";
    WriteFile(file, config);
    RelayProcess relay;
    ASSERT_TRUE(relay.Launch({"relay", "--config", file.string()}, dir_)) << relay.error() << "\n" << config;
    const auto start = relay.WaitFor([](const json& line) { return IsEvent(line, "start"); });
    ASSERT_TRUE(start);
    const json& settings = (*start)["relay"];
    EXPECT_EQ(settings["threads"], 3);
    EXPECT_EQ(settings["hold"], true);
    EXPECT_EQ(settings["fail_closed"], true);
    EXPECT_EQ(settings["require_http"], true);
    EXPECT_EQ(settings["upstream"], "127.0.0.1:" + std::to_string(upstream_.port()));
    EXPECT_TRUE(settings["stats"].is_string()) << settings.dump();
    ExpectServes(relay);
    ExpectCleanExit(relay);
    const std::vector<std::string> access = FileLines(dir_ / "access.log");
    ASSERT_FALSE(access.empty()) << "the file's access-log was not written";
    EXPECT_EQ(json::parse(access.front()).value("event_type", ""), "http") << access.front();

    for (const std::string& name : alone) {
        SCOPED_TRACE(name);
        WriteFile(file, "listen = \"127.0.0.1:0\"\nupstream = \"127.0.0.1:" + std::to_string(upstream_.port()) +
                            "\"\nmodule = \"" + QUORHOST_MODULE + "\"\nformat = \"json\"\n" + name + " = " +
                            values.at(name) + "\n");
        RelayProcess one;
        ASSERT_TRUE(one.Launch({"relay", "--config", file.string()}, dir_)) << one.error();
        const auto oneStart = one.WaitFor([](const json& line) { return IsEvent(line, "start"); });
        ASSERT_TRUE(oneStart);
        if (name == "no-inspection") {
            EXPECT_EQ((*oneStart)["relay"]["inspection"], false);
        } else if (name == "accept-proxy") {
            EXPECT_EQ((*oneStart)["relay"]["accept_proxy"], true);
        } else {
            EXPECT_FALSE((*oneStart)["relay"]["send_proxy"].is_null()) << oneStart->dump();
        }
        ExpectCleanExit(one);
    }
}

}  // namespace
}  // namespace relay_test
