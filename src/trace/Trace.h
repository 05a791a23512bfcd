// SPDX-License-Identifier: MIT
// The diagnostic trace channel. A trace point names a message of
// TraceMessageTable.h and its arguments:
//
//     QTRACE(SESSION_INIT_EXIT, TracePtr(this), TraceU64(hostContext_), TraceU32(localPort_));
//
// The message fixes the component flag (from its source module), the level,
// the message GUID and the number. A disabled point costs one test of the
// registered state, one flag test and one level comparison; its arguments are
// not evaluated. QTRACE_IF adds a condition that is evaluated only when the
// point is enabled. Building with QUORHTTP_TRACE=0 compiles every point out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Platform.h"
#include "trace/TraceMessages.h"

#ifndef QUORHTTP_TRACE
#define QUORHTTP_TRACE 1
#endif

// The record of the module's single provider.
struct TraceControl {
    TraceControl* next;           // chain of providers; always null
    uint64_t registrationHandle;  // 0 while not registered
    uint64_t loggerHandle;        // session of the enabling controller; 0 while disabled
    uint8_t flagsLength;          // 1
    uint8_t level;                // 0 while disabled
    uint16_t options;             // 0
    uint32_t enableFlags;         // 0 while disabled
    const platform::Guid* controlGuid;
};
static_assert(offsetof(TraceControl, next) == 0);
static_assert(offsetof(TraceControl, registrationHandle) == 8);
static_assert(offsetof(TraceControl, loggerHandle) == 16);
static_assert(offsetof(TraceControl, flagsLength) == 24);
static_assert(offsetof(TraceControl, level) == 25);
static_assert(offsetof(TraceControl, options) == 26);
static_assert(offsetof(TraceControl, enableFlags) == 28);
static_assert(offsetof(TraceControl, controlGuid) == 32);
static_assert(sizeof(TraceControl) == 40);

// Request codes of the control callback and its answer to any other.
enum : uint32_t {
    TRACE_REQUEST_ENABLE = 4,
    TRACE_REQUEST_DISABLE = 5,
    TRACE_INVALID_PARAMETER = 87,
};

// The control callback writes level, flags and logger handle without a lock
// while trace points read them on other threads: every access goes through
// an atomic_ref (relaxed, a plain load on x86).
extern TraceControl g_traceControl;
// False before process attach and after detach: every point is silent then.
extern std::atomic<bool> g_traceRegistered;
// Nonzero only while some point may be enabled: a disabled trace point costs
// this one load and a branch, its arguments unevaluated.
extern std::atomic<uint32_t> g_traceGate;

inline bool IsTraceEnabled(uint32_t flag, uint8_t level) noexcept {
#if QUORHTTP_TRACE
    if (g_traceGate.load(std::memory_order_relaxed) == 0) [[likely]]
        return false;
    return g_traceRegistered.load(std::memory_order_relaxed) &&
           (std::atomic_ref<uint32_t>(g_traceControl.enableFlags).load(std::memory_order_relaxed) & flag) != 0 &&
           std::atomic_ref<uint8_t>(g_traceControl.level).load(std::memory_order_relaxed) >= level;
#else
    (void)flag;
    (void)level;
    return false;
#endif
}

// Process attach: resets the record, marks tracing registered and registers
// the provider; returns the registration's status.
uint32_t RegisterTracing() noexcept;
// Process detach: unregisters and marks tracing not registered.
void UnregisterTracing() noexcept;

// Called by the system (or the Linux controller) with the record as context:
// 4 stores the controller's logger handle, level and flags, 5 clears them,
// anything else answers 87 and changes nothing. The buffer size becomes 0.
uint32_t TraceControlCallback(uint32_t requestCode, void* context, uint32_t* bufferSize, void* buffer) noexcept;

// Where enable requests read their settings and messages go: the platform's
// event tracing unless a test put another in place.
struct TraceBackEnd {
    uint64_t (*loggerHandle)(void* buffer);
    uint8_t (*enableLevel)(uint64_t loggerHandle);
    uint32_t (*enableFlags)(uint64_t loggerHandle);
    uint32_t (*emit)(uint64_t loggerHandle, const platform::Guid& messageGuid, uint16_t number,
                     const platform::TypedTraceArgument* arguments, size_t count);
};
// Returns the back end it replaces; null restores the platform's.
const TraceBackEnd* SetTraceBackEnd(const TraceBackEnd* backEnd);

// Sends one message through the back end with the current logger handle,
// whatever the enable state. Cold: the compiler moves the enabled branch of
// every point out of the hot code.
[[gnu::cold]] void EmitTrace(const platform::Guid& messageGuid, uint16_t number,
                             const platform::TypedTraceArgument* arguments, size_t count) noexcept;

