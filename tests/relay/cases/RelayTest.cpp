// SPDX-License-Identifier: MIT
// quorhost relay between real clients and a real upstream on loopback: the
// verdicts as a client sees them, the faults of either side, load, slow
// readers and the signals. Every test ends by draining the relay and checking
// that every context was freed and no host memory is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "RelayFixture.h"
#include "RelayWorld.h"

namespace relay_test {
namespace {

namespace fs = std::filesystem;

// The demo policy's rules, a plain block and a block on a request body.
constexpr const char* kPolicy = R"({"rules": [
  {"name": "digest downloads", "point": "response-head", "url_regex": "\\.(exe|dll|bin)$", "digest": true},
  {"name": "block ads", "point": "request-head", "url": "/ads/", "verdict": "replace",
   "replace": {"status": "HTTP/1.1 403 Forbidden", "headers": ["Content-Type: text/html", "Connection: close"],
               "body": "<html><body><h1>Blocked</h1></body></html>\n"}},
  {"name": "reset trackers", "point": "request-head", "url": "/tracker/", "verdict": "reset"},
  {"name": "block", "point": "request-head", "url": "/blocked/", "verdict": "block"},
  {"name": "block uploads", "point": "request-body", "url": "/upload-blocked", "verdict": "block"},
  {"name": "stop here", "point": "request-head", "url": "/stop-here", "verdict": "stop"}
]})";

// Fixture for the tests below. It gives each test a policy file of its own and a live upstream,
// but leaves starting the relay to the test, since the options differ from one to the next and
// several tests start more than one relay.
class RelayTest : public RelayFolderTest {
protected:
    // The policy has to be on disk before a relay starts, because StartRelay hands its path over
    // on the command line. A test that wants other rules overwrites the file before it calls
    // StartRelay.
    void SetUp() override {
        RelayFolderTest::SetUp();
        policy_ = dir_ / "policy.json";
        WriteFile(policy_, kPolicy);
    }

    // stall: the relay's standard output is left unread after its start line.
    std::unique_ptr<RelayProcess> StartRelay(std::vector<std::string> extra = {}, uint16_t upstreamPort = 0,
                                             bool stall = false) {
        // The common options go in front, so a test's own options come after them on the command
        // line. The config file test counts on --threads 4 being here, and the SIGTERM test on the
        // two seconds of --grace.
        extra.insert(extra.begin(), {"--policy", policy_.string(), "--threads", "4", "--grace", "2"});
        // Port 0 stands for the fixture's own upstream. A test passes another port to point the
        // relay at an address where nothing answers.
        return Relay(upstreamPort != 0 ? upstreamPort : upstream_.port(), extra, stall);
    }

    // A plain request still gets its answer from the upstream.
    static void ExpectServes(const RelayProcess& relay) {
        // A failed ASSERT in here returns from this helper alone; the calling test carries on with
        // its next line. The path must be one that no rule of the policy in force matches. The
        // number that ends the body is the size of the request body, so it is 0 for a GET.
        Client client(relay.port());
        ASSERT_TRUE(client.ok());
        ASSERT_TRUE(client.Send(Get("/ok")));
        const std::string response = client.ReadResponse();
        EXPECT_EQ(StatusOf(response), 200) << response;
        EXPECT_EQ(BodyOf(response), "ok /ok 0\n");
    }

    // The relay's number for the connection whose request head asked for path.
    static std::optional<uint64_t> ConnectionOf(RelayProcess& relay, const std::string& path) {
        // The client's view and the relay's events travel on separate channels, so the event is
        // waited for, not just looked up. The URL is matched by substring: path must be specific
        // enough that no other request of the test contains it.
        const auto scan = relay.WaitFor([&](const json& line) {
            return IsEvent(line, "scan") && Text(line, "scan", "point") == "request-head" &&
                   Text(line, "http", "url").find(path) != std::string::npos;
        });
        if (!scan) return std::nullopt;
        // The number lets a test tie what its client saw to the later events of the same
        // connection, such as its close.
        return (*scan)["conn"].get<uint64_t>();
    }

    // Kept as a member because the reload and access log tests rewrite this file after SetUp.
    fs::path policy_;
    // One upstream serves all relays that a test starts, and it remembers the paths it saw across
    // them. A loop that expects a path to be unseen in a later pass must use a new path or call
    // Forget() in between.
    Upstream upstream_;
};

