// SPDX-License-Identifier: MIT
// A TCP server on a free loopback port for the relay tests' upstreams: it
// accepts on a thread of its own and serves each connection on another, until
// it stops, which shuts every open connection down.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace relay_test {

class LoopbackServer {
public:
    virtual ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    uint16_t port() const { return port_; }

protected:
    LoopbackServer() = default;
    // Binds and accepts; the last step of a subclass's constructor, since
    // Serve runs from here on.
    void Listen(int backlog);
    // Stops accepting and serving; the first step of a subclass's
    // destructor, while what Serve uses still stands.
    void StopServing();
    // A connection of Serve's own, closed by it (reset: with linger 0).
    void Close(int fd, bool reset = false);
    bool Stopping() const { return stop_; }

private:
    virtual void Serve(int fd) = 0;
    void AcceptLoop();

    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex lock_;
    std::set<int> open_;
    std::vector<std::thread> workers_;
};

}  // namespace relay_test
