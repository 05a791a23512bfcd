// SPDX-License-Identifier: MIT
// Trace back end of the DLL: classic event tracing (a WPP-style provider).
// Under wine these calls are stubs that trace nothing; the module works the
// same either way.
#include <windows.h>

#include <evntrace.h>

#include <cstring>

#include "platform/Platform.h"

namespace platform {
namespace {

static_assert(sizeof(GUID) == sizeof(Guid), "GUID and Guid differ");
static_assert(sizeof(TRACEHANDLE) == sizeof(uint64_t), "TRACEHANDLE is not 64 bits");

// Sequence number, message GUID, time stamp and system information in each message.
constexpr ULONG kMessageFlags =
    TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID | TRACE_MESSAGE_TIMESTAMP | TRACE_MESSAGE_SYSTEMINFO;
static_assert(kMessageFlags == 0x2B);
// EmitTraceMessage has one call for each argument count up to this.
static_assert(kMaxTraceArguments == 8);

// The system keeps pointers to the control GUID and the registration while
// the provider is registered.
GUID g_controlGuid;
TRACE_GUID_REGISTRATION g_registration;
TraceControlFn g_callback = nullptr;

GUID ToGuid(const Guid& guid) {
    GUID result;
    std::memcpy(&result, &guid, sizeof(result));
    return result;
}

ULONG WINAPI ControlCallback(WMIDPREQUESTCODE requestCode, PVOID context, ULONG* bufferSize, PVOID buffer) {
    uint32_t size = bufferSize != nullptr ? *bufferSize : 0;
    const uint32_t status = g_callback != nullptr
                                ? g_callback(static_cast<uint32_t>(requestCode), context, &size, buffer)
                                : static_cast<uint32_t>(ERROR_INVALID_PARAMETER);
    if (bufferSize != nullptr) *bufferSize = size;
    return status;
}

}  // namespace

uint32_t RegisterTraceProvider(TraceControlFn callback, void* context, const Guid* controlGuid,
                               uint64_t* registrationHandle) {
    g_callback = callback;
    g_controlGuid = ToGuid(*controlGuid);
    // One trace GUID registration whose GUID is the control GUID itself; no
    // resource or image names: the formatter has the message definitions.
    g_registration.Guid = &g_controlGuid;
    g_registration.RegHandle = nullptr;
    return RegisterTraceGuidsA(&ControlCallback, context, &g_controlGuid, 1, &g_registration, nullptr, nullptr,
                               reinterpret_cast<PTRACEHANDLE>(registrationHandle));
}

uint32_t UnregisterTraceProvider(uint64_t registrationHandle) { return UnregisterTraceGuids(registrationHandle); }

uint64_t TraceLoggerHandle(void* buffer) { return GetTraceLoggerHandle(buffer); }

uint8_t TraceEnableLevel(uint64_t loggerHandle) { return GetTraceEnableLevel(loggerHandle); }

uint32_t TraceEnableFlags(uint64_t loggerHandle) { return GetTraceEnableFlags(loggerHandle); }

uint32_t EmitTraceMessage(uint64_t loggerHandle, const Guid& messageGuid, uint16_t number,
                          const TypedTraceArgument* arguments, size_t count) {
    const GUID guid = ToGuid(messageGuid);
    const USHORT n = number;
    // (address, size) per argument, then a null address; TraceMessage takes
    // them as C variable arguments, so each count has its own call.
    auto a = [arguments](size_t i) { return const_cast<void*>(arguments[i].value.data); };
    auto s = [arguments](size_t i) { return static_cast<SIZE_T>(arguments[i].value.size); };
    constexpr void* kEnd = nullptr;
    constexpr SIZE_T kEndSize = 0;
    switch (count) {
        case 0:
            return TraceMessage(loggerHandle, kMessageFlags, &guid, n, kEnd, kEndSize);
        case 1:
            return TraceMessage(loggerHandle, kMessageFlags, &guid, n, a(0), s(0), kEnd, kEndSize);
        case 2:
            return TraceMessage(loggerHandle, kMessageFlags, &guid, n, a(0), s(0), a(1), s(1), kEnd, kEndSize);
        case 3:
            return TraceMessage(loggerHandle, kMessageFlags, &guid, n, a(0), s(0), a(1), s(1), a(2), s(2), kEnd,
                                kEndSize);
        case 4:
            return TraceMessage(loggerHandle, kMessageFlags, &guid, n, a(0), s(0), a(1), s(1), a(2), s(2), a(3), s(3),
                                kEnd, kEndSize);
        case 5:
            return TraceMessage(loggerHandle, kMessageFlags, &guid, n, a(0), s(0), a(1), s(1), a(2), s(2), a(3), s(3),
                                a(4), s(4), kEnd, kEndSize);
        case 6:
            return TraceMessage(loggerHandle, kMessageFlags, &guid, n, a(0), s(0), a(1), s(1), a(2), s(2), a(3), s(3),
                                a(4), s(4), a(5), s(5), kEnd, kEndSize);
        case 7:
            return TraceMessage(loggerHandle, kMessageFlags, &guid, n, a(0), s(0), a(1), s(1), a(2), s(2), a(3), s(3),
                                a(4), s(4), a(5), s(5), a(6), s(6), kEnd, kEndSize);
        case 8:
            return TraceMessage(loggerHandle, kMessageFlags, &guid, n, a(0), s(0), a(1), s(1), a(2), s(2), a(3), s(3),
                                a(4), s(4), a(5), s(5), a(6), s(6), a(7), s(7), kEnd, kEndSize);
        default:
            return ERROR_INVALID_PARAMETER;
    }
}

}  // namespace platform
