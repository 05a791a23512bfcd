// SPDX-License-Identifier: MIT
#include "UpstreamPool.h"

#include <algorithm>
#include <memory>

namespace quorhost {

using asio::ip::tcp;

bool UpstreamPool::Resolve(const std::vector<std::string>& texts, asio::io_context& io, std::string* error) {
    if (texts.empty() || texts.size() > kMaxUpstreams) {
        *error = "--upstream: from 1 to " + std::to_string(kMaxUpstreams) + " upstreams";
        return false;
    }
    io_ = &io;
    entries_.clear();
    entries_.reserve(texts.size());
    for (const std::string& text : texts) {
        Entry entry;
        if (!entry.upstream.Resolve(text, io, error)) return false;
        entries_.push_back(std::move(entry));
    }
    return true;
}

std::optional<UpstreamPool::Choice> UpstreamPool::Next(uint64_t* tried) {
    const std::lock_guard<std::mutex> hold(lock_);
    const Clock::time_point now = Clock::now();
    const size_t count = entries_.size();
    const bool first = *tried == 0;
    std::optional<size_t> ready;
    std::optional<size_t> soonest;
    for (size_t step = 0; step < count; ++step) {
        const size_t index = (next_ + step) % count;
        if ((*tried >> index & 1) != 0) continue;
        const Entry& entry = entries_[index];
        if (entry.pausedUntil <= now) {
            ready = index;
            break;
        }
        if (!soonest || entry.pausedUntil < entries_[*soonest].pausedUntil) soonest = index;
    }
    if (first) next_ = (next_ + 1) % count;
    if (!ready && first) ready = soonest;
    if (!ready) return std::nullopt;
    *tried |= uint64_t{1} << *ready;
    const Upstream& upstream = entries_[*ready].upstream;
    return Choice{*ready, upstream.endpoint(), upstream.text()};
}

void UpstreamPool::Connected(size_t index) {
    const std::lock_guard<std::mutex> hold(lock_);
    Entry& entry = entries_[index];
    entry.pause = {};
    entry.pausedUntil = {};
}

void UpstreamPool::Failed(size_t index) {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        Entry& entry = entries_[index];
        const Clock::time_point now = Clock::now();
        // Connections that failed together during one pause lengthen it once.
        if (entry.pausedUntil > now) return;
        entry.pause = entry.pause == Clock::duration{} ? Clock::duration(kFirstPause)
                                                       : std::min<Clock::duration>(entry.pause * 2, kMaxPause);
        entry.pausedUntil = now + entry.pause;
        if (!entry.upstream.named() || entry.resolving) return;
        entry.resolving = true;
    }
    asio::post(*io_, [this, index] { ResolveAgain(index); });
}

void UpstreamPool::ResolveAgain(size_t index) {
    std::string host;
    std::string port;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        host = entries_[index].upstream.host();
        port = std::to_string(entries_[index].upstream.port());
    }
    // The resolver lives as long as its lookup; the relay's main loop runs it.
    auto resolver = std::make_shared<tcp::resolver>(*io_);
    resolver->async_resolve(host, port,
                            [this, index, resolver](const asio::error_code& error, tcp::resolver::results_type found) {
                                const std::lock_guard<std::mutex> hold(lock_);
                                Entry& entry = entries_[index];
                                entry.resolving = false;
                                // A failed lookup keeps the last address.
                                if (!error && !found.empty()) entry.upstream.Moved(found.begin()->endpoint());
                            });
}

std::vector<std::string> UpstreamPool::Texts() const {
    const std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> texts;
    for (const Entry& entry : entries_) texts.push_back(entry.upstream.text());
    return texts;
}

}  // namespace quorhost
