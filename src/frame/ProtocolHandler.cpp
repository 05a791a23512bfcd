#include "frame/ProtocolHandler.h"

#include "platform/Platform.h"

int32_t CProtocolHandler::Init(const HostCallbackTable* table, const ModuleRegistration* registration) {
    hostTable_ = table;
    moduleId_ = registration != nullptr ? registration->moduleId : 0;
    lock_.Lock();
    const int32_t rc = LoadConfig();
    lock_.Unlock();
    if (rc != 0 && hostTable_ != nullptr && hostTable_->NotifyError != nullptr) hostTable_->NotifyError(moduleId_, rc);
    return rc;
}

int32_t CProtocolHandler::Exit() {
    sessions_.WaitForAllSessions();
    platform::SleepMilliseconds(kExitGraceMilliseconds);
    lock_.Lock();
    const int32_t rc = UnloadConfig();
    lock_.Unlock();
    if (rc != 0 && hostTable_ != nullptr && hostTable_->NotifyError != nullptr) hostTable_->NotifyError(moduleId_, rc);
    return rc;
}

int32_t CProtocolHandler::Main(void*, void*, void*, void*) { return 0; }
int32_t CProtocolHandler::MainEx(void*, void*, void*) { return 0; }
int32_t CProtocolHandler::DisconnectAllSessions() { return 0; }
CHttpSession* CProtocolHandler::CreateCtx(const ConnectionInfo*, SessionOutputCallback, void*) { return nullptr; }
int32_t CProtocolHandler::ScanData(void*, const uint8_t*, uint32_t, int32_t) { return 0; }
void CProtocolHandler::FreeContext(void*) {}
int32_t CProtocolHandler::IsSupport(uint32_t, const uint8_t*, size_t) { return QUOR_NOT_HTTP; }
int32_t CProtocolHandler::LoadConfig() { return 0; }
int32_t CProtocolHandler::ReloadConfig() { return 0; }
int32_t CProtocolHandler::UnloadConfig() { return 0; }