// One relay takes all the verdicts in turn, each on a new connection, so the final counters cover
// the whole test and show that a blocked or reset connection does not disturb the ones after it.
TEST_F(RelayTest, VerdictsReachARealClient) {
    auto relay = StartRelay();
    ASSERT_TRUE(relay);

    {
        SCOPED_TRACE("pass: the upstream answers");
        Client client(relay->port());
        ASSERT_TRUE(client.Send(Get("/index.html")));
        const std::string response = client.ReadResponse();
        EXPECT_EQ(StatusOf(response), 200);
        EXPECT_EQ(BodyOf(response), "ok /index.html 0\n");
    }
    {
        SCOPED_TRACE("replace: the module's 403, then the end; the request never reached the upstream");
        Client client(relay->port());
        ASSERT_TRUE(client.Send(Get("/ads/banner.html")));
        // Reading to the end, not just one response, also proves that the connection is closed
        // after the page. An error of 0 means an orderly end, which sets this case apart from the
        // reset below.
        int error = 0;
        const std::string reply = client.ReadToEnd(&error);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(StatusOf(reply), 403) << reply;
        EXPECT_EQ(BodyOf(reply), "<html><body><h1>Blocked</h1></body></html>\n");
        EXPECT_FALSE(upstream_.Saw("/ads/banner.html"));
    }
    {
        SCOPED_TRACE("block: closed without a byte");
        Client client(relay->port());
        ASSERT_TRUE(client.Send(Get("/blocked/page")));
        int error = 0;
        // An empty result is the whole check here: the client gets neither a status line nor an
        // error page. How the connection ended is left open, as error is not looked at.
        EXPECT_EQ(client.ReadToEnd(&error), "");
        EXPECT_FALSE(upstream_.Saw("/blocked/page"));
    }
    {
        SCOPED_TRACE("reset: the client reads a reset");
        Client client(relay->port());
        ASSERT_TRUE(client.Send(Get("/tracker/pixel.gif")));
        int error = 0;
        EXPECT_EQ(client.ReadToEnd(&error), "");
        EXPECT_EQ(error, ECONNRESET) << std::strerror(error);
        EXPECT_FALSE(upstream_.Saw("/tracker/pixel.gif"));
        // The client cannot tell who sent the reset, so the close event of this very connection is
        // fetched to learn it.
        const auto conn = ConnectionOf(*relay, "/tracker/pixel.gif");
        ASSERT_TRUE(conn);
        const auto closed = relay->Closed(*conn);
        ASSERT_TRUE(closed);
        const std::string how = (*closed)["close"]["how"];
        // Either way the client has read ECONNRESET above. The branch keeps the test usable where
        // the process lacks the rights for the module's own reset, and anything but these two
        // texts fails.
        if (how == "reset by verdict: the relay reset the connection") {
            // The kernel refused the socket destroy (no CAP_NET_ADMIN, or no
            // CONFIG_INET_DIAG_DESTROY): the relay's own abortive close stands in.
            std::cout << "note: the module's reset did not take here; the relay reset the connection itself\n";
        } else {
            EXPECT_EQ(how, "reset by verdict: the module reset the connection");
        }
    }
    {
        SCOPED_TRACE("digest: the download arrives whole and the module's SHA-1 matches it");
        Client client(relay->port());
        ASSERT_TRUE(client.Send(Get("/download/tool.exe")));
        const std::string response = client.ReadResponse();
        // The body is compared with the upstream's own constant first, so the digest below is
        // checked against bytes known to have arrived unchanged.
        EXPECT_EQ(BodyOf(response), Upstream::DownloadBody());
        const auto scan = relay->WaitFor([](const json& line) {
            return IsEvent(line, "scan") && Text(line, "scan", "point") == "response-body" &&
                   Text(line, "http", "url").find("/download/tool.exe") != std::string::npos;
        });
        ASSERT_TRUE(scan);
        // Two independent checks: the test computes the SHA-1 of the expected body itself, while
        // digest_matches_body is the relay's own comparison.
        EXPECT_EQ((*scan)["scan"]["digest"], Sha1Hex(Upstream::DownloadBody()));
        EXPECT_EQ((*scan)["scan"]["digest_matches_body"], true);
    }
    ExpectServes(*relay);
    const json summary = ExpectCleanExit(*relay);
    // The one block verdict counts as blocked. The replace and the reset, where the module itself
    // dealt with the connection, make the two handled ones; the digest download and the plain
    // requests count in neither.
    EXPECT_EQ(summary["blocked"], 1);
    EXPECT_EQ(summary["handled"], 2);
}

// --config FILE gives the relay's options as TOML, named as the long options;
// what the command line gives wins.
TEST_F(RelayTest, ConfigFileGivesOptionsTheCommandLineOverrides) {
    // The file deliberately disagrees with the command line on threads (2 against 4) and on the
    // listen address, and adds hold and require-http, which the command line does not give. This
    // shows both the override and the values that come from the file alone.
    const fs::path config = dir_ / "relay.toml";
    WriteFile(config,
              "# the relay of this test\n"
              "listen = \"127.0.0.1:1\"\n"
              "threads = 2\n"
              "hold = true\n"
              "require-http = true\n"
              "hold-limit = 64\n");
    auto relay = StartRelay({"--config", config.string()});
    ASSERT_TRUE(relay);
    const auto start = relay->WaitFor([](const json& line) { return IsEvent(line, "start"); });
    ASSERT_TRUE(start);
    // The start event reports the options as they finally apply. Names take an underscore there:
    // require-http in the file is require_http here. fail_closed was given nowhere and so shows
    // its default.
    const json& settings = (*start)["relay"];
    EXPECT_EQ(settings["threads"], 4);  // --threads 4 of StartRelay
    EXPECT_EQ(settings["hold"], true);
    EXPECT_EQ(settings["require_http"], true);
    EXPECT_EQ(settings["fail_closed"], false);
    EXPECT_NE(settings["listen"], "127.0.0.1:1");
    ExpectServes(*relay);
    ExpectCleanExit(*relay);

    // A key that names no option is an error, not a silent default.
    WriteFile(config, "hodl = true\n");
    // Started directly on a RelayProcess, because a failed start is the expected result here. The
    // error text must name the bad key, so that a misspelt option can be found.
    RelayProcess wrong;
    EXPECT_FALSE(wrong.Start(upstream_.port(), {"--config", config.string()}, dir_));
    EXPECT_NE(wrong.error().find("hodl"), std::string::npos) << wrong.error();
}

