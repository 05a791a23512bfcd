// SPDX-License-Identifier: MIT
// The module's handler: what the host gave at start, the session registry and
// the handler lock. The thirteen virtual slots are the operations behind the
// exports; CHttpHandler overrides the HTTP-specific ones.
#pragma once

#include <quorhttp/quorhttp.h>

#include <cstddef>
#include <cstdint>

#include "frame/NyCriticalSection.h"
#include "frame/SessionManager.h"

class CHttpSession;

class CProtocolHandler {
public:
    // Extra wait after the last session is gone, before unloading.
    static constexpr uint32_t kExitGraceMilliseconds = 100;

    CProtocolHandler() = default;
    virtual ~CProtocolHandler() = default;
    CProtocolHandler(const CProtocolHandler&) = delete;
    CProtocolHandler& operator=(const CProtocolHandler&) = delete;

    virtual int32_t Init(const HostCallbackTable* table, const ModuleRegistration* registration);
    virtual int32_t Exit();
    virtual int32_t Main(void* a, void* b, void* c, void* d);
    virtual int32_t MainEx(void* a, void* b, void* c);
    virtual int32_t DisconnectAllSessions();
    virtual CHttpSession* CreateCtx(const ConnectionInfo* info, SessionOutputCallback output, void* outputContext);
    virtual int32_t ScanData(void* ctx, const uint8_t* data, uint32_t length, int32_t direction);
    virtual void FreeContext(void* ctx);
    virtual int32_t IsSupport(uint32_t ignored, const uint8_t* data, size_t length);
    virtual int32_t LoadConfig();
    virtual int32_t ReloadConfig();
    virtual int32_t UnloadConfig();

    const HostCallbackTable* HostTable() const { return hostTable_; }
    uint32_t ModuleId() const { return moduleId_; }
    CSessionManager& Sessions() { return sessions_; }

protected:
    // A configuration slot under the handler lock.
    int32_t RunLocked(int32_t (CProtocolHandler::*slot)());
    // A failed start or stop is told to the host.
    void NotifyIfFailed(int32_t rc) const;

    CSessionManager sessions_;
    CNyCriticalSection lock_;
    uint32_t moduleId_ = 0;
    const HostCallbackTable* hostTable_ = nullptr;
};
