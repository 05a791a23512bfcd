// SPDX-License-Identifier: MIT
// The module's trace channel as the host reads it: enables it through the
// shared object's trace export with a level and component flags, names each
// message (message GUID, number, typed arguments) with the repository's
// message-definition table and turns it into text, as an offline formatter
// would. The host also reads a few messages itself: those that name why the
// module stopped inspecting a connection or met an anomaly.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorhost {

class ModuleLibrary;

struct TraceSetting {
    uint32_t level = 0;
    uint32_t flags = 0;
};

// "LEVEL:FLAGS", level 1 to 5, flags a number in any C base ("4:0x20").
bool ParseTraceSetting(std::string_view text, TraceSetting* out);
// What the host enables for itself whatever the user asked: the warnings of
// the HTTP component, where the module names its causes.
TraceSetting CauseTraceSetting();
// One setting that delivers every message either would.
TraceSetting Joined(const TraceSetting& a, const TraceSetting& b);

// One message as the trace export delivered it; its arguments are the
// module's and live only while the listener runs.
class TraceMessage {
public:
    struct Argument;

    // "SESSION"; null for a message GUID the table does not know.
    const char* module() const { return module_; }
    uint16_t number() const { return number_; }
    // "SESSION_STOPPED"; null for a message the table does not know.
    const char* name() const { return name_; }
    // 0 for a message the table does not know.
    uint8_t level() const { return level_; }
    // The component flag of its module; 0 for an unknown module.
    uint32_t flag() const { return flag_; }
    size_t count() const { return count_; }
    // The argument at index as text (a byte or UTF-16 string), or as a number
    // (32 or 64 bits); none when it is missing or of the other kind.
    std::optional<std::string> Text(size_t index) const;
    std::optional<uint64_t> Number(size_t index) const;
    // "L3 session: anomaly (bad line) in direction 0: result 16".
    std::string Formatted() const;
    // Whether the user's setting asked for it; a message the table does not
    // know counts as asked for.
    bool Within(const TraceSetting& setting) const;

private:
    friend class TraceReader;
    const char* module_ = nullptr;
    uint16_t number_ = 0;
    const char* name_ = nullptr;
    uint8_t level_ = 0;
    uint32_t flag_ = 0;
    const char* format_ = nullptr;
    const Argument* arguments_ = nullptr;
    size_t count_ = 0;
};

// What the module names on its trace channel when it stops inspecting a
// connection (SESSION_STOPPED), meets an anomaly that does not stop it
// (SESSION_ANOMALY) or refuses a stream's first bytes (HANDLER_NOT_SUPPORTED).
struct ModuleCause {
    enum Kind { kStopped, kAnomaly, kNotSupported };
    enum Direction : uint32_t { kRequest = 0, kResponse = 1 };  // the module's stream numbering
    Kind kind = kStopped;
    std::string cause;                   // "upgrade", "too many open transactions", "HTTP/2", ...
    std::optional<Direction> direction;  // none for QuorIsSupport
    int32_t result = 9;                  // the result the module answered with it
};
// Null for every other message, and for one whose arguments do not fit.
std::optional<ModuleCause> CauseOf(const TraceMessage& message);

class TraceReader {
public:
    using Listener = std::function<void(const TraceMessage& message)>;

    explicit TraceReader(ModuleLibrary& module) : module_(module) {}
    ~TraceReader();
    TraceReader(const TraceReader&) = delete;
    TraceReader& operator=(const TraceReader&) = delete;

    // Each message goes to listener, on the thread that traced it (inside
    // its export call) and possibly on several at once. False with error()
    // set when the module has no trace channel or refuses the setting.
    bool Enable(const TraceSetting& setting, Listener listener);
    // Before the module is unloaded: its detach message must find no listener gone.
    void Disable();
    const std::string& error() const { return error_; }
    uint64_t messages() const { return messages_.load(); }

    // The records the trace export passes to its sink.
    struct Guid;

private:
    static void Sink(void* context, const Guid* guid, uint16_t number, const TraceMessage::Argument* arguments,
                     size_t count);

    ModuleLibrary& module_;
    Listener listener_;
    std::string error_;
    bool enabled_ = false;
    // Captures replayed side by side trace from several threads.
    std::atomic<uint64_t> messages_{0};
};

}  // namespace quorhost
