// SPDX-License-Identifier: MIT
#include "frame/HttpHandler.h"

#include <cstring>
#include <new>

#include "message/KeywordMatcher.h"
#include "message/ProtocolDetection.h"
#include "session/HttpSession.h"
#include "trace/Trace.h"

namespace {

CHttpHandler g_handler;

}  // namespace

CHttpHandler& TheHandler() { return g_handler; }

int32_t CHttpHandler::LoadConfig() {
    QTRACE(HANDLER_LOAD_CONFIG_ENTER, TraceU32(moduleId_));
    if (hostTable_ == nullptr || hostTable_->GetConfig == nullptr) {
        QTRACE(HANDLER_LOAD_CONFIG_NO_HOST);
        return QUOR_CONFIG_FAILED;
    }
    alignas(8) unsigned char block[QUOR_CONFIG_BLOCK_SIZE];
    std::memset(block, 0, sizeof(block));
    uint64_t size = sizeof(block);
    if (const int32_t rc = hostTable_->GetConfig(moduleId_, 0, block, &size); rc != 0) {
        QTRACE(HANDLER_GET_CONFIG_FAILED, TraceI32(rc));
        return QUOR_CONFIG_FAILED;
    }
    config_.ParseConfigBlock(block);
    // The keyword tables are built now rather than inside the first
    // connection's first chunk; without memory they are built on first use.
    try {
        GetHeaderKeywordMatcher();
        GetDetectionMatcher();
    } catch (const std::bad_alloc&) {
    }
    QTRACE(HANDLER_LOAD_CONFIG_EXIT);
    return 0;
}

int32_t CHttpHandler::IsSupport(uint32_t, const uint8_t* data, size_t length) {
    const int32_t result = DetectHttp(data, length);
    QTRACE(HANDLER_IS_SUPPORT, TraceU64(length), TraceI32(result));
    return result;
}

CHttpSession* CHttpHandler::CreateSession(const ConnectionInfo* info, SessionOutputCallback output,
                                          void* outputContext) {
    QTRACE(HANDLER_CREATE_SESSION_ENTER, TracePtr(info), TracePtr(outputContext));
    // Calls before QuorInit stored the host table are refused.
    if (hostTable_ == nullptr) {
        QTRACE(HANDLER_CREATE_SESSION_NOT_STARTED);
        return nullptr;
    }
    auto* session = new (std::nothrow) CHttpSession(config_);
    if (session == nullptr) {
        QTRACE(HANDLER_CREATE_SESSION_NO_MEMORY);
        return nullptr;
    }
    bool ready = false;
    try {
        ready = session->Init(HostStart{HostTable(), ModuleId()}, this, info, output, outputContext);
        if (ready) sessions_.AddSession(session);
    } catch (...) {
        // Registration is the last step, so an unregistered session is
        // simply closed and freed.
        QTRACE(HANDLER_CREATE_SESSION_EXCEPTION, TracePtr(session));
        ready = false;
    }
    if (!ready) {
        QTRACE(HANDLER_CREATE_SESSION_OPEN_FAILED, TracePtr(session));
        delete session;
        return nullptr;
    }
    QTRACE(HANDLER_CREATE_SESSION_EXIT, TracePtr(session));
    return session;
}

int32_t CHttpHandler::ScanData(void* ctx, const uint8_t* data, uint32_t length, int32_t direction) {
    QTRACE(HANDLER_SCAN_DATA_ENTER, TracePtr(ctx), TraceU32(length), TraceI32(direction));
    if (ctx == nullptr) {
        QTRACE(HANDLER_SCAN_DATA_NULL_CONTEXT);
        return QUOR_NULL_CONTEXT;
    }
    auto* session = static_cast<CHttpSession*>(ctx);
    // A context the host freed from inside this call goes now, also when a
    // callback of the host threw; not from a nested call the session
    // refused, while the outer one still runs on it.
    struct FreeAfterCall {
        CHttpSession* session;
        ~FreeAfterCall() {
            if (session->FreeRequested() && !session->Busy()) delete session;
        }
    } freeAfter{session};
    const int32_t result = session->ScanData(data, length, direction);
    QTRACE(HANDLER_SCAN_DATA_EXIT, TracePtr(ctx), TraceI32(result));
    return result;
}

void CHttpHandler::FreeContext(void* ctx) {
    QTRACE(HANDLER_FREE_CONTEXT, TracePtr(ctx));
    auto* session = static_cast<CHttpSession*>(ctx);
    // Only what the registry held is a live session: a context freed twice,
    // or something that never was one, is left alone.
    if (!sessions_.RemoveSession(session)) {
        QTRACE(HANDLER_FREE_UNKNOWN_CONTEXT, TracePtr(ctx));
        return;
    }
    // Freed from inside the host's own callback: the running call still
    // stands on the session.
    if (session->Busy()) {
        QTRACE(HANDLER_FREE_CONTEXT_DEFERRED, TracePtr(ctx));
        session->FreeWhenIdle();
        return;
    }
    delete session;
}
