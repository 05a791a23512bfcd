#include "session/HttpSession.h"

#include <cstring>
#include <new>

#include "session/HttpScanData.h"
#include "trace/Trace.h"

CHttpSession::CHttpSession(const CHttpHandlerConfig& config)
    : config_(config), earlyResponseBodyScan_(config.partialResponseScan == 1) {}

CHttpSession::~CHttpSession() { Close(); }

bool CHttpSession::Init(const HostStart& host, void* handler, const ConnectionInfo* info, SessionOutputCallback output,
                        void* outputContext) {
    QTRACE(SESSION_INIT_ENTER, TracePtr(this), TracePtr(info));
    hostTable_ = host.table;
    moduleId_ = host.moduleId;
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
        const size_t bytes = info->addressFamily == QUOR_AF_INET ? 4 : info->addressFamily == QUOR_AF_INET6 ? 16 : 0;
        std::memcpy(localAddress_.bytes, info->localAddress, bytes);
        std::memcpy(remoteAddress_.bytes, info->remoteAddress, bytes);
        if (info->localAddressText != nullptr) localAddressText_ = info->localAddressText;
        if (info->remoteAddressText != nullptr) remoteAddressText_ = info->remoteAddressText;
        hostTag1_ = info->hostTag1;
        hostTag2_ = info->hostTag2;
        // auxText is the host's own: never read.
        secure_ = info->secure;
    }
    if (hostContext_ == 0) {
        QTRACE(SESSION_INIT_NO_CONTEXT);
        return false;
    }

    streamProcessor_.SetEvents(this);
    streamProcessor_.SetConfig(&config_);
    streamProcessor_.SetStreamKey(static_cast<int32_t>(localPort_));
    scanData_ = new (std::nothrow) CHttpScanData(hostTable_->AllocMemory, hostTable_->FreeMemory);
    QTRACE_IF(scanData_ == nullptr, SESSION_INIT_NO_SCAN_DATA);
    QTRACE(SESSION_INIT_EXIT, TracePtr(this), TraceU64(hostContext_), TraceU32(localPort_));
    return true;
}

void CHttpSession::Close() {
    if (hostContext_ == 0) return;
    QTRACE(SESSION_CLOSE, TracePtr(this), TraceU64(hostContext_));
    if (hostTable_ != nullptr) {
        const int32_t rc = hostTable_->CloseContext(hostContext_);
        QTRACE_IF(rc != 0, SESSION_CLOSE_FAILED, TraceI32(rc));
        hostContext_ = 0;
    }
    delete scanData_;
    scanData_ = nullptr;
}

ResultCode CHttpSession::ScanData(const uint8_t* data, uint32_t length, int32_t direction) {
    const StreamDirection streamDirection = StreamDirectionOf(direction);
    QTRACE(SESSION_SCAN_DATA_ENTER, TraceU32(length), TraceI32(direction), TraceU32(streamDirection));
    // The host's Scan or output callback calling back in on this session
    // would pull the transaction away under the running call.
    if (scanning_) {
        QTRACE(SESSION_REENTERED, TraceU32(length));
        return QUOR_FAILED;
    }
    if (stopCause_ != CAUSE_NONE) {
        QTRACE(SESSION_STAYS_STOPPED, TraceU32(length), TraceStr(ToString(stopCause_)));
        return QUOR_STOP_INSPECTION;
    }
    callResult_ = QUOR_NO_VERDICT_CALL;
    if (streamProcessor_.LeftHttp()) {
        // A tunnel or another protocol after an upgrade: nothing to inspect.
        QTRACE(SESSION_NOT_HTTP, TraceU32(length));
        StopInspection(streamProcessor_.LeftHttpCause(), streamDirection);
        return callResult_;
    }
    // Inside a tunnel the client's first bytes decide, whole or cut.
    std::string tunnelStart;
    if (streamProcessor_.TunnelPending()) {
        switch (streamProcessor_.EnterTunnel(data, length, streamDirection, &tunnelStart)) {
            case CHttpStreamProcessor::TUNNEL_LEFT:
                StopInspection(streamProcessor_.LeftHttpCause(), streamDirection);
                return callResult_;
            case CHttpStreamProcessor::TUNNEL_UNDECIDED:
                return QUOR_PENDING;
            case CHttpStreamProcessor::TUNNEL_HTTP:
                data = reinterpret_cast<const uint8_t*>(tunnelStart.data());
                length = static_cast<uint32_t>(tunnelStart.size());
                break;
        }
    }
    struct Scanning {
        bool& flag;
        explicit Scanning(bool& f) : flag(f) { flag = true; }
        ~Scanning() { flag = false; }
    } scanning(scanning_);
    const StreamStatus status =
        streamProcessor_.ProcessChunk(data, length, static_cast<int32_t>(localPort_), streamDirection, secure_);
    QTRACE(SESSION_SCAN_DATA_EXIT, TraceU32(status), TraceI32(callResult_));
    return callResult_;
}
