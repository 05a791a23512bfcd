// SPDX-License-Identifier: MIT
// The module's whole view of the operating system. Only src/platform/windows
// and src/platform/posix implement it; no other file includes a system header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Storage for one recursive lock (a critical section on Windows, a recursive
// mutex elsewhere), held by value in the lock classes.
struct alignas(16) LockStorage {
    unsigned char bytes[64];
};

// Times a thread finding the lock taken tries again before it sleeps: the
// module's locks guard a few pointer moves, which end sooner than a sleep
// and a wake-up would.
constexpr uint32_t kLockSpinCount = 1000;

void InitializeLock(LockStorage* lock);
void DeleteLock(LockStorage* lock);
void EnterLock(LockStorage* lock);
void LeaveLock(LockStorage* lock);

void SleepMilliseconds(uint32_t milliseconds);

// Current system time in 100-nanosecond units since 1601-01-01 UTC.
uint64_t SystemTimeAsFileTime();

// Aborts the IPv4 TCP connection with this 4-tuple (addresses as dotted
// decimal text, ports in host byte order). 0 on success, else the system's
// error code.
uint32_t ResetTcpConnection(const char* localAddress, uint16_t localPort, const char* remoteAddress,
                            uint16_t remotePort);

// Trace back end. A message is (message GUID, number, typed arguments); the
// front end in src/frame decides whether a point fires.
struct Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

struct TraceArgument {
    const void* data;
    size_t size;
};

// What an argument holds. The Windows wire carries only (address, size)
// pairs; back ends that keep typed arguments use the kind.
enum TraceArgumentKind : uint32_t {
    TRACE_ARG_UINT32 = 1,   // 4 bytes
    TRACE_ARG_UINT64 = 2,   // 8 bytes: a 64-bit integer, size or pointer
    TRACE_ARG_STRING = 3,   // bytes followed by their NUL, which size counts
    TRACE_ARG_WSTRING = 4,  // UTF-16 units followed by their terminator, which size counts
};

struct TypedTraceArgument {
    TraceArgumentKind kind;
    TraceArgument value;
};

// Most arguments one message carries.
constexpr size_t kMaxTraceArguments = 8;

// The provider's control callback: (request code, context, in/out buffer
// size, buffer) -> status; the system calls it when a controller enables (4)
// or disables (5) the provider.
using TraceControlFn = uint32_t (*)(uint32_t requestCode, void* context, uint32_t* bufferSize, void* buffer);

// Registers the provider under its control GUID, with the callback and its
// context; stores the registration handle. The status is informational: a
// provider whose registration failed is simply never enabled.
uint32_t RegisterTraceProvider(TraceControlFn callback, void* context, const Guid* controlGuid,
                               uint64_t* registrationHandle);
uint32_t UnregisterTraceProvider(uint64_t registrationHandle);
// The enabling controller's settings, read inside the control callback.
uint64_t TraceLoggerHandle(void* buffer);
uint8_t TraceEnableLevel(uint64_t loggerHandle);
uint32_t TraceEnableFlags(uint64_t loggerHandle);
// Sends one message to the controller behind loggerHandle.
uint32_t EmitTraceMessage(uint64_t loggerHandle, const Guid& messageGuid, uint16_t number,
                          const TypedTraceArgument* arguments, size_t count);

// ---- Linux trace controller (POSIX build only) ----------------------------
// Receives every message of an enabled provider. Runs on the tracing thread,
// possibly several at once; must not throw.
using TraceSink = void (*)(void* sinkContext, const Guid* messageGuid, uint16_t number,
                           const TypedTraceArgument* arguments, size_t count);

// One controller setting. On POSIX the buffer of an enable request points to
// one and the logger handle is its address; settings are never changed or
// freed once made, so that a racing trace point never reads a torn one.
struct LinuxTraceSession {
    uint8_t level;
    uint32_t flags;
    TraceSink sink;
    void* sinkContext;
};

}  // namespace platform

// The shared object's one export beyond the nine host entry points, for
// development on Linux: enables the provider with level and flags, every
// message going to sink; level 0 or a null sink disables it. A setting made
// before the library registers its provider applies at registration, as a
// running trace session does on Windows. 0 (or the provider's answer), 87
// for a level above 255, 8 when a process has made too many distinct settings.
// The public header declares it for hosts, with its own types of these
// layouts; the module and its tests see this declaration instead.
#if defined(QUORHTTP_BUILDING)
extern "C" int32_t QuorLinuxTraceControl(uint32_t level, uint32_t flags, platform::TraceSink sink, void* sinkContext);
#endif
