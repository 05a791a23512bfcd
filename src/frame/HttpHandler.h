// SPDX-License-Identifier: MIT
// The HTTP handler singleton behind the nine exports.
#pragma once

#include "config/HttpHandlerConfig.h"
#include "frame/ProtocolHandler.h"

class CHttpHandler : public CProtocolHandler {
public:
    CHttpHandler() = default;
    ~CHttpHandler() override = default;

    // Behind QuorCreateCtx: null when the session cannot be opened.
    CHttpSession* CreateSession(const ConnectionInfo* info, SessionOutputCallback output, void* outputContext);

    int32_t ScanData(void* ctx, const uint8_t* data, uint32_t length, int32_t direction) override;
    void FreeContext(void* ctx) override;
    int32_t IsSupport(uint32_t ignored, const uint8_t* data, size_t length) override;
    int32_t LoadConfig() override;

private:
    CHttpHandlerConfig config_;
};

// The one handler of the process.
CHttpHandler& TheHandler();
