// SPDX-License-Identifier: MIT
// The host's answer to the scans and output writes of one connection, the
// same for a replayed and a relayed one: reads the record, pairs a response
// with the request it answers (its record names no method or Host), asks the
// policy, leaves a replacement or a rewritten head in the record, and
// describes each scan and write for the report.
#pragma once

#include <quorhttp/quorhttp.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "HostEngine.h"
#include "HostRecords.h"
#include "Policy.h"
#include "Report.h"
#include "TraceReader.h"

namespace quorhost {

// What happens inside one QuorScanData call, shown once its result is known.
struct CallEvent {
    enum Kind { kScan, kOutput, kTrace, kAnomaly } kind;
    ScanEvent scan;
    ModuleAnomaly anomaly;
    OutputEvent output;
    std::string trace;
};

class ScanHandler {
public:
    // Requests without their response yet: the oldest is forgotten beyond maxQueued.
    explicit ScanHandler(size_t maxQueued) : maxQueued_(maxQueued) {}

    struct Answer {
        int32_t verdict = VERDICT_PASS;
        ScanEvent event;  // its place and results are the caller's to fill
        bool head = false;
        bool request = false;
        // A head that passed and lets body bytes follow in its direction.
        bool bodyFollows = false;
        // Of a response head that passed: its body has no framing and ends where the server closes.
        bool untilClose = false;
    };

    // The request is checked already.
    Answer Scan(HostRecords& records, const Policy& policy, ScanRecord* record) {
        RecordContents contents = records.Read(record);
        return Scan(records, policy, record, contents);
    }
    // contents: the record as records.Read gave it, read once for the caller too.
    Answer Scan(HostRecords& records, const Policy& policy, ScanRecord* record, RecordContents& contents);

    // False (with a violation counted) for a write the host cannot take.
    static bool CheckOutput(HostEngine& engine, uint32_t direction, const uint8_t* data, uint32_t length,
                            uint32_t kind);
    // One write of the module into the connection; whether the data matches
    // the replacement the host left is known on its last piece.
    OutputEvent Output(uint32_t direction, const uint8_t* data, uint32_t length, uint32_t more, uint32_t kind);

    uint64_t transactions() const { return transactions_; }
    uint64_t responseHeads() const { return responseHeads_; }
    bool RequestsWaiting() const { return !requests_.empty(); }
    // A hole took their answers: the next response pairs with a later
    // request. Returns the transactions of the requests forgotten.
    std::vector<uint64_t> ForgetRequests();
    int32_t lastVerdict() const { return lastVerdict_; }
    // Before each call: a call without scans has passed.
    void ClearVerdict() { lastVerdict_ = VERDICT_PASS; }
    // The status of the last response head, -1 before one.
    int lastStatus() const { return lastStatus_; }

private:
    struct RequestInfo {
        std::string method;
        std::string host;
        uint64_t txId = 0;
    };

    size_t maxQueued_;
    std::deque<RequestInfo> requests_;
    RequestInfo lastRequest_;  // the one whose scans come now
    RequestInfo response_;     // the request the current response answers
    uint64_t transactions_ = 0;
    uint64_t responseHeads_ = 0;
    int32_t lastVerdict_ = VERDICT_PASS;
    int lastStatus_ = -1;
    std::optional<std::string> expectedOutput_;
    std::string outputSoFar_;
    bool outputInProgress_ = false;
};

// What a scan's verdict makes of the call on its own.
Result OwnResult(int32_t verdict);

// The event of a cause the module named inside a call: its transaction is
// that of the call's last scan in its direction (the module names an anomaly
// after the scan of its message), a stop's the connection's last (lastTx).
ModuleAnomaly AnomalyOf(const ModuleCause& cause, const std::vector<CallEvent>& call, std::optional<uint64_t> lastTx,
                        const EventPlace& place);

}  // namespace quorhost
