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

}  // namespace platform
