// SPDX-License-Identifier: MIT
// The relay's access log: one line per transaction, as a combined-log-like
// text line or as EVE's http event with what the relay knows of it beside.
// Lines are formatted on the calling thread and go through the writer.
#pragma once

#include <cstdint>
#include <string>

#include "EventWriter.h"
#include "HttpLog.h"
#include "Report.h"

namespace quorhost {

enum class AccessFormat { kText, kJson };

// One transaction as the relay saw it end.
struct AccessEntry {
    const HttpTransaction* tx = nullptr;
    const FlowRef* flow = nullptr;
    int64_t startUs = 0;  // since the relay's start: its first scan
    int64_t durationUs = 0;
    uint64_t responseBytes = 0;  // of its response, as the upstream sent them
    int32_t verdict = 0;         // the first that was not a pass, else a pass
    std::string rule;            // that verdict's rule, if a rule gave it
    // What the module wrote to the client in the server's place (a block
    // page): its status (-1 when its first line names none) and bytes.
    bool answered = false;
    int answeredStatus = -1;
    uint64_t answeredBytes = 0;
};

class AccessLog {
public:
    // Bytes of a text field shown at most.
    static constexpr size_t kMaxField = 2048;

    // clock: the report whose start the relay's times count from.
    AccessLog(AccessFormat format, const Report& clock, EventWriter& writer, EventWriter::Output output)
        : format_(format), clock_(clock), writer_(writer), output_(output) {}

    // May be called from any thread.
    void Write(const AccessEntry& entry) const;
    std::string Line(const AccessEntry& entry) const;
    EventWriter::Output output() const { return output_; }

private:
    AccessFormat format_;
    const Report& clock_;
    EventWriter& writer_;
    EventWriter::Output output_;
};

}  // namespace quorhost
