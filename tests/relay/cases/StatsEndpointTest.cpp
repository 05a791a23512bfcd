// SPDX-License-Identifier: MIT
// --stats: /metrics read by the Prometheus client's own parser while traffic
// flows, /healthz through a drain, and the endpoint's own bounds.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "RelayFixture.h"

namespace relay_test {
namespace {

// One scrape: every sample ("name{label=value,...}") with its value, and
// each family's type and help.
struct Scrape {
    // Each label gets its own pair of braces: labels a=1 and b=2 give name{a=1}{b=2}, and a sample
    // without labels is keyed by its bare name. Lookups in the tests must use this form.
    std::map<std::string, double> samples;
    std::map<std::string, std::string> types;
    std::map<std::string, std::string> helps;
};

// Starts a relay with the stats endpoint on and talks to that endpoint over plain sockets.
// StartWithStats must come first, since the request helpers connect to the port it records.
class StatsEndpointTest : public RelayFixture {
protected:
    // Port 0 lets the system choose a free port, so the real one is read back from the relay's
    // start event. Null means the relay did not start, which the tests assert on before going
    // further.
    std::unique_ptr<RelayProcess> StartWithStats(std::vector<std::string> extra = {}) {
        extra.insert(extra.end(), {"--stats", "127.0.0.1:0", "--summary-only"});
        auto relay = StartRelay(std::move(extra));
        if (!relay) return nullptr;
        const auto start = relay->WaitFor([](const json& line) { return IsEvent(line, "start"); });
        const std::string stats = (*start)["relay"]["stats"];
        statsPort_ = static_cast<uint16_t>(std::stoi(stats.substr(stats.rfind(':') + 1)));
        return relay;
    }