TEST_F(RelayTest, PipelinedRequestsStopAtTheBlockedOne) {
    auto relay = StartRelay();
    ASSERT_TRUE(relay);
    Client client(relay->port());
    // The first request is sent alone and its answer read before the batch goes out. That keeps it
    // in a chunk of its own, so it passes although a later request on the same connection is
    // blocked.
    ASSERT_TRUE(client.Send(Get("/first")));
    EXPECT_EQ(BodyOf(client.ReadResponse()), "ok /first 0\n");

    // One chunk, one result: the module's answer covers the whole chunk, so
    // neither the blocked request nor its neighbours reach the upstream.
    ASSERT_TRUE(client.Send(Get("/second") + Get("/ads/x.html") + Get("/third")));
    int error = 0;
    const std::string reply = client.ReadToEnd(&error);
    EXPECT_EQ(StatusOf(reply), 403) << reply;
    // A 200 in the reply would be the upstream's answer to /second or /third, which share the
    // chunk with the blocked request.
    EXPECT_EQ(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
    EXPECT_TRUE(upstream_.Saw("/first"));
    EXPECT_FALSE(upstream_.Saw("/ads/x.html"));
    EXPECT_FALSE(upstream_.Saw("/third"));

    // Pipelined requests that all pass are all answered, in order.
    Client next(relay->port());
    ASSERT_TRUE(next.Send(Get("/p1") + Get("/p2") + Get("/p3")));
    // The body repeats the path, so reading three responses in turn from one connection proves
    // their order as well as their number.
    for (const char* path : {"/p1", "/p2", "/p3"})
        EXPECT_EQ(BodyOf(next.ReadResponse()), std::string("ok ") + path + " 0\n");
    ExpectCleanExit(*relay);
}

TEST_F(RelayTest, HoldKeepsABlockedBodyFromTheUpstream) {
    // One row per mode. Without --hold the head is passed on as soon as it has its verdict, so the
    // upstream sees the path; with --hold it waits for the body's verdict and never gets there.
    struct Case {
        bool hold;
        bool upstreamSeesHead;
    };
    const Case cases[] = {{false, true}, {true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hold ? "--hold" : "heads only");
        auto relay = StartRelay(c.hold ? std::vector<std::string>{"--hold"} : std::vector<std::string>{});
        ASSERT_TRUE(relay);
        // Both paths contain /upload-blocked and so match the rule, but they differ between the
        // passes. The upstream outlives the first relay, and a shared path seen in the first pass
        // would spoil the check of the second.
        const std::string path = std::string("/upload-blocked-") + (c.hold ? "hold" : "stream");
        Client client(relay->port());
        ASSERT_TRUE(client.Send("POST " + path + " HTTP/1.1\r\nHost: relay.test\r\nContent-Length: 10\r\n\r\n"));
        // The head gets its verdict before the body comes, in a chunk of its own.
        ASSERT_TRUE(relay->WaitFor(
            [](const json& line) { return IsEvent(line, "scan") && Text(line, "scan", "point") == "request-head"; }));
        // The scan event marks the verdict on the head, not its arrival at the upstream. The pause
        // gives the relay time to forward it in the first pass before the body brings the block.
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(client.Send("0123456789"));
        int error = 0;
        // The client gets nothing back in either mode; what --hold changes is what the upstream
        // has seen by then.
        EXPECT_EQ(client.ReadToEnd(&error), "");
        EXPECT_EQ(upstream_.Saw(path), c.upstreamSeesHead);
        ExpectServes(*relay);
        ExpectCleanExit(*relay);
    }
}

TEST_F(RelayTest, FaultsOfEitherSideLeaveTheRelayServing) {
    // Both timeouts are short to keep the test quick. The head timeout is the shorter one, and the
    // slowloris case needs the two to be distinct: its drip keeps resetting the idle timer while
    // the head timer runs on.
    auto relay = StartRelay({"--idle-timeout", "1.5", "--head-timeout", "1"});
    ASSERT_TRUE(relay);
    struct Case {
        const char* name;
        // The faults run inside this test, so capturing its locals by reference is fine. An ASSERT
        // that fails in a fault leaves just that lambda, and the check that the relay still serves
        // runs all the same.
        std::function<void()> fault;
    };
    const uint16_t port = relay->port();
    const Case cases[] = {
        {"client aborts mid-head",
         [&] {
             Client client(port);
             // The head breaks off in the middle of the Host line, so the relay holds a partial
             // head when the client goes away.
             ASSERT_TRUE(client.Send("GET /ok HTTP/1.1\r\nHost: rel"));
             std::this_thread::sleep_for(100ms);
             client.Abort();
         }},
        {"client aborts mid-body",
         [&] {
             Client client(port);
             // Announces 100000 bytes but sends 5000, which leaves the transaction open in its
             // body when the abort comes.
             ASSERT_TRUE(client.Send("POST /upload HTTP/1.1\r\nHost: relay.test\r\nContent-Length: 100000\r\n\r\n" +
                                     std::string(5000, 'u')));
             std::this_thread::sleep_for(100ms);
             client.Abort();
         }},
        {"upstream closes before it answers: 502",
         [&] {
             Client client(port);
             ASSERT_TRUE(client.Send(Get("/close")));
             int error = 0;
             const std::string reply = client.ReadToEnd(&error);
             EXPECT_EQ(StatusOf(reply), 502) << reply;
         }},
        {"upstream resets mid-response: the client sees the response cut",
         [&] {
             Client client(port);
             ASSERT_TRUE(client.Send(Get("/reset")));
             int error = 0;
             const std::string reply = client.ReadToEnd(&error);
             EXPECT_EQ(StatusOf(reply), 200);
             // The 200 has already gone out when the upstream fails, so the relay can no longer
             // turn this into a 502. It has to cut the connection instead, and a client that reads
             // a short body and a reset cannot take it for complete.
             EXPECT_LT(BodyOf(reply).size(), 100000u);
             EXPECT_EQ(error, ECONNRESET) << std::strerror(error);
         }},
        {"upstream stalls: 504 at the idle timeout",
         [&] {
             Client client(port);
             ASSERT_TRUE(client.Send(Get("/stall")));
             int error = 0;
             const std::string reply = client.ReadToEnd(&error);
             // The request was delivered but nothing came back, so there is still room for a
             // proper error status, unlike in the case above.
             EXPECT_EQ(StatusOf(reply), 504) << reply;
         }},
        {"slowloris: a head that never ends is closed at the head timeout",
         [&] {
             Client client(port);
             ASSERT_TRUE(client.Send("GET /slow HTTP/1.1\r\nHost: relay.test\r\n"));
             const auto start = std::chrono::steady_clock::now();
             bool closed = false;
             // One header line every 200 ms keeps the idle timer quiet but not the head timer.
             for (int i = 0; i < 50 && !closed; ++i) {
                 // Each line arrives well within the 1.5 s idle timeout. Fifty rounds of 200 ms
                 // make 10 s at most, so a relay that never closes ends the loop too and then
                 // fails the 9 s limit below.
                 std::this_thread::sleep_for(200ms);
                 // A failed send is how the client learns that the relay has closed. The first
                 // send after the close may still succeed, because the kernel reports the broken
                 // connection only after the peer has answered it.
                 closed = !client.Send("X-Drip-" + std::to_string(i) + ": 1\r\n");
             }
             int error = 0;
             EXPECT_EQ(client.ReadToEnd(&error), "");
             EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
             EXPECT_FALSE(upstream_.Saw("/slow"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.fault();
        // Checked after every fault, not once at the end, so the trace names the case that harmed
        // the relay.
        ExpectServes(*relay);
    }
    const json summary = ExpectCleanExit(*relay);
    // Only the dripping client runs into the head timeout. The client that aborts mid-head is gone
    // after 100 ms, long before the one second is up.
    EXPECT_EQ(summary["timeouts"]["head"], 1);
    EXPECT_EQ(summary["bad_gateway"], 2);
}

TEST_F(RelayTest, UnreachableUpstreamGivesA502) {
    // A port that was free a moment ago: nothing listens there.
    uint16_t closedPort = 0;
    {
        // The scope ends this upstream before the relay starts. Its port is used because a fixed
        // number might be taken on the machine that runs the test.
        Upstream gone;
        closedPort = gone.port();
    }
    auto relay = StartRelay({}, closedPort);
    ASSERT_TRUE(relay);
    // Every try is a new connection, so each makes its own attempt on the upstream: three 502s and
    // three counted failures. It also shows that the relay keeps accepting after the first one.
    for (int i = 0; i < 3; ++i) {
        Client client(relay->port());
        ASSERT_TRUE(client.Send(Get("/ok")));
        int error = 0;
        const std::string reply = client.ReadToEnd(&error);
        EXPECT_EQ(StatusOf(reply), 502) << reply;
    }
    const json summary = ExpectCleanExit(*relay);
    EXPECT_EQ(summary["upstream_failures"], 3);
}

TEST_F(RelayTest, ResultTwentyForwardsUnlessFailClosed) {
    // The module reports a 304 without framing as a failure (result 20): in
    // the response stream, so that with --fail-closed the client gets a 502.
    for (const bool failClosed : {false, true}) {
        SCOPED_TRACE(failClosed ? "--fail-closed" : "fail-open");
        auto relay = StartRelay(failClosed ? std::vector<std::string>{"--fail-closed"} : std::vector<std::string>{});
        ASSERT_TRUE(relay);
        Client client(relay->port());
        ASSERT_TRUE(client.Send(Get("/304", true)));
        int error = 0;
        const std::string reply = client.ReadToEnd(&error);
        // Failing open hands the upstream's 304 on as it came. Failing closed withholds it, and
        // since nothing has reached the client yet, a 502 can take its place.
        EXPECT_EQ(StatusOf(reply), failClosed ? 502 : 304) << reply;
        ExpectServes(*relay);
        const json summary = ExpectCleanExit(*relay);
        // The failure is counted in both modes: --fail-closed changes what the client gets, not
        // whether the module failed.
        EXPECT_EQ(summary["failed"], 1);
    }
}

// A stop carries the cause the module named. --fail-closed lets through what
// leaves HTTP as both peers agreed and the host's own stop verdict, and
// closes on a client that switches to HTTP/2 unasked: with a 400, since no
// response has begun and the cause lies in the request stream.
TEST_F(RelayTest, FailClosedFollowsTheCauseOfAStop) {
    const std::string websocketGet =
        "GET /ws HTTP/1.1\r\nHost: relay.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // The HTTP/2 preface behind a request the upstream never answers.
    const std::string switched = Get("/stall") + "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    for (const bool failClosed : {false, true}) {
        SCOPED_TRACE(failClosed ? "--fail-closed" : "fail-open");
        auto relay = StartRelay(failClosed ? std::vector<std::string>{"--fail-closed"} : std::vector<std::string>{});
        ASSERT_TRUE(relay);
        {
            SCOPED_TRACE("upgrade: the websocket bytes pass both ways");
            Client client(relay->port());
            ASSERT_TRUE(client.Send(websocketGet));
            EXPECT_EQ(StatusOf(client.ReadResponse()), 101);
            // These bytes are no HTTP, so they come back unchanged only if the relay has stopped
            // parsing after the 101. The length is passed along so that the string does not depend
            // on a terminating zero.
            const std::string frame("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11);
            ASSERT_TRUE(client.Send(frame));
            char echo[16] = {};
            // MSG_WAITALL keeps recv waiting for the full frame. Without it an echo that arrives
            // in two pieces would fail the length check.
            ASSERT_EQ(recv(client.fd(), echo, frame.size(), MSG_WAITALL), static_cast<ssize_t>(frame.size()));
            EXPECT_EQ(std::string(echo, frame.size()), frame);
        }
        {
            SCOPED_TRACE("verdict: the host's stop lets the request through");
            Client client(relay->port());
            ASSERT_TRUE(client.Send(Get("/stop-here")));
            EXPECT_EQ(BodyOf(client.ReadResponse()), "ok /stop-here 0\n");
        }
        {
            SCOPED_TRACE("HTTP/2 behind a request");
            Client client(relay->port());
            // The request and the preface go out in one send. As the upstream never answers
            // /stall, no response has begun when the switch is noticed.
            ASSERT_TRUE(client.Send(switched));
            if (failClosed) {
                int error = 0;
                const std::string reply = client.ReadToEnd(&error);
                EXPECT_EQ(StatusOf(reply), 400) << reply;
                // The request in front of the preface is withheld as well, so the 400 is the sole
                // outcome of this connection.
                EXPECT_FALSE(upstream_.Saw("/stall"));
            } else {
                // Relayed uninspected: the request reaches the upstream.
                const auto deadline = std::chrono::steady_clock::now() + 10s;
                // There is no answer to wait for on /stall, so the upstream's record is polled,
                // with a deadline to keep a failure from hanging the test.
                while (!upstream_.Saw("/stall") && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(20ms);
                EXPECT_TRUE(upstream_.Saw("/stall"));
            }
        }
        // The events of the last connection may still be on their way.
        EXPECT_TRUE(relay->WaitFor(
            [](const json& line) { return IsEvent(line, "stop") && Text(line, "stop", "cause") == "HTTP/2"; }));
        std::vector<std::string> stops;
        // The three connections were made one after another, so their stop events come in that
        // order and can be compared as a list. A stop without a cause is kept as "(none)", which
        // makes it show up in the comparison instead of throwing on a null.
        for (const json& line : relay->Lines()) {
            if (!IsEvent(line, "stop")) continue;
            const json& stop = line["stop"];
            EXPECT_EQ(stop["result"], 9) << line.dump();
            stops.push_back(stop["cause"].is_null() ? "(none)" : stop["cause"].get<std::string>());
        }
        const std::vector<std::string> expected{"upgrade", "verdict", "HTTP/2"};
        EXPECT_EQ(stops, expected);
        // The traffic's own causes are anomalies as well; the host's verdict is none.
        std::vector<std::string> anomalies;
        for (const json& line : relay->Lines())
            if (IsEvent(line, "anomaly")) anomalies.push_back(Text(line, "anomaly", "event"));
        // Three stops but two anomalies: the one for /stop-here is missing because it came from a
        // rule, not from the traffic.
        EXPECT_EQ(anomalies, (std::vector<std::string>{"UPGRADE", "HTTP_2"}));
        ExpectServes(*relay);
        const json summary = ExpectCleanExit(*relay);
        EXPECT_EQ(summary["stop_causes"], json({{"HTTP/2", 1}, {"upgrade", 1}, {"verdict", 1}}));
        // Of the three stops, just the HTTP/2 one is closed, and just with --fail-closed. The
        // upgrade and the rule's own stop go through in both modes.
        EXPECT_EQ(summary["closed_on_stop"], failClosed ? 1 : 0);
        // The first pass leaves /stall in the upstream's record, and the second expects it to be
        // absent.
        upstream_.Forget();
    }
}

// --require-http closes what QuorIsSupport calls not HTTP/1.x, naming what
// the module took it for; without it such bytes are relayed uninspected.
TEST_F(RelayTest, RequireHttpRefusesOtherProtocols) {
    struct Case {
        const char* name;
        // A std::string and not a char pointer, because the ClientHello bytes contain zeros: taken
        // as a C string they would end after the first three.
        std::string firstBytes;
        const char* cause;
    };
    const Case cases[] = {
        {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "HTTP/2"},
        {"TLS ClientHello", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11), "not HTTP"},
    };
    for (const bool require : {false, true}) {
        SCOPED_TRACE(require ? "--require-http" : "default");
        auto relay = StartRelay(require ? std::vector<std::string>{"--require-http"} : std::vector<std::string>{});
        ASSERT_TRUE(relay);
        // Follows the relay's own numbering, which starts at 1 for each new relay and grows by one
        // per connection. It holds as long as the clients here connect strictly one at a time: 1
        // is the preface, 2 the ClientHello.
        uint64_t conn = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ++conn;
            Client client(relay->port(), 3s);
            ASSERT_TRUE(client.Send(c.firstBytes));
            const auto opened = relay->WaitFor(
                [conn](const json& line) { return IsEvent(line, "connection") && line.value("conn", 0u) == conn; });
            ASSERT_TRUE(opened);
            EXPECT_EQ(Text(*opened, "connection", "protocol").rfind("not HTTP", 0), 0u) << opened->dump();
            // Without --require-http the bytes go on to the upstream and no close is due, so the
            // client simply ends with the scope.
            if (!require) continue;
            int error = 0;
            // Closed without a byte, not with an error page: the peer does not speak HTTP/1.x and
            // could not read one.
            EXPECT_EQ(client.ReadToEnd(&error), "");
            const auto stop = relay->WaitFor(
                [conn](const json& line) { return IsEvent(line, "stop") && line.value("conn", 0u) == conn; });
            ASSERT_TRUE(stop);
            EXPECT_EQ((*stop)["stop"]["cause"], c.cause);
            EXPECT_TRUE(relay->Closed(conn));
        }
        std::vector<std::string> causes;
        // The cause is reported in both modes, whether or not the connection is refused. This list
        // has to be gathered before ExpectServes, whose own connection would add a third entry.
        for (const json& line : relay->Lines())
            if (IsEvent(line, "connection")) causes.push_back(line["connection"].value("cause", "(none)"));
        EXPECT_EQ(causes, (std::vector<std::string>{"HTTP/2", "not HTTP"}));
        // Plain HTTP still passes; the preface reached the upstream only when relayed.
        ExpectServes(*relay);
        const json summary = ExpectCleanExit(*relay);
        EXPECT_EQ(summary["connections"]["refused_not_http"], require ? 2 : 0);
        // The request line of the preface has * as its target, so that is the path the upstream
        // records when the bytes are relayed. With --require-http it must stay unseen, hence
        // Forget() after the first pass.
        EXPECT_EQ(upstream_.Saw("*"), !require);
        upstream_.Forget();
    }
}

TEST_F(RelayTest, NonHttpIsRelayedUninspected) {
    auto relay = StartRelay();
    ASSERT_TRUE(relay);
    {
        Client client(relay->port());
        ASSERT_TRUE(client.Send("SSH-2.0-relay-test\r\n"));
        char echo[64] = {};
        // The line is 20 bytes long, CR LF included. The buffer is larger and zeroed, so the text
        // read into it ends where the echo does.
        ASSERT_EQ(recv(client.fd(), echo, 20, MSG_WAITALL), 20);
        EXPECT_EQ(std::string(echo), "SSH-2.0-relay-test\r\n");
    }
    const auto opened = relay->WaitFor([](const json& line) {
        return IsEvent(line, "connection") && Text(line, "connection", "protocol").rfind("not HTTP", 0) == 0;
    });
    EXPECT_TRUE(opened);
    ExpectServes(*relay);
    const json summary = ExpectCleanExit(*relay);
    // The plain request of ExpectServes does not count here, as it is HTTP.
    EXPECT_EQ(summary["connections"]["other"], 1);
}

// Past the limit a client hears a 503 that tells it when to try again, and
// the connection is closed, whether it had sent its request or not.
TEST_F(RelayTest, ConnectionsPastTheLimitGetA503) {
    auto relay = StartRelay({"--max-connections", "2"});
    ASSERT_TRUE(relay);
    // Held by pointer so that the test can close this connection halfway through, while second
    // stays open to the end and keeps its place.
    auto first = std::make_unique<Client>(relay->port());
    Client second(relay->port());
    // Reading both answers makes sure the relay has accepted the two connections and fills its
    // limit with them before the third arrives.
    for (Client* client : {first.get(), &second}) {
        ASSERT_TRUE(client->Send(Get("/ok")));
        ASSERT_EQ(StatusOf(client->ReadResponse()), 200);
    }
    for (const bool sends : {true, false}) {
        SCOPED_TRACE(sends ? "a client that sends its request" : "a client that sends nothing");
        Client third(relay->port());
        if (sends) {
            ASSERT_TRUE(third.Send(Get("/third")));
        }
        int error = 0;
        const std::string response = third.ReadToEnd(&error);
        // An orderly end matters most for the client that sent a request. Closing a socket with
        // unread input makes the kernel send a reset, which can discard the 503 before the client
        // has read it.
        EXPECT_EQ(error, 0);
        EXPECT_EQ(StatusOf(response), 503) << response;
        EXPECT_NE(response.find("\r\nRetry-After: 1\r\n"), std::string::npos) << response;
        EXPECT_NE(response.find("\r\nConnection: close\r\n"), std::string::npos) << response;
        EXPECT_EQ(BodyOf(response), "too many connections\n");
    }
    EXPECT_FALSE(upstream_.Saw("/third"));
    {
        // More refused at once than may wait for their close: those past the
        // bound are answered and closed at once, and hear the same 503.
        constexpr int kAtOnce = 100;
        std::vector<std::unique_ptr<Client>> crowd;
        // All hundred connect and send before any of them reads, so the refused connections pile
        // up in the relay instead of finishing one by one.
        for (int i = 0; i < kAtOnce; ++i) {
            crowd.push_back(std::make_unique<Client>(relay->port()));
            ASSERT_TRUE(crowd.back()->Send(Get("/crowd")));
        }
        for (int i = 0; i < kAtOnce; ++i) {
            int error = 0;
            // Only the status is checked here. How these connections end is not, since the relay
            // does not wait for the close of those past its bound.
            EXPECT_EQ(StatusOf(crowd[i]->ReadToEnd(&error)), 503) << i;
        }
    }
    // A place that frees up is taken again.
    first.reset();
    // Closing the client's side is not enough: until the relay has noticed, the place is still
    // taken and the next client would get a 503. The first client opened connection 1.
    ASSERT_TRUE(relay->Closed(1));
    ExpectServes(*relay);
    const json summary = ExpectCleanExit(*relay);
    // The two third clients and the crowd of a hundred. The two early clients and the one of
    // ExpectServes were accepted and do not count.
    EXPECT_EQ(summary["connections"]["refused"], 102);
}

TEST_F(RelayTest, TwoThousandConcurrentConnections) {
    constexpr int kConnections = 2000;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // Raising the soft limit to the hard one needs no special rights. If that is still below 3 *
    // 2000 + 100 = 6100 descriptors, the test is skipped, because the machine's limit would fail
    // it and not the relay.
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 3 * kConnections + 100) GTEST_SKIP() << "too few descriptors: " << files.rlim_cur;

    auto relay = StartRelay({"--summary-only"});
    ASSERT_TRUE(relay);
    std::vector<std::unique_ptr<Client>> clients;
    // Each connection asks for a path of its own, from /c0 to /c1999, so an answer delivered to
    // the wrong client is noticed and not just a missing one.
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<Client>(relay->port(), 60s));
        ASSERT_TRUE(clients.back()->ok()) << i;
        ASSERT_TRUE(clients.back()->Send(Get("/c" + std::to_string(i)))) << i;
    }
    // All are open at once: each has asked before any answer is read.
    for (int i = 0; i < kConnections; ++i)
        ASSERT_EQ(BodyOf(clients[i]->ReadResponse()), "ok /c" + std::to_string(i) + " 0\n") << i;
    // SIGUSR1 makes the relay report while it runs. The clients are still held in the vector, so
    // all 2000 connections must show as open in this live summary.
    relay->Signal(SIGUSR1);
    const auto live = relay->WaitFor(
        [](const json& line) { return IsEvent(line, "summary") && Text(line, "summary", "when") == "live"; });
    ASSERT_TRUE(live);
    EXPECT_EQ((*live)["summary"]["connections"]["open"], kConnections);
    EXPECT_EQ((*live)["summary"]["transactions"], kConnections);
    // Closes the clients first, so that the exit does not have to wait for idle connections. The
    // peak in the final summary must still show all of them.
    clients.clear();
    const json summary = ExpectCleanExit(*relay);
    EXPECT_EQ(summary["connections"]["peak"], kConnections);
}

// Sanitizers keep freed memory in quarantine, so there the resident size says
// nothing about what the relay holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeMeans = false;
#else
constexpr bool kResidentSizeMeans = true;
#endif

TEST_F(RelayTest, SlowReadersKeepTheRelayBounded) {
    // 64 MiB, well above the 24 MiB by which the relay may grow. A relay that buffered a whole
    // body would exceed the limit clearly, while ordinary variation stays below it.
    constexpr size_t kBody = 64u << 20;
    // The relay holds at most a read and a hold limit a direction, and the
    // module a body up to its limit (1 MiB); the kernel's socket buffers are
    // not the relay's memory.
    static constexpr long kMaxGrowthKiB = 24 * 1024;
    auto expectBounded = [](const RelayProcess& relay, long baseline) {
        // Where the resident size means nothing, this check alone falls away; the bodies are still
        // compared in full.
        if (kResidentSizeMeans) {
            EXPECT_LT(relay.RssKiB() - baseline, kMaxGrowthKiB);
        }
    };
    for (const bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "--hold" : "heads only");
        auto relay = StartRelay(hold ? std::vector<std::string>{"--hold", "--summary-only"}
                                     : std::vector<std::string>{"--summary-only"});
        ASSERT_TRUE(relay);
        // One request before the baseline is taken, so that memory set up on first use is not
        // counted as growth.
        ExpectServes(*relay);
        const long baseline = relay->RssKiB();
        {
            SCOPED_TRACE("a client that reads a large download late");
            Client client(relay->port(), 60s);
            ASSERT_TRUE(client.Send(Get("/big?n=" + std::to_string(kBody))));
            // Nothing is read during this second, so the upstream pushes data until the relay
            // stops taking it in. The size is measured at that point, and the full read afterwards
            // shows that the pause lost nothing.
            std::this_thread::sleep_for(1s);
            expectBounded(*relay, baseline);
            const std::string response = client.ReadResponse();
            EXPECT_EQ(BodyOf(response).size(), kBody);
        }
        {
            SCOPED_TRACE("an upstream that reads a large upload late");
            Client client(relay->port(), 60s);
            // The send blocks once the buffers on the way are full, as the upstream is slow to
            // read. It therefore needs a thread of its own while this one measures. The results of
            // the two sends are not checked here; the byte count in the answer stands for them.
            std::thread writer([&] {
                client.Send("POST /slow-upload HTTP/1.1\r\nHost: relay.test\r\nContent-Length: " +
                            std::to_string(kBody) + "\r\n\r\n");
                client.Send(std::string(kBody, 'u'));
            });
            std::this_thread::sleep_for(800ms);
            expectBounded(*relay, baseline);
            const std::string response = client.ReadResponse();
            // The thread must be joined before it goes out of scope, or the program terminates.
            // For that reason no ASSERT, which would return early, may stand between its start and
            // this line.
            writer.join();
            EXPECT_EQ(BodyOf(response), "ok /slow-upload " + std::to_string(kBody) + "\n");
        }
        ExpectCleanExit(*relay);
    }
}

