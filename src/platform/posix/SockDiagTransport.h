// SPDX-License-Identifier: MIT
// The netlink socket that ResetTcpConnection talks to the kernel's
// socket-diagnostics interface through, apart so that tests can stand in for
// the kernel and give the answers a real one gives only in rare races or
// without privileges. Resets use the kernel's socket unless a test sets another.
#pragma once

#include <cstddef>

namespace platform {

class SockDiagTransport {
public:
    virtual ~SockDiagTransport() = default;

    // One reset opens the transport once, makes its exchanges and closes it
    // again, unless Open failed. Each call answers 0 or the errno of the failure.
    virtual int Open() = 0;
    virtual void Close() = 0;
    // One netlink request to the kernel.
    virtual int Send(const void* request, size_t length) = 0;
    // One datagram from the kernel into buffer; its length in *received.
    virtual int Receive(void* buffer, size_t size, size_t* received) = 0;
};

// Later resets use transport, or the kernel's socket again when it is null.
// For tests: not to be called while a reset may run.
void SetSockDiagTransport(SockDiagTransport* transport);

}  // namespace platform
