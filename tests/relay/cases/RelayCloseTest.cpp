// SPDX-License-Identifier: MIT
// How the relay ends what it refuses or blocks: --fail-closed on what the
// module cannot follow, in either direction, and on nothing it can; a block
// page that a slow client reads whole; a reset verdict that still resets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "RelayFixture.h"
#include "RelayWorld.h"
#include "ScriptedUpstream.h"

namespace relay_test {
namespace {

namespace fs = std::filesystem;

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nok\n";

// A head of about 1.1 MiB: past the module's head bound and the relay's
// default hold limit, both 1 MiB, the latter reached first.
std::string PastTheHeadBound() {
    std::string lines;
    const std::string line = "X-Pad: " + std::string(1000, 'p') + "\r\n";
    while (lines.size() < (1100u << 10)) lines += line;
    return lines;
}

class RelayCloseTest : public RelayFolderTest {
protected:
    std::unique_ptr<RelayProcess> StartRelay(uint16_t upstreamPort, std::vector<std::string> extra) {
        extra.insert(extra.begin(), {"--threads", "2", "--grace", "2"});
        return Relay(upstreamPort, extra);
    }

    static std::string CloseHow(RelayProcess& relay, uint64_t conn) {
        const auto closed = relay.Closed(conn);
        return closed ? (*closed)["close"].value("how", "") : "(no close event)";
    }
};

// Each case on a relay of its own, the only connection (1): what the module
// names (a bound, a bad line, an ambiguous framing), a head past the relay's
// hold limit and a held message that ends before its verdict refuse the
// message with a 400 for a request and a 502 for a response, written whole
// and closed.
TEST_F(RelayCloseTest, FailClosedRefusesWhatTheModuleCannotFollow) {
    struct Case {
        const char* name;
        std::string request;
        std::string answer;  // the upstream's
        std::vector<std::string> extra;
        int status;
        const char* how;  // a part of the close reason
    };
    const std::string big = PastTheHeadBound();
    const std::string bigRequest = "GET /big HTTP/1.1\r\nHost: relay.test\r\n" + big + "\r\n";
    const std::string bigResponse = "HTTP/1.1 200 OK\r\n" + big + "Content-Length: 3\r\n\r\nok\n";
    const std::vector<std::string> roomy{"--hold-limit", "4096"};  // KiB
    const Case cases[] = {
        {"request head past the hold limit", bigRequest, kOk, {}, 400, "hold limit"},
        {"request head past the module's bound", bigRequest, kOk, roomy, 400, "(head too long)"},
        {"bad request line", "GET /x\r\nHost: relay.test\r\n\r\n", kOk, {}, 400, "(bad line)"},
        {"ambiguous request framing",
         "POST /x HTTP/1.1\r\nHost: relay.test\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         kOk,
         {},
         400,
         "(ambiguous framing)"},
        {"response head past the hold limit", Get("/x"), bigResponse, {}, 502, "hold limit"},
        {"response head past the module's bound", Get("/x"), bigResponse, roomy, 502, "(head too long)"},
        {"status line the module reads as bad",
         Get("/x"),
         "HTTP/1.1 2x0 OK\r\nContent-Length: 3\r\n\r\nok\n",
         {},
         502,
         "(bad line)"},
        {"no status line", Get("/x"), "HTTZ/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n", {}, 502, "(bad line)"},
        // Unlike a body that runs to the close, one whose length the server
        // does not keep to never got its verdict.
        {"framed response cut short, held",
         Get("/x"),
         "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'b'),
         {"--hold"},
         502,
         "ended before a verdict"},
        {"ambiguous response framing",
         Get("/x"),
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nok\n",
         {},
         502,
         "(ambiguous framing)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedUpstream upstream(c.answer);
        std::vector<std::string> extra = c.extra;
        extra.push_back("--fail-closed");
        auto relay = StartRelay(upstream.port(), extra);
        ASSERT_TRUE(relay);
        {
            Client client(relay->port());
            ASSERT_TRUE(client.Send(c.request));
            int error = 0;
            const std::string reply = client.ReadToEnd(&error);
            EXPECT_EQ(StatusOf(reply), c.status) << reply.substr(0, 200);
            EXPECT_EQ(reply.find("ok\n"), std::string::npos);
            EXPECT_EQ(error, 0) << std::strerror(error);
        }
        // A refused request never reaches the server.
        if (c.status == 400) {
            EXPECT_EQ(upstream.heads(), 0);
        }
        const std::string how = CloseHow(*relay, 1);
        EXPECT_NE(how.find(c.how), std::string::npos) << how;
        EXPECT_NE(how.find("fail-closed"), std::string::npos) << how;
        ExpectCleanExit(*relay);
    }
}

// Once a response is under way a 502 can no longer replace it: the client
// reads what went before and then a reset, which no response that runs to the
// close could be taken for.
TEST_F(RelayCloseTest, FailClosedCutsAResponseUnderWayWithAReset) {
    ScriptedUpstream upstream({kOk, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nok\n"},
                              ScriptedUpstream::After::kClose);
    auto relay = StartRelay(upstream.port(), {"--fail-closed"});
    ASSERT_TRUE(relay);
    {
        Client client(relay->port());
        ASSERT_TRUE(client.Send(Get("/a") + Get("/b")));
        int error = 0;
        EXPECT_EQ(client.ReadToEnd(&error), kOk);
        EXPECT_EQ(error, ECONNRESET) << std::strerror(error);
    }
    EXPECT_EQ(CloseHow(*relay, 1), "result 20: failed (ambiguous framing), fail-closed: response cut");
    ExpectCleanExit(*relay);
}

// --fail-closed still relays a tunnel and a response that runs to the close,
// and refuses HTTP/2 with prior knowledge, which the module does not inspect.
TEST_F(RelayCloseTest, FailClosedRelaysWhatTheModuleFollows) {
    {
        SCOPED_TRACE("CONNECT: after the 2xx the tunnel's bytes pass both ways");
        ScriptedUpstream upstream("HTTP/1.1 200 Connection Established\r\n\r\n", ScriptedUpstream::After::kEcho);
        auto relay = StartRelay(upstream.port(), {"--fail-closed"});
        ASSERT_TRUE(relay);
        Client client(relay->port());
        ASSERT_TRUE(client.Send("CONNECT relay.test:443 HTTP/1.1\r\nHost: relay.test:443\r\n\r\n"));
        EXPECT_EQ(StatusOf(client.ReadResponse()), 200);
        // The start of a TLS record: no HTTP inside the tunnel.
        const std::string record("\x16\x03\x01\x00\x05hello", 10);
        ASSERT_TRUE(client.Send(record));
        char echo[16] = {};
        ASSERT_EQ(recv(client.fd(), echo, record.size(), MSG_WAITALL), static_cast<ssize_t>(record.size()));
        EXPECT_EQ(std::string(echo, record.size()), record);
        shutdown(client.fd(), SHUT_WR);
        int error = 0;
        EXPECT_EQ(client.ReadToEnd(&error), "");
        EXPECT_TRUE(relay->WaitFor(
            [](const json& line) { return IsEvent(line, "stop") && Text(line, "stop", "cause") == "tunnel"; }));
        const json summary = ExpectCleanExit(*relay);
        EXPECT_EQ(summary["closed_on_stop"], 0);
    }
    // HTTP/1.0 without a length: the body ends where the server closes.
    const std::string body(300000, 'r');
    for (const bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "read until close, --hold" : "read until close");
        ScriptedUpstream upstream("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body);
        std::vector<std::string> extra{"--fail-closed"};
        if (hold) extra.push_back("--hold");
        auto relay = StartRelay(upstream.port(), extra);
        ASSERT_TRUE(relay);
        {
            Client client(relay->port());
            ASSERT_TRUE(client.Send(Get("/stream")));
            int error = 0;
            const std::string reply = client.ReadToEnd(&error);
            EXPECT_EQ(error, 0) << std::strerror(error);
            EXPECT_EQ(StatusOf(reply), 200);
            EXPECT_TRUE(BodyOf(reply) == body) << BodyOf(reply).size() << " body bytes";
        }
        EXPECT_EQ(CloseHow(*relay, 1), "fin");
        ExpectCleanExit(*relay);
    }
    {
        SCOPED_TRACE("HTTP/2 prior knowledge: refused, nothing reaches the server");
        ScriptedUpstream upstream(kOk);
        auto relay = StartRelay(upstream.port(), {"--fail-closed"});
        ASSERT_TRUE(relay);
        Client client(relay->port());
        ASSERT_TRUE(client.Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
        int error = 0;
        EXPECT_EQ(client.ReadToEnd(&error), "");
        EXPECT_EQ(CloseHow(*relay, 1), "HTTP/2, refused");
        const json summary = ExpectCleanExit(*relay);
        EXPECT_EQ(summary["connections"]["refused_not_http"], 1);
        EXPECT_EQ(upstream.heads(), 0);
    }
}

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
