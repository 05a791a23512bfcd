// SPDX-License-Identifier: MIT
// The nine exports; each forwards to the handler singleton.
#include <quorhttp/quorhttp.h>

#include "frame/ExportGuard.h"
#include "frame/HttpHandler.h"

extern "C" {

// An exception during start is reported like a failed configuration.
QUOR_API int32_t QuorInit(const HostCallbackTable* table, const ModuleRegistration* registration) {
    return Guarded<int32_t>(QUOR_CONFIG_FAILED, [&] { return TheHandler().Init(table, registration); });
}

// Returns only after the registry of sessions is empty, so the host must free its contexts for
// this call to end.
QUOR_API int32_t QuorExit(void) {
    return Guarded<int32_t>(QUOR_OK, [] { return TheHandler().Exit(); });
}

QUOR_API int32_t QuorMain(void* a, void* b, void* c, void* d) {
    return Guarded<int32_t>(QUOR_OK, [&] { return TheHandler().Main(a, b, c, d); });
}

QUOR_API int32_t QuorMainEx(void* a, void* b, void* c) {
    return Guarded<int32_t>(QUOR_OK, [&] { return TheHandler().MainEx(a, b, c); });
}

// CHttpHandler keeps the base default here, which traces and returns 0; live sessions stay
// registered.
QUOR_API int32_t QuorDisconnectAllSessions(void) {
    return Guarded<int32_t>(QUOR_OK, [] { return TheHandler().DisconnectAllSessions(); });
}

// The context is the CHttpSession pointer itself, which ScanData and FreeContext cast back from
// void*.
QUOR_API void* QuorCreateCtx(const ConnectionInfo* info, SessionOutputCallback output, void* outputContext) {
    return Guarded<void*>(nullptr, [&]() -> void* { return TheHandler().CreateSession(info, output, outputContext); });
}

// A length of 0x100000005 is scanned as 5 bytes.
QUOR_API int32_t QuorScanData(void* ctx, const uint8_t* data, size_t length, int32_t direction) {
    // Only the low 32 bits of the length count.
    return Guarded<int32_t>(QUOR_FAILED,
                            [&] { return TheHandler().ScanData(ctx, data, static_cast<uint32_t>(length), direction); });
}

// Guarded needs a result type, so the body returns a 0 that is dropped.
QUOR_API void QuorFreeContext(void* ctx) {
    Guarded<int>(0, [&] {
        TheHandler().FreeContext(ctx);
        return 0;
    });
}

// Neither of the first two arguments affects the answer, and no host table is needed, so this
// works before QuorInit.
QUOR_API int32_t QuorIsSupport(uint32_t ignored, uintptr_t, const uint8_t* data, size_t length) {
    return Guarded<int32_t>(QUOR_NOT_HTTP, [&] { return TheHandler().IsSupport(ignored, data, length); });
}

}  // extern "C"
