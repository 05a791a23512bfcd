// SPDX-License-Identifier: MIT
// The relay's statistics over HTTP (--stats), on an address and a thread of
// their own, so that a scrape never waits for traffic nor traffic for a
// scrape. GET /metrics answers the Prometheus text format, GET /healthz 200
// while the relay accepts and 503 while it drains, anything else 404. Each
// connection gets one answer and is closed.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace quorhost {

class StatsEndpoint {
public:
    // A scraper sends a request line and a few headers.
    static constexpr size_t kMaxHeadBytes = 8 * 1024;
    // Connections past this are closed unanswered: the endpoint is for a few scrapers.
    static constexpr size_t kMaxConnections = 8;
    // From the accept to the last byte of the answer.
    static constexpr std::chrono::milliseconds kTimeout{5000};
    // After a failed accept (out of descriptors, for one), instead of spinning.
    static constexpr std::chrono::milliseconds kAcceptRetry{100};

    // What the endpoint serves; asked on the endpoint's thread.
    class Source {
    public:
        virtual ~Source() = default;
        // The Prometheus text of the counters as they stand.
        virtual std::string MetricsText() = 0;
        // False once the relay drains.
        virtual bool Accepting() const = 0;
    };

    explicit StatsEndpoint(Source& source);
    ~StatsEndpoint();
    StatsEndpoint(const StatsEndpoint&) = delete;
    StatsEndpoint& operator=(const StatsEndpoint&) = delete;

    // Binds address (the forms --listen takes); false after setting error.
    bool Listen(const std::string& address, std::string* error);
    // The address bound, as the start line names it.
    std::string LocalText() const;
    // Serves on a thread of its own until Stop.
    void Start();
    void Stop();

private:
    class Session;
    void Accept();

    Source& source_;
    // Sessions alive, on the endpoint's thread only; it outlives io_, whose
    // end destroys the sessions still waiting.
    size_t open_ = 0;
    asio::io_context io_{1};
    asio::ip::tcp::acceptor acceptor_{io_};
    asio::steady_timer acceptRetry_{io_};
    std::thread thread_;
};

}  // namespace quorhost
