// SPDX-License-Identifier: MIT
#include "platform/windows/TcpRow.h"

#include "platform/Platform.h"

namespace platform {

MIB_TCPROW MakeTcpDeleteRow(const char* localAddress, uint16_t localPort, const char* remoteAddress,
                            uint16_t remotePort) {
    // State 12 asks the system to delete the connection's entry, which aborts
    // the connection for both ends. A missing text gives INADDR_NONE, and the
    // call fails on it as on any other address that names no connection.
    MIB_TCPROW row{};
    row.dwState = MIB_TCP_STATE_DELETE_TCB;
    row.dwLocalAddr = inet_addr(localAddress != nullptr ? localAddress : "");
    row.dwLocalPort = htons(localPort);
    row.dwRemoteAddr = inet_addr(remoteAddress != nullptr ? remoteAddress : "");
    row.dwRemotePort = htons(remotePort);
    return row;
}

uint32_t ResetTcpConnection(const char* localAddress, uint16_t localPort, const char* remoteAddress,
                            uint16_t remotePort) {
    MIB_TCPROW row = MakeTcpDeleteRow(localAddress, localPort, remoteAddress, remotePort);
    return SetTcpEntry(&row);
}

}  // namespace platform
