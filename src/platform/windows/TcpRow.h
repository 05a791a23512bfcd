// SPDX-License-Identifier: MIT
// The TCP table row behind ResetTcpConnection, apart so that tests can check it
// where SetTcpEntry does nothing (wine).
#pragma once

// In this order: winsock2.h before windows.h, which otherwise brings in the
// old winsock.h, and both before iphlpapi.h.
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>

#include <cstdint>

namespace platform {

MIB_TCPROW MakeTcpDeleteRow(const char* localAddress, uint16_t localPort, const char* remoteAddress,
                            uint16_t remotePort);

}  // namespace platform
