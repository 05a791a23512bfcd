// SPDX-License-Identifier: MIT
// A client past --max-connections: it hears a 503 and is closed, without a
// module context or an upstream connection. The relay reads on a moment
// after its answer, so that what the client sent meanwhile does not turn the
// close into a reset that could destroy the answer in flight.
#pragma once

#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace quorhost {

class RefusedClient : public std::enable_shared_from_this<RefusedClient> {
public:
    static constexpr std::string_view kServiceUnavailable =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 21\r\nRetry-After: 1\r\n"
        "Connection: close\r\n\r\ntoo many connections\n";
    static constexpr std::chrono::milliseconds kLinger{1000};
    // What a refused client may send before it is closed, whatever the time left.
    static constexpr size_t kMaxDiscard = 64 * 1024;
    // Refused clients that linger at once: each holds a descriptor when
    // descriptors may be short, so past this one is closed right after its answer.
    static constexpr uint32_t kMaxLingering = 64;

    // Answers and closes socket on its own executor; lingering counts the
    // refused clients that wait for their close.
    static void Refuse(asio::ip::tcp::socket socket, std::atomic<uint32_t>& lingering);

    RefusedClient(asio::ip::tcp::socket socket, std::atomic<uint32_t>& lingering);
    ~RefusedClient();

private:
    void Start();
    void Discard();
    void Close();

    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    std::atomic<uint32_t>& lingering_;
    std::array<char, 4096> buffer_{};
    size_t discarded_ = 0;
};

}  // namespace quorhost