TEST_F(RelayTest, SigtermDrainsOpenConnectionsAndFreesEverything) {
    auto relay = StartRelay();
    ASSERT_TRUE(relay);
    // Three connections in three states, opened in this order: at rest after an answer, in the
    // middle of a head, and in a download that nobody reads. Shutdown has to end each of them
    // differently.
    Client idle(relay->port());
    ASSERT_TRUE(idle.Send(Get("/ok")));
    ASSERT_EQ(StatusOf(idle.ReadResponse()), 200);
    Client midHead(relay->port());
    ASSERT_TRUE(midHead.Send("GET /never HTTP/1.1\r\nHost: relay"));
    Client download(relay->port(), 60s);
    ASSERT_TRUE(download.Send(Get("/big?n=" + std::to_string(32u << 20))));
    // Makes sure the download has begun before the signal is sent. Otherwise SIGTERM might find a
    // connection without a response, which is another case.
    ASSERT_TRUE(relay->WaitFor([](const json& line) {
        return IsEvent(line, "scan") && Text(line, "scan", "point") == "response-head" &&
               Text(line, "http", "url").find("/big") != std::string::npos;
    }));
    // The unfinished head has been seen too: it opened a session of its own.
    ASSERT_TRUE(
        relay->WaitFor([](const json& line) { return IsEvent(line, "connection") && line.value("conn", 0) == 2; }));

    // From here the relay has the two seconds of --grace that StartRelay set. The download is
    // never read, so it cannot finish by itself and the relay has to cut it.
    relay->Signal(SIGTERM);
    // At rest between messages: closed at once.
    int error = 0;
    EXPECT_EQ(idle.ReadToEnd(&error), "");
    // The unread download and the unfinished head are cut at the grace time.
    EXPECT_EQ(midHead.ReadToEnd(&error), "");
    const json summary = ExpectCleanExit(*relay);
    EXPECT_EQ(summary["connections"]["accepted"], 3);
    // One context per connection, the one with the unfinished head included, so that one too has
    // to be freed on the way out.
    EXPECT_EQ(summary["contexts"]["opened"], 3);
}

