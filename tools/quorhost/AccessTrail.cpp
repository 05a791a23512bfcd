#include "AccessTrail.h"

#include <quorhttp/quorhttp.h>

#include <algorithm>

namespace quorhost {

void AccessTrail::Scan(const ScanEvent& scan, RecordFacts facts, bool bodyFollows, uint64_t upstreamBytes) {
    Seen& seen = seen_.try_emplace(scan.txId, Seen{scan.place.timeUs, VERDICT_PASS, {}}).first->second;
    if (seen.verdict == VERDICT_PASS && scan.verdict != VERDICT_PASS) {
        seen.verdict = scan.verdict;
        seen.rule = scan.rule;
    }
    if (scan.direction == 2) lastResponseTx_ = scan.txId;
    Write(http_.Add(scan, std::move(facts), bodyFollows), scan.place.timeUs, upstreamBytes);
    // A client that sends requests without end, each unanswered, gets its
    // oldest written as they stand.
    if (seen_.size() > kMaxOpen) Write(http_.CompleteThrough(seen_.begin()->first), scan.place.timeUs, upstreamBytes);
}

void AccessTrail::ResponseEnded(int64_t nowUs, uint64_t upstreamBytes) {
    if (lastResponseTx_) Write(http_.CompleteThrough(*lastResponseTx_), nowUs, upstreamBytes);
}

void AccessTrail::Ended(int64_t nowUs, uint64_t upstreamBytes) { Write(http_.Rest(), nowUs, upstreamBytes); }

void AccessTrail::Write(std::vector<HttpTransaction> done, int64_t nowUs, uint64_t upstreamBytes) {
    for (const HttpTransaction& tx : done) {
        AccessEntry entry;
        entry.tx = &tx;
        entry.flow = &flow_;
        if (auto found = seen_.find(tx.txId); found != seen_.end()) {
            entry.startUs = found->second.startUs;
            entry.verdict = found->second.verdict;
            entry.rule = std::move(found->second.rule);
            seen_.erase(found);
        } else {
            entry.startUs = nowUs;
        }
        entry.durationUs = std::max<int64_t>(0, nowUs - entry.startUs);
        // What came from the upstream since the transaction before: the
        // response's head and body, where responses do not share a read.
        if (tx.sawResponse) {
            entry.responseBytes = upstreamBytes - writtenBytes_;
            writtenBytes_ = upstreamBytes;
        }
        log_.Write(entry);
    }
}

}  // namespace quorhost
