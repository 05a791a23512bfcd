/* SPDX-License-Identifier: MIT */
/* A host's use of the public header, in the oldest dialects it promises: C89
 * and C++98 (no line comments, declarations first, no designated
 * initialisers). CheckHeader.cmake compiles it as C and as C++ in every
 * standard; a dialect the header does not suit fails with a warning. */
#include <quorhttp/quorhttp.h>

#include <string.h>

static int32_t Scan(uint64_t context, ScanRequest* request) {
    ScanRecord* record = request->record;
    const ScanItem* item;
    (void)context;
    for (item = record->itemList; item != NULL; item = item->next) {
        if (item->kind == SCAN_ITEM_BODY && item->storage == SCAN_STORAGE_MEMORY && item->length > 0) {
            record->flags |= SCAN_FLAG_WANT_DIGEST;
        }
    }
    return record->scanPoint == SCAN_REQUEST_HEAD ? VERDICT_PASS : VERDICT_BLOCK;
}

static int32_t Output(void* outputContext, uint32_t direction, const uint8_t* data, uint32_t length, uint32_t more,
                      uint32_t kind) {
    (void)outputContext;
    (void)data;
    return direction == QUOR_DIRECTION_RESPONSE && kind == QUOR_OUTPUT_MESSAGE && length > 0 && more == 0 ? 0 : 1;
}

#if !defined(_WIN32)
static void Sink(void* sinkContext, const QuorTraceGuid* messageGuid, uint16_t number,
                 const QuorTraceArgument* arguments, size_t count) {
    (void)sinkContext;
    (void)messageGuid;
    (void)number;
    (void)arguments;
    (void)count;
}
#endif

/* Every export through its pointer type, as a host that loads the library
 * does; nothing is called. */
int quor_uses_header(void);
int quor_uses_header(void) {
    ConnectionInfo info;
    ConfigBlock config;
    HostCallbackTable table;
    QuorInitFn init = QuorInit;
    QuorExitFn exitFn = QuorExit;
    QuorMainFn mainFn = QuorMain;
    QuorMainExFn mainEx = QuorMainEx;
    QuorDisconnectAllSessionsFn disconnect = QuorDisconnectAllSessions;
    QuorCreateCtxFn create = QuorCreateCtx;
    QuorScanDataFn scan = QuorScanData;
    QuorFreeContextFn freeContext = QuorFreeContext;
    QuorIsSupportFn isSupport = QuorIsSupport;
    SessionOutputCallback output = Output;
#if !defined(_WIN32)
    QuorLinuxTraceControlFn traceControl = QuorLinuxTraceControl;
    QuorTraceSinkFn sink = Sink;
#endif
    memset(&info, 0, sizeof info);
    memset(&config, 0, sizeof config);
    memset(&table, 0, sizeof table);
    info.addressFamily = QUOR_AF_INET;
    config.maxHeaderLines = 64;
    table.Scan = Scan;
#if !defined(_WIN32)
    if (traceControl == NULL || sink == NULL) return 1;
#endif
    return init != NULL && exitFn != NULL && mainFn != NULL && mainEx != NULL && disconnect != NULL && create != NULL &&
                   scan != NULL && freeContext != NULL && isSupport != NULL && output != NULL &&
                   sizeof(ScanRecord) == SCAN_RECORD_SIZE && QUORHTTP_VERSION_MAJOR >= 1
               ? 0
               : 1;
}
