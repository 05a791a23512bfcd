// SPDX-License-Identifier: MIT
#include "frame/ProtocolHandler.h"

#include "frame/LyssSingleLock.h"
#include "platform/Platform.h"
#include "trace/Trace.h"

namespace {

// The slots the module calls; NotifyError is used only where it exists.
bool HasEverySlotCalled(const HostCallbackTable* table) {
    // The null test comes first, so a null table is refused without reading its slots.
    return table != nullptr && table->GetConfig != nullptr && table->AllocMemory != nullptr &&
           table->FreeMemory != nullptr && table->OpenContext != nullptr && table->CloseContext != nullptr &&
           table->Scan != nullptr;
}

}  // namespace

int32_t CProtocolHandler::Init(const HostCallbackTable* table, const ModuleRegistration* registration) {
    const uint32_t moduleId = registration != nullptr ? registration->moduleId : 0;
    QTRACE(BASE_INIT_ENTER, TraceU32(moduleId), TraceStr(registration != nullptr ? registration->moduleName : nullptr));
    // An empty slot would be called inside a connection, much later; the
    // table in use, and the sessions made with it, stay as they are.
    if (!HasEverySlotCalled(table)) {
        QTRACE(BASE_INIT_TABLE_REFUSED, TracePtr(table));
        if (table != nullptr && table->NotifyError != nullptr) table->NotifyError(moduleId, QUOR_CONFIG_FAILED);
        return QUOR_CONFIG_FAILED;
    }
    hostTable_ = table;
    moduleId_ = moduleId;
    const int32_t rc = RunLocked(&CProtocolHandler::LoadConfig);
    QTRACE_IF(rc != 0, BASE_INIT_CONFIG_FAILED, TraceI32(rc));
    NotifyIfFailed(rc);
    QTRACE(BASE_INIT_EXIT, TraceI32(rc));
    return rc;
}

int32_t CProtocolHandler::Exit() {
    QTRACE(BASE_EXIT_ENTER);
    sessions_.WaitForAllSessions();
    platform::SleepMilliseconds(kExitGraceMilliseconds);
    const int32_t rc = RunLocked(&CProtocolHandler::UnloadConfig);
    QTRACE_IF(rc != 0, BASE_EXIT_UNLOAD_FAILED, TraceI32(rc));
    NotifyIfFailed(rc);
    QTRACE(BASE_EXIT_EXIT, TraceI32(rc));
    return rc;
}

// The defaults trace their slot number.
int32_t CProtocolHandler::Main(void*, void*, void*, void*) {
    QTRACE(BASE_DEFAULT_OPERATION, TraceU32(3));
    return 0;
}
int32_t CProtocolHandler::MainEx(void*, void*, void*) {
    QTRACE(BASE_DEFAULT_OPERATION, TraceU32(4));
    return 0;
}
int32_t CProtocolHandler::DisconnectAllSessions() {
    QTRACE(BASE_DEFAULT_OPERATION, TraceU32(5));
    return 0;
}
// QuorCreateCtx calls CHttpHandler::CreateSession directly and does not pass through this slot.
CHttpSession* CProtocolHandler::CreateCtx(const ConnectionInfo*, SessionOutputCallback, void*) {
    QTRACE(BASE_DEFAULT_OPERATION, TraceU32(6));
    return nullptr;
}
int32_t CProtocolHandler::ScanData(void*, const uint8_t*, uint32_t, int32_t) {
    QTRACE(BASE_DEFAULT_OPERATION, TraceU32(7));
    return 0;
}
void CProtocolHandler::FreeContext(void*) { QTRACE(BASE_DEFAULT_OPERATION, TraceU32(8)); }
int32_t CProtocolHandler::IsSupport(uint32_t, const uint8_t*, size_t) {
    QTRACE(BASE_DEFAULT_OPERATION, TraceU32(9));
    // Not 0 like the other defaults, since 0 would claim the stream as HTTP.
    return QUOR_NOT_HTTP;
}
int32_t CProtocolHandler::LoadConfig() {
    QTRACE(BASE_DEFAULT_OPERATION, TraceU32(10));
    return 0;
}
int32_t CProtocolHandler::ReloadConfig() {
    QTRACE(BASE_DEFAULT_OPERATION, TraceU32(11));
    return 0;
}
// CHttpHandler does not override this, so its Exit gets 0 here and config_ keeps the values last
// parsed.
int32_t CProtocolHandler::UnloadConfig() {
    QTRACE(BASE_DEFAULT_OPERATION, TraceU32(12));
    return 0;
}

int32_t CProtocolHandler::RunLocked(int32_t (CProtocolHandler::*slot)()) {
    LyssSingleLock guard(&lock_);
    return (this->*slot)();
}

void CProtocolHandler::NotifyIfFailed(int32_t rc) const {
    if (rc != 0 && hostTable_ != nullptr && hostTable_->NotifyError != nullptr) hostTable_->NotifyError(moduleId_, rc);
}
