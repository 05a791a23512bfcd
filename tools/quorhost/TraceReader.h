// The module's trace channel as the host shows it: enables it through the
// shared object's trace export with a level and component flags, and turns
// each message (message GUID, number, typed arguments) into text with the
// repository's message-definition table, as an offline formatter would.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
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

class TraceReader {
public:
    using Listener = std::function<void(const std::string& text)>;

    explicit TraceReader(ModuleLibrary& module) : module_(module) {}
    ~TraceReader();
    TraceReader(const TraceReader&) = delete;
    TraceReader& operator=(const TraceReader&) = delete;

    // Each formatted message goes to listener. False with error() set when the
    // module has no trace channel or refuses the setting.
    bool Enable(const TraceSetting& setting, Listener listener);
    // Before the module is unloaded: its detach message must find no listener gone.
    void Disable();
    const std::string& error() const { return error_; }
    uint64_t messages() const { return messages_.load(); }

    // The records the trace export passes to its sink.
    struct Guid;
    struct TypedArgument;

private:
    static void Sink(void* context, const Guid* guid, uint16_t number, const TypedArgument* arguments, size_t count);

    ModuleLibrary& module_;
    Listener listener_;
    std::string error_;
    bool enabled_ = false;
    // Captures replayed side by side trace from several threads.
    std::atomic<uint64_t> messages_{0};
};

}  // namespace quorhost
