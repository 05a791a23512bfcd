// SPDX-License-Identifier: MIT
#include "session/ConnectionFacts.h"

#include <cstring>

#include "platform/Platform.h"
#include "trace/Trace.h"

namespace {

// Offset of the flag byte in the host's output context that marks HTTPS.
constexpr size_t kOutputContextSecureByte = 12;

}  // namespace

void ConnectionFacts::Take(const ConnectionInfo* info) {
    if (info == nullptr) return;
    hostValue1_ = info->hostValue1;
    hostValue2_ = info->hostValue2;
    localPort_ = info->localPort;
    remotePort_ = info->remotePort;
    localAddress_.family = info->addressFamily;
    remoteAddress_.family = info->addressFamily;
    const size_t bytes = info->addressFamily == QUOR_AF_INET ? 4 : info->addressFamily == QUOR_AF_INET6 ? 16 : 0;
    std::memcpy(localAddress_.bytes, info->localAddress, bytes);
    std::memcpy(remoteAddress_.bytes, info->remoteAddress, bytes);
    if (info->localAddressText != nullptr) localAddressText_ = info->localAddressText;
    if (info->remoteAddressText != nullptr) remoteAddressText_ = info->remoteAddressText;
    hostTag1_ = info->hostTag1;
    hostTag2_ = info->hostTag2;
    secure_ = info->secure;
}

void ConnectionFacts::Fill(ScanRecord& record, const void* outputContext) const {
    record.localAddress = localAddress_;
    record.remoteAddress = remoteAddress_;
    record.localPort = static_cast<uint16_t>(localPort_);
    record.remotePort = static_cast<uint16_t>(remotePort_);
    record.secure = secure_;
    if (secure_ == 1 && outputContext != nullptr &&
        static_cast<const unsigned char*>(outputContext)[kOutputContextSecureByte] != 0) {
        record.flags |= SCAN_FLAG_SECURE_MARKED;
    }
    record.hostValue1 = hostValue1_;
    record.hostValue2 = hostValue2_;
    record.hostTag1 = static_cast<uint32_t>(hostTag1_);
    record.hostTag2 = hostTag2_;
}

uint32_t ConnectionFacts::ResetConnection() const {
    const uint32_t status =
        platform::ResetTcpConnection(localAddressText_.c_str(), static_cast<uint16_t>(localPort_),
                                     remoteAddressText_.c_str(), static_cast<uint16_t>(remotePort_));
    QTRACE(SESSION_RESET, TraceU32(localPort_), TraceU32(remotePort_), TraceU32(status));
    QTRACE_IF(status != 0, SESSION_RESET_FAILED, TraceU32(status));
    return status;
}
