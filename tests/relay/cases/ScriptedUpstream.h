// An upstream that answers every request head with the same bytes, as a raw
// socket writes them: heads past a bound, bad status lines, a body that runs
// to the close, or the start of a tunnel that then echoes. An answer of
// several pieces is written a piece at a time, 200 ms apart.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace relay_test {

class ScriptedUpstream {
public:
    enum class After { kClose, kEcho };
    explicit ScriptedUpstream(std::string answer, After after = After::kClose)
        : ScriptedUpstream(std::vector<std::string>{std::move(answer)}, after) {}
    ScriptedUpstream(std::vector<std::string> pieces, After after);
    ~ScriptedUpstream();
    ScriptedUpstream(const ScriptedUpstream&) = delete;
    ScriptedUpstream& operator=(const ScriptedUpstream&) = delete;

    uint16_t port() const { return port_; }
    // Request heads received, over all connections.
    int heads() const { return heads_.load(); }

private:
    void AcceptLoop();
    void Serve(int fd);

    const std::vector<std::string> pieces_;
    const After after_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> heads_{0};
    std::thread acceptor_;
    std::mutex lock_;
    std::set<int> open_;
    std::vector<std::thread> workers_;
};

}  // namespace relay_test