TEST_F(RelayTest, SighupReloadsThePolicy) {
    auto relay = StartRelay();
    ASSERT_TRUE(relay);
    {
        Client client(relay->port());
        // Shows that /swap passes under the first policy. Without this the block below would not
        // prove that the reload changed anything.
        ASSERT_TRUE(client.Send(Get("/swap")));
        EXPECT_EQ(StatusOf(client.ReadResponse()), 200);
    }
    WriteFile(policy_, R"({"rules": [{"name": "swap", "url": "/swap", "verdict": "block"}]})");
    relay->Signal(SIGHUP);
    // The signal is handled at some later moment. A request sent before this note could still be
    // judged by the old rules.
    ASSERT_TRUE(relay->WaitFor([](const json& line) {
        return IsEvent(line, "note") && Text(line, "note", "text").rfind("policy reloaded", 0) == 0;
    }));
    {
        Client client(relay->port());
        ASSERT_TRUE(client.Send(Get("/swap")));
        int error = 0;
        EXPECT_EQ(client.ReadToEnd(&error), "");
    }
    // A broken file leaves the last good policy in force.
    WriteFile(policy_, "{ not json");
    relay->Signal(SIGHUP);
    ASSERT_TRUE(relay->WaitFor([](const json& line) {
        // Waiting for the refusal ensures that the request below comes after the failed reload,
        // not before it.
        return IsEvent(line, "note") && Text(line, "note", "text").rfind("policy not reloaded", 0) == 0;
    }));
    {
        Client client(relay->port());
        ASSERT_TRUE(client.Send(Get("/swap")));
        int error = 0;
        // Still blocked, so the policy in force is the one loaded by the first SIGHUP and not the
        // one from the start, under which /swap passed.
        EXPECT_EQ(client.ReadToEnd(&error), "");
    }
    ExpectServes(*relay);
    ExpectCleanExit(*relay);
}

