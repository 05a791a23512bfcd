#include "frame/HttpHandler.h"

#include <cstring>
#include <new>

#include "config/ProtocolDetection.h"
#include "session/HttpSession.h"

namespace {

CHttpHandler g_handler;

}  // namespace

CHttpHandler& TheHandler() { return g_handler; }

int32_t CHttpHandler::LoadConfig() {
    if (hostTable_ == nullptr || hostTable_->GetConfig == nullptr) return QUOR_CONFIG_FAILED;
    alignas(8) unsigned char block[QUOR_CONFIG_BLOCK_SIZE];
    std::memset(block, 0, sizeof(block));
    uint64_t size = sizeof(block);
    if (hostTable_->GetConfig(moduleId_, 0, block, &size) != 0) return QUOR_CONFIG_FAILED;
    config_.ParseConfigBlock(block);
    return 0;
}

int32_t CHttpHandler::ReloadConfig() { return LoadConfig(); }

int32_t CHttpHandler::IsSupport(uint32_t, const uint8_t* data, size_t length) { return DetectHttp(data, length); }

CHttpSession* CHttpHandler::CreateSession(const ConnectionInfo* info, SessionOutputCallback output,
                                          void* outputContext) {
    // Calls before QuorInit stored the host table are refused.
    if (hostTable_ == nullptr) return nullptr;
    auto* session = new (std::nothrow) CHttpSession(config_);
    if (session == nullptr) return nullptr;
    bool ready = false;
    try {
        ready = session->Init(this, info, output, outputContext);
        if (ready) sessions_.AddSession(session);
    } catch (...) {
        // Registration is the last step, so an unregistered session is
        // simply closed and freed.
        ready = false;
    }
    if (!ready) {
        delete session;
        return nullptr;
    }
    return session;
}

int32_t CHttpHandler::ScanData(void* ctx, const uint8_t* data, uint32_t length, int32_t direction) {
    if (ctx == nullptr) return QUOR_NULL_CONTEXT;
    return static_cast<CHttpSession*>(ctx)->ScanData(data, length, direction);
}

void CHttpHandler::FreeContext(void* ctx) {
    auto* session = static_cast<CHttpSession*>(ctx);
    sessions_.RemoveSession(session);
    delete session;
}