    // Opens a new connection for each request, because the endpoint closes after every answer. A
    // failed send gives an empty string, so a caller that expects a status or a body fails its own
    // check.
    std::string Ask(const std::string& request) const {
        Client client(statsPort_);
        if (!client.Send(request)) return "";
        return client.ReadResponse();
    }
    std::string Fetch(const std::string& path) const { return Ask("GET " + path + " HTTP/1.1\r\nHost: stats\r\n\r\n"); }
    // Scrapes until /metrics has line, for a few seconds at most.
    bool WaitForSample(const std::string& line) const {
        // 500 rounds with a 10 ms pause come to about 5 s, plus the time of the fetches.
        for (int i = 0; i < 500; ++i) {
            // The newlines on both sides force a match of a whole line:
            // "quorhost_relay_open_connections 1" must not match a value of 10. The one put before
            // the body lets its first line match too.
            if (("\n" + BodyOf(Fetch("/metrics"))).find("\n" + line + "\n") != std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Each body read by the Prometheus client's parser, in order.
    std::vector<Scrape> Parse(const std::vector<std::string>& bodies) const {
        // One reader process takes all the files as arguments in the order of bodies, and prints
        // one line of JSON for each. Callers compare the number of results with the number of
        // bodies before they pair them by index.
        std::string command = std::string("/usr/bin/python3 ") + QUORHOST_METRICS_READER;
        for (size_t i = 0; i < bodies.size(); ++i) {
            const std::filesystem::path file = dir_ / ("scrape-" + std::to_string(i) + ".prom");
            WriteFile(file, bodies[i]);
            command += " " + file.string();
        }
        std::vector<Scrape> scrapes;
        FILE* pipe = popen(command.c_str(), "r");
        // An empty result fails the caller's size check, so a reader that could not be started
        // does not pass as a good parse.
        if (pipe == nullptr) return scrapes;
        std::string out;
        char buffer[65536];
        // The output is drained to its end before pclose, which waits for the child: a child still
        // writing into a full pipe would otherwise not finish normally.
        for (size_t got; (got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) out.append(buffer, got);
        EXPECT_EQ(pclose(pipe), 0) << "the Prometheus parser refused a scrape";
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            Scrape scrape;
            const json parsed = json::parse(line);
            for (const json& family : parsed["families"]) {
                scrape.types[family["name"]] = family["type"];
                scrape.helps[family["name"]] = family["help"];
                for (const json& sample : family["samples"]) {
                    std::string key = sample["name"];
                    for (const auto& [label, value] : sample["labels"].items())
                        key += "{" + label + "=" + value.get<std::string>() + "}";
                    scrape.samples[key] = sample["value"];
                }
            }
            scrapes.push_back(std::move(scrape));
        }
        return scrapes;
    }

    uint16_t statsPort_ = 0;
};

// Clients run requests while /metrics is scraped: every scrape parses, each
// family has its help and type, and no counter ever goes down.
TEST_F(StatsEndpointTest, CountersParseAndOnlyGrowUnderLoad) {
    constexpr int kClients = 8;
    constexpr int kRequests = 150;  // each; every tenth is blocked
    auto relay = StartWithStats();
    ASSERT_TRUE(relay);
    std::atomic<int> running{kClients};
    std::atomic<int> failures{0};
    // The clients go on until three scrapes have come while they ran, however fast the relay is.
    std::atomic<int> scraped{0};
    std::atomic<int> sent{0};
    std::vector<std::thread> load;
    for (int c = 0; c < kClients; ++c) {
        // c is copied because the loop changes it while the thread runs; the counters are shared
        // by reference and are atomic.
        load.emplace_back([&, c] {
            std::unique_ptr<Client> client;
            // Each client's last request is a blocked one, which ends its connection.
            int i = 0;
            // The loop can stop only where i is a multiple of ten, so the last request sent had i
            // % 10 == 9. With three scrapes done early it stops at 150; if the third comes at i =
            // 153 it runs on to 160. The cap of 15000 ends it even if the scrapes never come.
            for (; i % 10 != 0 || i < kRequests || (scraped < 3 && i < 100 * kRequests); ++i) {
                if (!client) client = std::make_unique<Client>(relay->port());
                if (i % 10 == 9) {
                    int error = 0;
                    // A blocked request must get no bytes at all before the connection ends, so
                    // any answer counts as a failure. The client is then dropped, and the next
                    // round connects anew.
                    if (!client->Send(Get("/blocked/" + std::to_string(i))) || !client->ReadToEnd(&error).empty())
                        ++failures;
                    client.reset();
                } else if (!client->Send(Get("/load/" + std::to_string(c))) ||
                           StatusOf(client->ReadResponse()) != 200) {
                    ++failures;
                    client.reset();
                }
            }
            // i equals the number of requests this client tried. It is added before running goes
            // down, and the total is read only after the joins.
            sent += i;
            --running;
        });
    }
    std::vector<std::string> bodies;
    size_t duringLoad = 0;
    // Scraping goes on while clients run and until there are three bodies; the cap of 200 rounds
    // keeps a stuck load from looping here for good.
    for (int round = 0; round < 200 && (running > 0 || bodies.size() < 3); ++round) {
        const std::string response = Fetch("/metrics");
        ASSERT_EQ(StatusOf(response), 200) << response;
        EXPECT_NE(response.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << response;
        bodies.push_back(BodyOf(response));
        // Checked after the fetch, so a scrape counts as under load only if a client was still
        // running when its answer had come.
        if (running > 0) {
            ++duringLoad;
            ++scraped;
        }
        std::this_thread::sleep_for(20ms);
    }
    for (auto& thread : load) thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_GE(duringLoad, 2u) << "the load ended before two scrapes";
    // Taken after the joins, when no client sends any more, so its totals can be compared for
    // equality below.
    bodies.push_back(BodyOf(Fetch("/metrics")));

    const std::vector<Scrape> scrapes = Parse(bodies);
    ASSERT_EQ(scrapes.size(), bodies.size());
    for (size_t i = 0; i < scrapes.size(); ++i) {
        SCOPED_TRACE("scrape " + std::to_string(i));
        for (const auto& [family, type] : scrapes[i].types) {
            EXPECT_TRUE(type == "counter" || type == "gauge") << family << ": " << type;
            EXPECT_FALSE(scrapes[i].helps.at(family).empty()) << family;
        }
        if (i == 0) continue;
        // Goes through the earlier scrape's samples, so a counter may appear later but may not
        // vanish. Names without _total are skipped, as gauges may fall.
        for (const auto& [name, value] : scrapes[i - 1].samples) {
            if (name.find("_total") == std::string::npos) continue;
            ASSERT_TRUE(scrapes[i].samples.count(name)) << name << " went away";
            EXPECT_GE(scrapes[i].samples.at(name), value) << name;
        }
    }
    const Scrape& last = scrapes.back();
    const int requests = sent;
    // The division is exact because every client sends a multiple of ten. At the least, 8 clients
    // with 150 requests each give 1200 requests, 120 of them blocked, and so 120 connections.
    const int kBlocked = requests / 10;
    const int kConnections = kBlocked;  // each client's connection ends with its blocked request
    const std::map<std::string, double> expected = {
        {"quorhost_relay_accepted_total", kConnections},
        {"quorhost_relay_connections_total", kConnections},
        {"quorhost_relay_refused_total", 0},
        {"quorhost_relay_transactions_total", requests},
        {"quorhost_relay_blocked_total", kBlocked},
        {"quorhost_relay_verdicts_total{verdict=block}", kBlocked},
        {"quorhost_relay_results_total{code=17}", kBlocked},
        {"quorhost_relay_accepting", 1},
        {"quorhost_relay_violations_total", 0},
    };
    for (const auto& [name, value] : expected) {
        ASSERT_TRUE(last.samples.count(name)) << name << " not in\n" << bodies.back();
        EXPECT_EQ(last.samples.at(name), value) << name;
    }
    // A lower bound only: one request may bring more than one pass verdict.
    EXPECT_GE(last.samples.at("quorhost_relay_verdicts_total{verdict=pass}"), requests - kBlocked);
    EXPECT_GT(last.samples.at("quorhost_relay_bytes_to_client_total"), 0);
    EXPECT_GT(last.samples.at("quorhost_relay_host_allocations_total"), 0);
    EXPECT_EQ(last.types.at("quorhost_relay_host_memory_bytes"), "gauge");
    EXPECT_EQ(last.types.at("quorhost_relay_open_connections"), "gauge");
    // The summary at exit counts what the last scrape counted.
    const json summary = ExpectCleanExit(*relay);
    EXPECT_EQ(summary["transactions"], requests);
    EXPECT_EQ(summary["connections"]["accepted"], kConnections);
}

// /healthz answers 200 while the relay accepts and 503 from SIGTERM until it
// ends; /metrics stays readable through the drain.
TEST_F(StatsEndpointTest, HealthTurnsUnavailableWhileDraining) {
    auto relay = StartWithStats();
    ASSERT_TRUE(relay);
    const std::string healthy = Fetch("/healthz");
    EXPECT_EQ(StatusOf(healthy), 200) << healthy;
    EXPECT_EQ(BodyOf(healthy), "ok\n");
    // An unfinished head keeps the drain going for the grace time (2 s).
    Client midHead(relay->port());
    ASSERT_TRUE(midHead.Send("GET /never HTTP/1.1\r\nHost: relay"));
    // The relay must have counted the unfinished connection before the signal is sent; otherwise
    // the drain could find nothing open and end before /healthz is read.
    ASSERT_TRUE(WaitForSample("quorhost_relay_open_connections 1"));

    relay->Signal(SIGTERM);
    std::string draining;
    // The signal takes effect some time after it is sent, so a 200 is tolerated for up to 100
    // tries.
    for (int i = 0; i < 100 && StatusOf(draining) != 503; ++i) {
        draining = Fetch("/healthz");
        if (StatusOf(draining) != 503) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(StatusOf(draining), 503) << draining;
    EXPECT_EQ(BodyOf(draining), "draining\n");
    const std::string metrics = Fetch("/metrics");
    EXPECT_EQ(StatusOf(metrics), 200);
    EXPECT_NE(BodyOf(metrics).find("\nquorhost_relay_accepting 0\n"), std::string::npos) << metrics;
    // The unfinished connection is still open here, which shows the scrape was answered during the
    // drain.
    EXPECT_NE(BodyOf(metrics).find("\nquorhost_relay_open_connections 1\n"), std::string::npos) << metrics;
    ExpectCleanExit(*relay);
}

// What the endpoint answers to each request, whole or a byte at a time.
TEST_F(StatsEndpointTest, AnswersTwoPathsAndBoundsTheRest) {
    struct Case {
        const char* what;
        std::string request;
        int status;
        const char* bodyStart;  // null: no body
    };
    const Case cases[] = {
        {"metrics", "GET /metrics HTTP/1.1\r\nHost: s\r\n\r\n", 200, "# HELP quorhost_relay_"},
        {"with a query, HTTP/1.0", "GET /metrics?x=1 HTTP/1.0\r\n\r\n", 200, "# HELP quorhost_relay_"},
        {"health", "GET /healthz HTTP/1.1\r\nHost: s\r\n\r\n", 200, "ok\n"},
        {"head of health", "HEAD /healthz HTTP/1.1\r\nHost: s\r\n\r\n", 200, nullptr},
        {"another path", "GET /metrics/x HTTP/1.1\r\nHost: s\r\n\r\n", 404, "not found"},
        {"another method", "POST /metrics HTTP/1.1\r\nHost: s\r\nContent-Length: 0\r\n\r\n", 404, "not found"},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", 400, "bad request"},
        {"a head past the bound", "GET /metrics HTTP/1.1\r\nX-Pad: " + std::string(9000, 'p') + "\r\n\r\n", 431,
         "request"},
    };
    auto relay = StartWithStats();
    ASSERT_TRUE(relay);
    for (const Case& c : cases) {
        for (const bool byteByByte : {false, true}) {
            // At 1 ms a byte the head of over 9000 bytes would take more than 9 s, so it is sent
            // whole only.
            if (byteByByte && c.request.size() > 200) continue;
            SCOPED_TRACE(std::string(c.what) + (byteByByte ? ", a byte at a time" : ""));
            Client client(statsPort_);
            if (byteByByte) {
                // What the endpoint refuses it answers at once: the rest may find the connection gone.
                for (size_t i = 0; i < c.request.size() && client.Send(c.request.substr(i, 1)); ++i)
                    std::this_thread::sleep_for(1ms);
            } else {
                ASSERT_TRUE(client.Send(c.request));
            }
            int error = 0;
            // Reads until the endpoint closes, so the whole response is at hand and the close is
            // exercised along with the header that announces it.
            const std::string response = client.ReadToEnd(&error);
            EXPECT_EQ(StatusOf(response), c.status) << response;
            EXPECT_NE(response.find("\r\nConnection: close\r\n"), std::string::npos) << response;
            // A HEAD answer must end at its blank line, while the other bodies need only start
            // with the given text, which rfind from position 0 tests.
            if (c.bodyStart == nullptr)
                EXPECT_EQ(response.substr(response.find("\r\n\r\n") + 4), "") << response;
            else
                EXPECT_EQ(BodyOf(response).rfind(c.bodyStart, 0), 0u) << response;
        }
    }
    // Odd requests to the stats endpoint must leave the relay's own traffic working.
    ExpectServes(*relay);
    ExpectCleanExit(*relay);
}

// A few silent connections take every place: one more is closed unanswered,
// and the silent ones are closed at the endpoint's timeout (5 s).
TEST_F(StatsEndpointTest, SilentScrapersAreBoundedInNumberAndTime) {
    constexpr int kPlaces = 8;
    auto relay = StartWithStats();
    ASSERT_TRUE(relay);
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < kPlaces; ++i) silent.push_back(std::make_unique<Client>(statsPort_, 15s));
    // Gives the endpoint time to accept all eight, so that the ninth connection is the one without
    // a place.
    std::this_thread::sleep_for(200ms);
    {
        Client extra(statsPort_);
        // The result of the send is ignored, as the endpoint may close the connection before or
        // after the request is written.
        extra.Send("GET /healthz HTTP/1.1\r\nHost: s\r\n\r\n");
        int error = 0;
        EXPECT_EQ(extra.ReadToEnd(&error), "");
    }
    // The clock starts after the pause above, so somewhat less than the full 5 s remains; the
    // lower bound of 3 s leaves room for that. Timeouts run one after another would take about 40
    // s for eight clients, so the upper bound of 12 s also shows that they run side by side.
    const auto before = std::chrono::steady_clock::now();
    for (auto& client : silent) {
        int error = 0;
        EXPECT_EQ(client->ReadToEnd(&error), "");
    }
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_GT(waited, 3s);
    EXPECT_LT(waited, 12s);
    // The closed connections must have given their places back.
    EXPECT_EQ(StatusOf(Fetch("/healthz")), 200);
    ExpectCleanExit(*relay);
}

// An address the endpoint cannot bind is a usage error, as --listen's is.
TEST_F(StatsEndpointTest, AnAddressInUseStopsTheStart) {
    auto relay = StartWithStats();
    ASSERT_TRUE(relay);
    RelayProcess second;
    // The first relay still holds this port, so the second cannot bind it and must exit with
    // status 1, naming the address on stderr.
    EXPECT_FALSE(second.Start(upstream_.port(), {"--stats", "127.0.0.1:" + std::to_string(statsPort_)}, dir_));
    EXPECT_EQ(second.Stop(), 1);
    EXPECT_NE(second.Stderr().find("cannot listen for --stats on 127.0.0.1:" + std::to_string(statsPort_)),
              std::string::npos)
        << second.Stderr();
    ExpectCleanExit(*relay);
}

}  // namespace
}  // namespace relay_test
