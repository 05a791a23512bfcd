// SPDX-License-Identifier: MIT
// Trace back end of the shared object: QuorLinuxTraceControl plays the
// system's trace controller. It calls the provider's control callback as
// Windows does, and each message goes to the sink of the enabling setting.
#include <cstddef>
#include <mutex>

#include "platform/Platform.h"

namespace platform {
namespace {

// The sink's records are an interface of the shared object: tools that load
// it declare them on their own.
static_assert(sizeof(Guid) == 16);
static_assert(sizeof(TypedTraceArgument) == 24 && offsetof(TypedTraceArgument, value) == 8);
static_assert(offsetof(TraceArgument, size) == 8);

constexpr uint64_t kRegistrationHandle = 1;
// Distinct settings one process may make; far more than a developer does.
constexpr size_t kMaxSettings = 256;

// Held across callback calls, so that settings reach the provider in the
// order they were made; recursive because a sink may itself call the
// controller.
constinit std::recursive_mutex g_mutex;
TraceControlFn g_callback = nullptr;
void* g_callbackContext = nullptr;
const LinuxTraceSession* g_enabled = nullptr;
// Every setting ever made, in static storage and never overwritten: a trace
// point may still hold the logger handle of a replaced one, even while the
// library unloads.
LinuxTraceSession g_settings[kMaxSettings];
size_t g_settingCount = 0;

// Null when there is no room for another setting.
const LinuxTraceSession* FindOrAddSession(uint8_t level, uint32_t flags, TraceSink sink, void* sinkContext) {
    for (size_t i = 0; i < g_settingCount; ++i) {
        const LinuxTraceSession& s = g_settings[i];
        if (s.level == level && s.flags == flags && s.sink == sink && s.sinkContext == sinkContext) return &s;
    }
    if (g_settingCount == kMaxSettings) return nullptr;
    g_settings[g_settingCount] = {level, flags, sink, sinkContext};
    return &g_settings[g_settingCount++];
}

uint32_t Notify(const LinuxTraceSession* session) {
    if (g_callback == nullptr) return 0;
    uint32_t size = session != nullptr ? sizeof(*session) : 0;
    return g_callback(session != nullptr ? 4 : 5, g_callbackContext, &size, const_cast<LinuxTraceSession*>(session));
}

}  // namespace

uint32_t RegisterTraceProvider(TraceControlFn callback, void* context, const Guid*, uint64_t* registrationHandle) {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    g_callback = callback;
    g_callbackContext = context;
    if (registrationHandle != nullptr) *registrationHandle = kRegistrationHandle;
    // A controller that was enabled first enables the provider now.
    if (g_enabled != nullptr) Notify(g_enabled);
    return 0;
}

uint32_t UnregisterTraceProvider(uint64_t registrationHandle) {
    if (registrationHandle != kRegistrationHandle) return 87;
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    g_callback = nullptr;
    g_callbackContext = nullptr;
    return 0;
}

uint64_t TraceLoggerHandle(void* buffer) { return reinterpret_cast<uintptr_t>(buffer); }

uint8_t TraceEnableLevel(uint64_t loggerHandle) {
    const auto* session = reinterpret_cast<const LinuxTraceSession*>(static_cast<uintptr_t>(loggerHandle));
    return session != nullptr ? session->level : 0;
}

uint32_t TraceEnableFlags(uint64_t loggerHandle) {
    const auto* session = reinterpret_cast<const LinuxTraceSession*>(static_cast<uintptr_t>(loggerHandle));
    return session != nullptr ? session->flags : 0;
}

uint32_t EmitTraceMessage(uint64_t loggerHandle, const Guid& messageGuid, uint16_t number,
                          const TypedTraceArgument* arguments, size_t count) {
    const auto* session = reinterpret_cast<const LinuxTraceSession*>(static_cast<uintptr_t>(loggerHandle));
    if (session == nullptr || session->sink == nullptr) return 6;  // the invalid-handle error
    session->sink(session->sinkContext, &messageGuid, number, arguments, count);
    return 0;
}

}  // namespace platform

extern "C" __attribute__((visibility("default"))) int32_t QuorLinuxTraceControl(uint32_t level, uint32_t flags,
                                                                                platform::TraceSink sink,
                                                                                void* sinkContext) {
    if (level > 0xFF) return 87;
    std::lock_guard<std::recursive_mutex> lock(platform::g_mutex);
    const platform::LinuxTraceSession* setting = nullptr;
    if (level != 0 && sink != nullptr) {
        setting = platform::FindOrAddSession(static_cast<uint8_t>(level), flags, sink, sinkContext);
        if (setting == nullptr) return 8;  // the not-enough-memory error; nothing changed
    }
    platform::g_enabled = setting;
    return static_cast<int32_t>(platform::Notify(setting));
}
