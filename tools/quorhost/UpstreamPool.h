// SPDX-License-Identifier: MIT
// The servers the relay connects to. Each new connection starts at the next
// one in turn; one that refused or did not answer in time is skipped for a
// while (kFirstPause, doubling on each failure after the pause to kMaxPause)
// and its name, if it has one, is resolved again. Shared by the workers.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Upstream.h"

namespace quorhost {

class UpstreamPool {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kFirstPause{10};
    static constexpr std::chrono::seconds kMaxPause{160};
    // A connection tries each upstream once at most: the set it tried fits a word.
    static constexpr size_t kMaxUpstreams = 64;

    // Resolves every text; io runs the later resolutions. False after setting error.
    bool Resolve(const std::vector<std::string>& texts, asio::io_context& io, std::string* error);

    struct Choice {
        size_t index = 0;
        asio::ip::tcp::endpoint endpoint;
        std::string text;
    };
    // Where a connection that has tried those in *tried connects next; none
    // when it should give up. A new connection (nothing tried) gets one even
    // when all are paused, the one whose pause ends first, so that a relay
    // whose every upstream failed still finds the first to come back; a
    // connection trying again gets only those not paused.
    std::optional<Choice> Next(uint64_t* tried);
    void Connected(size_t index);
    // Refused or timed out.
    void Failed(size_t index);

    size_t size() const { return entries_.size(); }
    // As the start line names them.
    std::vector<std::string> Texts() const;

private:
    struct Entry {
        Upstream upstream;
        Clock::time_point pausedUntil{};
        Clock::duration pause{};
        bool resolving = false;
    };
    void ResolveAgain(size_t index);

    asio::io_context* io_ = nullptr;
    mutable std::mutex lock_;
    std::vector<Entry> entries_;
    size_t next_ = 0;
};

}  // namespace quorhost