// The upstream's answer to a plain GET, as it writes it in one piece.
size_t OkResponseBytes(const std::string& path) {
    // For /one the body "ok /one 0\n" has 10 bytes and the head 65, which makes 75; /three gives
    // 77. The text has to match the upstream's answer byte for byte, since the access log test
    // compares the logged size with it.
    const std::string body = "ok " + path + " 0\n";
    return ("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body)
        .size();
}

TEST_F(RelayTest, AStalledEventOutputCostsLinesNeverTraffic) {
    // Nothing reads the events past the start line: the pipe and then the
    // writer's queue fill, and every later line is dropped.
    auto relay = StartRelay({"--log-queue", "64", "--log-settle", "1"}, 0, true);
    ASSERT_TRUE(relay);
    // Each request must be answered although no one takes the events: a relay that waited for its
    // output would hang here, and the request number in the message tells where.
    for (int i = 0; i < 200; ++i) {
        Client client(relay->port());
        ASSERT_TRUE(client.Send(Get("/ok/" + std::to_string(i), true)));
        ASSERT_EQ(StatusOf(client.ReadResponse()), 200) << "request " << i;
    }
    // SIGTERM still ends it, the lines the pipe never took lost.
    ASSERT_EQ(relay->Stop(10s), 0) << relay->Stderr();
    const json summary = ExpectCleanExit(*relay);
    // Every transaction is counted although many of their lines never got out, so the counters do
    // not depend on the event output.
    EXPECT_EQ(summary["transactions"], 200);
    const json& events = summary["lines"]["events"];
    // How many lines fit depends on the size of the pipe, so only the presence of losses is
    // checked. Dropped lines found the queue full; lost ones were still waiting when the relay
    // gave up on the output at its end.
    EXPECT_GT(events["dropped"].get<uint64_t>(), 0U) << events;
    EXPECT_GT(events["lost"].get<uint64_t>(), 0U) << events;
    // No access log was asked for, so there are no counts for one, and the field is null instead
    // of a row of zeros.
    EXPECT_EQ(summary["lines"]["access_log"], nullptr);
    EXPECT_NE(relay->Stderr().find("the event output did not take the summary"), std::string::npos);
}

TEST_F(RelayTest, AccessLogHasALinePerTransaction) {
    struct Expected {
        const char* path;
        int status;  // -1: none came
        // Counts the whole response as the client receives it, head and body, not just the body.
        size_t bytes;
        const char* verdict;
        const char* rule;  // null: none
    };
    const Expected kept[] = {{"/one", 200, OkResponseBytes("/one"), "pass", nullptr},
                             {"/two", 200, OkResponseBytes("/two"), "pass", nullptr},
                             {"/three", 200, OkResponseBytes("/three"), "pass", nullptr}};
    const Expected blocked{"/blocked/page", -1, 0, "block", "block"};
    // A page the module writes in the server's place: the client's status and bytes.
    Expected replaced{"/replaced/page", 403, 0, "replace", "page"};
    // Replaces the fixture's rules before any relay starts. The names matter here, because the log
    // repeats them: "block" and "page".
    WriteFile(policy_, R"({"rules": [
        {"name": "block", "point": "request-head", "url": "/blocked/", "verdict": "block"},
        {"name": "page", "point": "request-head", "url": "/replaced/", "verdict": "replace",
         "replace": {"status": "HTTP/1.1 403 Forbidden", "body": "not here"}}]})");

    for (const std::string format : {"text", "json"}) {
        SCOPED_TRACE(format);
        const fs::path log = dir_ / ("access." + format);
        auto relay = StartRelay({"--access-log", log.string(), "--access-log-format", format});
        ASSERT_TRUE(relay);
        {
            SCOPED_TRACE("a keep-alive connection with three transactions");
            Client client(relay->port());
            for (const Expected& tx : kept) {
                ASSERT_TRUE(client.Send(Get(tx.path)));
                ASSERT_EQ(StatusOf(client.ReadResponse()), 200);
            }
        }
        {
            SCOPED_TRACE("a blocked request: its line comes with its connection's end");
            Client client(relay->port());
            ASSERT_TRUE(client.Send(Get(blocked.path)));
            int error = 0;
            EXPECT_EQ(client.ReadToEnd(&error), "");
        }
        {
            SCOPED_TRACE("a replaced request");
            Client client(relay->port());
            ASSERT_TRUE(client.Send(Get(replaced.path)));
            int error = 0;
            const std::string page = client.ReadToEnd(&error);
            EXPECT_EQ(StatusOf(page), 403);
            // ReadToEnd returns head and body, so this is the full size that the log must report
            // for the page.
            replaced.bytes = page.size();
        }
        ExpectCleanExit(*relay);
        // The log is read after the relay has exited, when no line can be pending any more.
        const std::vector<std::string> lines = FileLines(log);
        // Three transactions on the first connection, one blocked request and one replaced: five
        // lines, with nothing logged twice.
        ASSERT_EQ(lines.size(), 5U);
        // Two connections, maybe two threads: the blocked line may come first.
        auto lineOf = [&](const Expected& tx) -> std::string {
            // The text that follows the path, " HTTP" or the closing quote, keeps /one from
            // matching a longer path that begins with it. If no line fits, the empty result fails
            // the caller's check.
            for (const std::string& line : lines)
                if (line.find(std::string(tx.path) + (format == "text" ? " HTTP" : "\"")) != std::string::npos)
                    return line;
            return {};
        };

        if (format == "text") {
            // The cast is needed because replaced is not const: all entries of the list must have
            // the same pointer type.
            for (const Expected* tx :
                 {&kept[0], &kept[1], &kept[2], &blocked, static_cast<const Expected*>(&replaced)}) {
                // After address and time, the line for /one reads "GET /one HTTP/1.1" 200 75 "-"
                // "relay-test", then the duration with six decimals, pass and "-". For the blocked
                // request the status is a dash and the size 0, followed by block "block". The
                // whole line has to match, so extra fields fail as well.
                const std::string pattern =
                    std::string(R"(127\.0\.0\.1 - - \[[0-9]{2}/[A-Z][a-z]{2}/[0-9]{4}:[0-9:]{8} \+0000\] "GET )") +
                    tx->path + R"( HTTP/1\.1" )" + (tx->status < 0 ? "-" : std::to_string(tx->status)) + " " +
                    std::to_string(tx->bytes) + R"( "-" "relay-test" [0-9]+\.[0-9]{6} )" + tx->verdict + " \"" +
                    (tx->rule != nullptr ? tx->rule : "-") + "\"";
                EXPECT_TRUE(std::regex_match(lineOf(*tx), std::regex(pattern))) << lineOf(*tx) << "\n" << pattern;
            }
            // The keep-alive connection's lines in the order of its transactions.
            EXPECT_NE(lines[0].find("/one"), std::string::npos);
            // The rest of the loop body applies to the JSON format alone, the schema check
            // included.
            continue;
        }

        std::optional<uint64_t> conn;
        // The replaced request is left out here and checked below, because its status and size are
        // found in access.answered.
        for (const Expected* tx : {&kept[0], &kept[1], &kept[2], &blocked}) {
            SCOPED_TRACE(tx->path);
            // With exceptions off, a line that is missing or is not JSON gives a value that is no
            // object, and the ASSERT reports it with its text.
            const json line = json::parse(lineOf(*tx), nullptr, false);
            ASSERT_TRUE(line.is_object()) << lineOf(*tx);
            EXPECT_EQ(line["event_type"], "http");
            EXPECT_EQ(line["http"]["url"], tx->path);
            EXPECT_EQ(line["http"]["http_method"], "GET");
            EXPECT_EQ(line["http"]["hostname"], "relay.test");
            EXPECT_EQ(line["http"]["http_user_agent"], "relay-test");
            if (tx->status >= 0) {
                EXPECT_EQ(line["http"]["status"], tx->status);
            } else {
                // No answer came, so the status is left out altogether instead of being logged as
                // 0 or -1, and a text says so in its place.
                EXPECT_FALSE(line["http"].contains("status"));
                EXPECT_EQ(line["http"]["response"], "not seen");
            }
            const json& access = line["access"];
            EXPECT_EQ(access["client"].get<std::string>().rfind("127.0.0.1:", 0), 0U) << access;
            EXPECT_EQ(access["response_bytes"], tx->bytes);
            EXPECT_EQ(access["verdict"], tx->verdict);
            EXPECT_EQ(access["rule"], tx->rule != nullptr ? json(tx->rule) : json(nullptr));
            EXPECT_GE(access["duration"].get<double>(), 0.0);
            // The pointer difference below is valid only inside the array kept. It gives 0, 1 and
            // 2, which must be the transaction numbers on the one keep-alive connection; the first
            // line sets the connection number that the other two have to repeat.
            if (tx != &blocked) {
                EXPECT_EQ(line["tx_id"], tx - kept);
                if (!conn) conn = line["conn"].get<uint64_t>();
                EXPECT_EQ(line["conn"], *conn);
            }
        }
        {
            const json line = json::parse(lineOf(replaced), nullptr, false);
            ASSERT_TRUE(line.is_object()) << lineOf(replaced);
            EXPECT_EQ(line["access"]["verdict"], "replace");
            EXPECT_EQ(line["access"]["answered"], json({{"status", 403}, {"bytes", replaced.bytes}}));
        }
        // Runs the validator script on the finished log with the event schema. Its output goes to
        // a file, so that the last line of it can be shown when the exit status is not 0.
        const std::string check = std::string("/usr/bin/python3 ") + QUORHOST_VALIDATOR + " " + QUORHOST_SCHEMA + " " +
                                  log.string() + " > " + (dir_ / "valid.out").string() + " 2>&1";
        EXPECT_EQ(std::system(check.c_str()), 0) << FileLines(dir_ / "valid.out").back();
    }
}

}  // namespace
}  // namespace relay_test
