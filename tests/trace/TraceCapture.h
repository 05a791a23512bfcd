// SPDX-License-Identifier: MIT
// Trace capture for tests: a back end that records every message with its
// arguments, a controller that enables it through the real control callback,
// and a formatter that reads the message table as an offline formatter would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "trace/Trace.h"

namespace tracetest {

struct CapturedArgument {
    platform::TraceArgumentKind kind;
    std::string bytes;  // exactly the size the back end was given
};

struct CapturedMessage {
    platform::Guid guid;
    uint16_t number;
    uint64_t loggerHandle;
    std::vector<CapturedArgument> arguments;
};

// One entry of TraceMessageTable.h.
struct MessageDefinition {
    TraceMessageId id;
    const char* name;
    TraceModule module;
    uint16_t number;
    uint8_t level;
    uint32_t flag;
    const char* format;
};

const std::vector<MessageDefinition>& Definitions();
const MessageDefinition& Definition(TraceMessageId id);
// Null when no message of the table has this GUID and number.
const MessageDefinition* FindDefinition(const platform::Guid& guid, uint16_t number);
// The argument kinds a format asks for, in order; empty error when the format is well-formed.
std::vector<platform::TraceArgumentKind> FormatKinds(const char* format, std::string* error);
// The text a formatter shows; error says why the message does not fit its definition.
std::string Render(const CapturedMessage& message, std::string* error);

bool SameGuid(const platform::Guid& a, const platform::Guid& b);

// Installs the recording back end for its lifetime (one at a time). Enable
// goes through TraceControlCallback, as the system's controller would.
class TraceCapture {
public:
    // The logger handle the fake controller hands out.
    static constexpr uint64_t kLoggerHandle = 0x7A11C0DE;

    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // Returns the callback's status.
    uint32_t Enable(uint8_t level, uint32_t flags);
    uint32_t Disable();

    std::vector<CapturedMessage> Messages() const;
    // Message ids in arrival order; a message outside the table fails the test.
    std::vector<TraceMessageId> Ids() const;
    std::set<TraceMessageId> IdSet() const;
    size_t Count() const;
    void Clear();

    // What the enable request handed to the back end.
    void* LastBuffer() const;

private:
    friend struct CaptureBackEnd;

    mutable std::mutex mutex_;
    uint8_t level_ = 0;
    uint32_t flags_ = 0;
    void* lastBuffer_ = nullptr;
    std::vector<CapturedMessage> messages_;
    const TraceBackEnd* previous_ = nullptr;
};

}  // namespace tracetest
