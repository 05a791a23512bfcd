// SPDX-License-Identifier: MIT
#include "trace/Trace.h"

// Connects the program's trace points to the platform's trace provider. RegisterTracing registers
// the control record, after which TraceControlCallback turns a controller's enable or disable
// request into a stored handle, level and flags. UpdateGate folds the level, the flags and the
// registered flag into the single word g_traceGate, and EmitTrace hands a message to the current
// back end with the stored handle. Constant initialization makes the globals ready before any
// dynamic initializer runs.
constinit TraceControl g_traceControl{};
constinit std::atomic<bool> g_traceRegistered{false};
constinit std::atomic<uint32_t> g_traceGate{0};

namespace {

constexpr TraceBackEnd kPlatformBackEnd{&platform::TraceLoggerHandle, &platform::TraceEnableLevel,
                                        &platform::TraceEnableFlags, &platform::EmitTraceMessage};

constinit std::atomic<const TraceBackEnd*> g_backEnd{&kPlatformBackEnd};

// The logger handle is released after everything it stands for was made, so
// that a trace point that acquires it may use it (on Linux it is an address).
// Open while the provider is registered and a controller asks for anything.
void UpdateGate() {
    const bool open = g_traceRegistered.load(std::memory_order_relaxed) &&
                      std::atomic_ref<uint8_t>(g_traceControl.level).load(std::memory_order_relaxed) != 0 &&
                      std::atomic_ref<uint32_t>(g_traceControl.enableFlags).load(std::memory_order_relaxed) != 0;
    // Relaxed order is enough, as the gate carries no data: EmitTrace gets its ordering from the
    // acquire load of the handle.
    g_traceGate.store(open ? 1 : 0, std::memory_order_relaxed);
}

void StoreSettings(TraceControl* control, uint64_t loggerHandle, uint8_t level, uint32_t flags) {
    std::atomic_ref<uint64_t>(control->loggerHandle).store(loggerHandle, std::memory_order_release);
    std::atomic_ref<uint8_t>(control->level).store(level, std::memory_order_relaxed);
    std::atomic_ref<uint32_t>(control->enableFlags).store(flags, std::memory_order_relaxed);
    // Only the global record drives the gate; another record's settings leave it alone.
    if (control == &g_traceControl) UpdateGate();
}

}  // namespace

const TraceBackEnd* SetTraceBackEnd(const TraceBackEnd* backEnd) {
    // The previous back end is returned so that a caller can put it back. Only the pointer is
    // kept, so the object must outlive its use.
    return g_backEnd.exchange(backEnd != nullptr ? backEnd : &kPlatformBackEnd, std::memory_order_acq_rel);
}

uint32_t RegisterTracing() noexcept {
    TraceControl& control = g_traceControl;
    control.next = nullptr;
    StoreSettings(&control, 0, 0, 0);
    control.flagsLength = 1;
    control.options = 0;
    // Set before the provider is registered, so that an enable request arriving during
    // registration can already open the gate.
    g_traceRegistered.store(true, std::memory_order_relaxed);
    UpdateGate();
    uint32_t status = 0;
    for (TraceControl* record = &control; record != nullptr; record = record->next) {
        record->controlGuid = &kTraceControlGuid;
        status = platform::RegisterTraceProvider(&TraceControlCallback, record, record->controlGuid,
                                                 &record->registrationHandle);
    }
    return status;
}

void UnregisterTracing() noexcept {
    if (!g_traceRegistered.load(std::memory_order_relaxed)) return;
    for (TraceControl* record = &g_traceControl; record != nullptr; record = record->next) {
        if (record->registrationHandle == 0) continue;
        platform::UnregisterTraceProvider(record->registrationHandle);
        record->registrationHandle = 0;
    }
    // The stored level and flags stay as they were; clearing this flag is what closes the gate.
    g_traceRegistered.store(false, std::memory_order_relaxed);
    UpdateGate();
}

uint32_t TraceControlCallback(uint32_t requestCode, void* context, uint32_t* bufferSize, void* buffer) noexcept {
    if (bufferSize != nullptr) *bufferSize = 0;
    auto* control = static_cast<TraceControl*>(context);
    if (control == nullptr) return TRACE_INVALID_PARAMETER;
    uint64_t loggerHandle = 0;
    uint8_t level = 0;
    uint32_t flags = 0;
    switch (requestCode) {
        case TRACE_REQUEST_ENABLE: {
            const TraceBackEnd& backEnd = *g_backEnd.load(std::memory_order_acquire);
            loggerHandle = backEnd.loggerHandle(buffer);
            level = backEnd.enableLevel(loggerHandle);
            flags = backEnd.enableFlags(loggerHandle);
            break;
        }
        // Handle, level and flags stay zero, so the store below closes the gate.
        case TRACE_REQUEST_DISABLE:
            break;
        default:
            // An unknown request leaves the stored settings untouched.
            return TRACE_INVALID_PARAMETER;
    }
    StoreSettings(control, loggerHandle, level, flags);
    // Traced after the store, because EmitTrace reads the handle from g_traceControl.
    QTRACE_IF(requestCode == TRACE_REQUEST_ENABLE, ENTRY_TRACE_ENABLED, TraceU32(level), TraceU32(flags));
    return 0;
}

[[gnu::cold]] void EmitTrace(const platform::Guid& messageGuid, uint16_t number,
                             const platform::TypedTraceArgument* arguments, size_t count) noexcept {
    const uint64_t loggerHandle =
        std::atomic_ref<uint64_t>(g_traceControl.loggerHandle).load(std::memory_order_acquire);
    g_backEnd.load(std::memory_order_acquire)->emit(loggerHandle, messageGuid, number, arguments, count);
}
