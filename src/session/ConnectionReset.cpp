#include "platform/Platform.h"
#include "session/HttpSession.h"
#include "trace/Trace.h"

uint32_t CHttpSession::ResetConnection() const {
    const uint32_t status =
        platform::ResetTcpConnection(localAddressText_.c_str(), static_cast<uint16_t>(localPort_),
                                     remoteAddressText_.c_str(), static_cast<uint16_t>(remotePort_));
    QTRACE(SESSION_RESET, TraceU32(localPort_), TraceU32(remotePort_), TraceU32(status));
    QTRACE_IF(status != 0, SESSION_RESET_FAILED, TraceU32(status));
    return status;
}
