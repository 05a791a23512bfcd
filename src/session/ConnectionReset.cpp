#include "platform/Platform.h"
#include "session/HttpSession.h"

uint32_t CHttpSession::ResetConnection() const {
    return platform::ResetTcpConnection(localAddressText_.c_str(), static_cast<uint16_t>(localPort_),
                                        remoteAddressText_.c_str(), static_cast<uint16_t>(remotePort_));
}
