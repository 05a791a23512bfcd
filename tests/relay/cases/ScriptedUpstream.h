// SPDX-License-Identifier: MIT
// An upstream that answers every request head with the same bytes, as a raw
// socket writes them: heads past a bound, bad status lines, a body that runs
// to the close, or the start of a tunnel that then echoes. An answer of
// several pieces is written a piece at a time, 200 ms apart.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "LoopbackServer.h"

namespace relay_test {

class ScriptedUpstream : public LoopbackServer {
public:
    enum class After { kClose, kEcho };
    explicit ScriptedUpstream(std::string answer, After after = After::kClose)
        : ScriptedUpstream(std::vector<std::string>{std::move(answer)}, after) {}
    ScriptedUpstream(std::vector<std::string> pieces, After after) : pieces_(std::move(pieces)), after_(after) {
        Listen(64);
    }
    ~ScriptedUpstream() override { StopServing(); }
    // Request heads received, over all connections.
    int heads() const { return heads_.load(); }

private:
    void Serve(int fd) override;

    const std::vector<std::string> pieces_;
    const After after_;
    std::atomic<int> heads_{0};
};

}  // namespace relay_test
