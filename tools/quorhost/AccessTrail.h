// SPDX-License-Identifier: MIT
// The transactions of one relayed connection for the access log: each made
// from its scans as replay's http events are (HttpLog), and written when its
// response ends, when the next response begins, or when the connection ends
// first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "AccessLog.h"
#include "HttpLog.h"
#include "Report.h"

namespace quorhost {

class AccessTrail {
public:
    // Transactions open at once at most: past it, the oldest is written as it stands.
    static constexpr size_t kMaxOpen = 64;

    AccessTrail(const AccessLog& log, const FlowRef& flow) : log_(log), flow_(flow) { http_.PartialBodies(true); }

    // A scan, its place and verdict filled in; facts are read before the verdict could change the record.
    // upstreamBytes: what the upstream has sent on this connection so far.
    void Scan(const ScanEvent& scan, RecordFacts facts, bool bodyFollows, uint64_t upstreamBytes);
    // The response stream is at rest: the transaction of its last scan has ended, and those before it.
    void ResponseEnded(int64_t nowUs, uint64_t upstreamBytes);
    // The connection ended: every transaction still open is written.
    void Ended(int64_t nowUs, uint64_t upstreamBytes);
    // A piece of what the module wrote to the client in the server's place,
    // for the transaction of the last scan.
    void Answered(std::string_view piece);

private:
    struct Seen {
        int64_t startUs = 0;
        int32_t verdict = 0;
        std::string rule;
        bool answered = false;
        int answeredStatus = -1;
        uint64_t answeredBytes = 0;
    };

    void Write(std::vector<HttpTransaction> done, int64_t nowUs, uint64_t upstreamBytes);

    const AccessLog& log_;
    const FlowRef& flow_;
    HttpLog http_;
    std::map<uint64_t, Seen> seen_;
    std::optional<uint64_t> lastResponseTx_;
    std::optional<uint64_t> lastTx_;  // of the last scan
    uint64_t writtenBytes_ = 0;       // of the upstream's, counted to the transactions written
};

}  // namespace quorhost
