// How the relay ends what it blocks: a block page that a slow client reads
// whole; a reset verdict that still resets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "RelayWorld.h"

namespace relay_test {
namespace {

namespace fs = std::filesystem;

class RelayCloseTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("quorhost-relay-" + std::string(info->name()) + "-" + std::to_string(static_cast<long>(getpid())));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir_);
    }

    std::unique_ptr<RelayProcess> StartRelay(uint16_t upstreamPort, std::vector<std::string> extra) {
        extra.insert(extra.begin(), {"--threads", "2", "--grace", "2"});
        auto relay = std::make_unique<RelayProcess>();
        if (!relay->Start(upstreamPort, extra, dir_)) {
            ADD_FAILURE() << relay->error();
            return nullptr;
        }
        return relay;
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
        EXPECT_EQ((*summary)["connections"]["open"], 0);
        return *summary;
    }

    static std::string CloseHow(RelayProcess& relay, uint64_t conn) {
        const auto closed = relay.Closed(conn);
        return closed ? (*closed)["close"].value("how", "") : "(no close event)";
    }

    fs::path dir_;
};

// Every verdict comes on a connection whose upstream is open: a passing
// request is answered first, so that closing the upstream is the relay's own
// act while the client's answer is still in flight.
TEST_F(RelayCloseTest, ABlockPageArrivesWholeAndAResetStillResets) {
    const std::string page(300000, 'B');
    const json replace = {{"status", "HTTP/1.1 403 Forbidden"},
                          {"headers", {"Content-Type: text/html", "Connection: close"}},
                          {"body", page}};
    const json policy = {{"rules",
                          {{{"name", "page"},
                            {"point", "request-head"},
                            {"url", "/page/"},
                            {"verdict", "replace"},
                            {"replace", replace}},
                           {{"name", "reset"}, {"point", "request-head"}, {"url", "/reset/"}, {"verdict", "reset"}},
                           {{"name", "reset, page"},
                            {"point", "request-head"},
                            {"url", "/reset-page/"},
                            {"verdict", "reset-and-replace"},
                            {"replace", replace}},
                           {{"name", "block"}, {"point", "request-head"}, {"url", "/block/"}, {"verdict", "block"}}}}};
    const fs::path policyPath = dir_ / "policy.json";
    WriteFile(policyPath, policy.dump());
    Upstream upstream;
    auto relay = StartRelay(upstream.port(), {"--policy", policyPath.string()});
    ASSERT_TRUE(relay);

    struct Case {
        const char* name;
        std::string request;
        bool slow;  // reads 4 KiB every 20 ms, so the page waits in the relay
        int status;
        int error;
        const char* how;
    };
    const std::string upload =
        "POST /block/upload HTTP/1.1\r\nHost: relay.test\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'u');
    const Case cases[] = {
        {"block page, slow client", Get("/page/a"), true, 403, 0, "blocked: replacement sent, closed"},
        {"block page, fast client", Get("/page/b"), false, 403, 0, "blocked: replacement sent, closed"},
        {"block with the body still coming", upload, false, -1, 0, "blocked: closed"},
        {"reset", Get("/reset/a"), false, -1, ECONNRESET, "reset by verdict"},
        {"reset and replace", Get("/reset-page/a"), false, -1, ECONNRESET, "reset by verdict"},
    };
    uint64_t conn = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++conn;
        Client client(relay->port());
        ASSERT_TRUE(client.Send(Get("/first")));
        ASSERT_EQ(BodyOf(client.ReadResponse()), "ok /first 0\n");
        if (c.slow) {
            const int small = 8192;
            setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        }
        ASSERT_TRUE(client.Send(c.request));
        std::string reply;
        int error = 0;
        if (c.slow) {
            char buffer[4096];
            for (;;) {
                const ssize_t got = recv(client.fd(), buffer, sizeof(buffer), 0);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) error = errno;
                if (got <= 0) break;
                reply.append(buffer, static_cast<size_t>(got));
                std::this_thread::sleep_for(20ms);
            }
        } else {
            reply = client.ReadToEnd(&error);
        }
        EXPECT_EQ(error, c.error) << std::strerror(error);
        EXPECT_EQ(StatusOf(reply), c.status) << reply.substr(0, 200);
        if (c.status == 403) {
            EXPECT_TRUE(BodyOf(reply) == page) << BodyOf(reply).size() << " body bytes";
        }
        const std::string how = CloseHow(*relay, conn);
        EXPECT_EQ(how.rfind(c.how, 0), 0u) << how;
    }
    ExpectCleanExit(*relay);
}

}  // namespace
}  // namespace relay_test
