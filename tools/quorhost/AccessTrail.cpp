// SPDX-License-Identifier: MIT
#include "AccessTrail.h"

#include <quorhttp/quorhttp.h>

#include <algorithm>

namespace quorhost {

// Keeps the start, verdict and answer of each open transaction in seen_ while HttpLog assembles
// its request and response, and joins the two by id when HttpLog hands it back. Scan creates the
// entry and sets the last ids; until it has, Answered and ResponseEnded do nothing. The map is
// ordered by id, so a 65th open entry pushes out the lowest. Nothing here locks, so calls for one
// connection must not overlap.
void AccessTrail::Scan(const ScanEvent& scan, RecordFacts facts, bool bodyFollows, uint64_t upstreamBytes) {
    // An existing entry is left as it is, so startUs stays the time of the first scan.
    Seen& seen = seen_.try_emplace(scan.txId, Seen{scan.place.timeUs, VERDICT_PASS, {}}).first->second;
    if (seen.verdict == VERDICT_PASS && scan.verdict != VERDICT_PASS) {
        seen.verdict = scan.verdict;
        seen.rule = scan.rule;
    }
    if (scan.direction == 2) lastResponseTx_ = scan.txId;
    lastTx_ = scan.txId;
    Write(http_.Add(scan, std::move(facts), bodyFollows), scan.place.timeUs, upstreamBytes);
    // A client that sends requests without end, each unanswered, gets its
    // oldest written as they stand.
    if (seen_.size() > kMaxOpen) Write(http_.CompleteThrough(seen_.begin()->first), scan.place.timeUs, upstreamBytes);
}

void AccessTrail::ResponseEnded(int64_t nowUs, uint64_t upstreamBytes) {
    if (lastResponseTx_) Write(http_.CompleteThrough(*lastResponseTx_), nowUs, upstreamBytes);
}

void AccessTrail::Ended(int64_t nowUs, uint64_t upstreamBytes) { Write(http_.Rest(), nowUs, upstreamBytes); }

void AccessTrail::Answered(std::string_view piece) {
    if (!lastTx_) return;
    // Write erases the entry once it is logged, so a piece arriving later finds nothing to add to.
    const auto found = seen_.find(*lastTx_);
    if (found == seen_.end()) return;
    Seen& seen = found->second;
    // "HTTP/1.1 403 ...": the first piece carries the status line.
    if (!seen.answered && piece.size() >= 12 && piece.substr(0, 5) == "HTTP/" && piece[8] == ' ') {
        int status = 0;
        // A failure sticks, since -1 fails the status >= 0 test: "403" runs 4, 40, 403, but "4x3"
        // runs 4, -1, -1.
        for (const char c : piece.substr(9, 3))
            status = c >= '0' && c <= '9' && status >= 0 ? status * 10 + (c - '0') : -1;
        seen.answeredStatus = status;
    }
    // Set even when no status line was found, so later pieces are not searched for one.
    seen.answered = true;
    seen.answeredBytes += piece.size();
}

void AccessTrail::Write(std::vector<HttpTransaction> done, int64_t nowUs, uint64_t upstreamBytes) {
    for (const HttpTransaction& tx : done) {
        AccessEntry entry;
        entry.tx = &tx;
        entry.flow = &flow_;
        if (auto found = seen_.find(tx.txId); found != seen_.end()) {
            entry.startUs = found->second.startUs;
            entry.verdict = found->second.verdict;
            entry.rule = std::move(found->second.rule);
            entry.answered = found->second.answered;
            entry.answeredStatus = found->second.answeredStatus;
            entry.answeredBytes = found->second.answeredBytes;
            // Comes after the last use of found, which it invalidates.
            seen_.erase(found);
        } else {
            entry.startUs = nowUs;
        }
        entry.durationUs = std::max<int64_t>(0, nowUs - entry.startUs);
        // What came from the upstream since the transaction before: the
        // response's head and body, where responses do not share a read.
        if (tx.sawResponse) {
            // With totals of 1500 and then 4000, two responses get 1500 and 2500. When one call
            // writes several, the first takes the whole difference and the others get 0.
            entry.responseBytes = upstreamBytes - writtenBytes_;
            writtenBytes_ = upstreamBytes;
        }
        log_.Write(entry);
    }
}

}  // namespace quorhost
