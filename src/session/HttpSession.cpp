#include "session/HttpSession.h"

#include <cstring>
#include <new>

#include "frame/HttpHandler.h"
#include "session/HttpScanData.h"

CHttpSession::CHttpSession(const CHttpHandlerConfig& config)
    : config_(config), earlyResponseBodyScan_(config.partialResponseScan == 1) {}

CHttpSession::~CHttpSession() { Close(); }

bool CHttpSession::Init(CHttpHandler* handler, const ConnectionInfo* info, SessionOutputCallback output,
                        void* outputContext) {
    hostTable_ = handler->HostTable();
    moduleId_ = handler->ModuleId();
    handler_ = handler;
    outputCallback_ = output;
    outputContext_ = outputContext;

    hostContext_ = hostTable_->OpenContext(moduleId_, handler, info);

    if (info != nullptr) {
        hostValue1_ = info->hostValue1;
        hostValue2_ = info->hostValue2;
        localPort_ = info->localPort;
        remotePort_ = info->remotePort;
        localAddress_.family = info->addressFamily;
        remoteAddress_.family = info->addressFamily;
        const size_t bytes = info->addressFamily == QUOR_AF_INET    ? 4
                             : info->addressFamily == QUOR_AF_INET6 ? 16
                                                                    : 0;
        std::memcpy(localAddress_.bytes, info->localAddress, bytes);
        std::memcpy(remoteAddress_.bytes, info->remoteAddress, bytes);
        if (info->localAddressText != nullptr) localAddressText_ = info->localAddressText;
        if (info->remoteAddressText != nullptr) remoteAddressText_ = info->remoteAddressText;
        hostTag1_ = info->hostTag1;
        hostTag2_ = info->hostTag2;
        secure_ = info->secure;
    }
    if (hostContext_ == 0) return false;

    streamProcessor_.Bind(this);
    streamProcessor_.SetStreamKey(static_cast<int32_t>(localPort_));
    scanData_ = new (std::nothrow) CHttpScanData(hostTable_->AllocMemory, hostTable_->FreeMemory);
    scanDataBase_ = scanData_;
    return true;
}

void CHttpSession::Close() {
    if (hostContext_ == 0) return;
    if (hostTable_ != nullptr) {
        hostTable_->CloseContext(hostContext_);
        hostContext_ = 0;
    }
    delete scanData_;
    scanData_ = nullptr;
    scanDataBase_ = nullptr;
}

int32_t CHttpSession::ScanData(const uint8_t* data, uint32_t length, int32_t direction) {
    int32_t result = QUOR_NO_VERDICT_CALL;
    const uint32_t streamDirection = direction == 1 ? 0 : 1;
    streamProcessor_.ProcessChunk(data, length, static_cast<int32_t>(localPort_), streamDirection, secure_, &result);
    return result;
}