// One argument of a trace message. Integers are held inside, strings are
// pointed to; built only in the enabled branch and alive for the Trace call.
struct TraceArg {
    platform::TraceArgumentKind kind;
    uint32_t u32;
    uint64_t u64;
    const void* data;  // strings only
    size_t size;

    platform::TypedTraceArgument Typed() const {
        switch (kind) {
            case platform::TRACE_ARG_UINT32:
                return {kind, {&u32, sizeof(u32)}};
            case platform::TRACE_ARG_UINT64:
                return {kind, {&u64, sizeof(u64)}};
            default:
                return {kind, {data, size}};
        }
    }
};

inline TraceArg TraceU32(uint32_t value) { return {platform::TRACE_ARG_UINT32, value, 0, nullptr, 4}; }
inline TraceArg TraceI32(int32_t value) { return TraceU32(static_cast<uint32_t>(value)); }
inline TraceArg TraceU64(uint64_t value) { return {platform::TRACE_ARG_UINT64, 0, value, nullptr, 8}; }
inline TraceArg TracePtr(const void* pointer) { return TraceU64(reinterpret_cast<uintptr_t>(pointer)); }

// A null pointer travels as "NULL".
inline TraceArg TraceStr(const char* text) {
    if (text == nullptr) text = "NULL";
    size_t length = 0;
    while (text[length] != '\0') ++length;
    return {platform::TRACE_ARG_STRING, 0, 0, text, length + 1};
}
inline TraceArg TraceStr(const std::string& text) {
    return {platform::TRACE_ARG_STRING, 0, 0, text.c_str(), text.size() + 1};
}

// A null pointer travels as the wide "NULL", an empty string as "<NULL>".
inline TraceArg TraceWStr(const char16_t* text) {
    if (text == nullptr) text = u"NULL";
    if (text[0] == u'\0') text = u"<NULL>";
    size_t length = 0;
    while (text[length] != u'\0') ++length;
    return {platform::TRACE_ARG_WSTRING, 0, 0, text, 2 * length + 2};
}
inline TraceArg TraceWStr(const uint16_t* text) {
    // The host's UTF-16 texts come as 16-bit units; char16_t has the same representation.
    return TraceWStr(reinterpret_cast<const char16_t*>(text));
}

namespace trace_detail {

template <typename... Args>
inline void Emit(const platform::Guid& messageGuid, uint16_t number, const Args&... args) noexcept {
    static_assert(sizeof...(Args) <= platform::kMaxTraceArguments, "too many trace arguments");
    if constexpr (sizeof...(Args) == 0) {
        EmitTrace(messageGuid, number, nullptr, 0);
    } else {
        const platform::TypedTraceArgument typed[] = {args.Typed()...};
        EmitTrace(messageGuid, number, typed, sizeof...(Args));
    }
}

// Names the arguments of a compiled-out point in an unevaluated context, so
// that they still compile and count as used.
template <typename... Args>
int Unevaluated(const Args&...);

}  // namespace trace_detail

// The trace point: does nothing unless IsTraceEnabled(flag, level) holds.
template <typename... Args>
inline void Trace(uint32_t flag, uint8_t level, const platform::Guid& messageGuid, uint16_t number,
                  const Args&... args) noexcept {
    if (IsTraceEnabled(flag, level)) [[unlikely]] {
        trace_detail::Emit(messageGuid, number, args...);
    }
}

#if QUORHTTP_TRACE
#define QTRACE_IF(condition, message, ...)                                                                   \
    do {                                                                                                     \
        constexpr const ::TraceMessageInfo& quorTraceMessage_ = ::kTraceMessageInfo[::TRACE_MSG_##message];  \
        if (::IsTraceEnabled(quorTraceMessage_.flag, quorTraceMessage_.level) && (condition)) [[unlikely]] { \
            ::trace_detail::Emit(::kTraceModuleGuids[quorTraceMessage_.module],                              \
                                 quorTraceMessage_.number __VA_OPT__(, ) __VA_ARGS__);                       \
        }                                                                                                    \
    } while (false)
#else
#define QTRACE_IF(condition, message, ...)                                                \
    do {                                                                                  \
        (void)sizeof(::kTraceMessageInfo[::TRACE_MSG_##message]);                         \
        (void)sizeof(::trace_detail::Unevaluated((condition)__VA_OPT__(, ) __VA_ARGS__)); \
    } while (false)
#endif

#define QTRACE(message, ...) QTRACE_IF(true, message __VA_OPT__(, ) __VA_ARGS__)

// Runs a trace point when the scope ends, for an exit with many returns.
template <typename Fn>
class TraceOnExit {
public:
    explicit TraceOnExit(Fn fn) : fn_(fn) {}
    ~TraceOnExit() { fn_(); }
    TraceOnExit(const TraceOnExit&) = delete;
    TraceOnExit& operator=(const TraceOnExit&) = delete;

private:
    Fn fn_;
};
