/* SPDX-License-Identifier: MIT */
/* quorhttp: HTTP protocol-handler module for a traffic-inspection host.
 *
 * Everything a host needs to drive the module: the records exchanged with it
 * (byte layouts are fixed: little-endian, 64-bit pointers), the host callback
 * table, scan points, verdicts, result codes and the nine exports; on Linux
 * also the trace control.
 * Compiles clean (-Wall -Wextra -pedantic) as C89, C99, C11 and C17, and as
 * C++98 to C++23, with GCC, Clang and MinGW-w64.
 */
#ifndef QUORHTTP_QUORHTTP_H
#define QUORHTTP_QUORHTTP_H

#include <stddef.h>
#include <stdint.h>

/* The module's version, as in the DLL's version resource and the Linux soname;
 * a change of MAJOR breaks the host interface. */
#define QUORHTTP_VERSION_MAJOR 1
#define QUORHTTP_VERSION_MINOR 0
#define QUORHTTP_VERSION_PATCH 0
#define QUORHTTP_VERSION_STRING "1.0.0"

/* The layouts below are checked when the header is compiled: by the
 * language's own assertion where it has one, elsewhere by an array type whose
 * size is negative when the condition fails (the name carries the line). */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201103L))
#define QUOR_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QUOR_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#define QUOR_STATIC_ASSERT_NAME2(line) quor_static_assert_##line
#define QUOR_STATIC_ASSERT_NAME(line) QUOR_STATIC_ASSERT_NAME2(line)
#define QUOR_STATIC_ASSERT(cond, msg) typedef char QUOR_STATIC_ASSERT_NAME(__LINE__)[(cond) ? 1 : -1]
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The module defines QUORHTTP_BUILDING; a host sees plain declarations and may
 * link the library or load it and look the names up (see the Quor*Fn types). */
#if defined(QUORHTTP_BUILDING) && defined(_WIN32)
#define QUOR_API __declspec(dllexport)
#elif defined(QUORHTTP_BUILDING)
#define QUOR_API __attribute__((visibility("default")))
#else
#define QUOR_API
#endif

/* ---- Records the host passes in ---------------------------------------- */

/* Given to QuorInit; read only during that call. */
typedef struct ModuleRegistration {
    uint32_t moduleId;  /* passed back to NotifyError, GetConfig, OpenContext */
    char moduleName[1]; /* NUL-terminated name, of any length; not interpreted */
} ModuleRegistration;
QUOR_STATIC_ASSERT(offsetof(ModuleRegistration, moduleName) == 4, "ModuleRegistration.moduleName");

/* Address of one end of a connection, as kept in the session and the scan record. */
typedef struct EndpointAddress {
    uint32_t family;   /* 2 IPv4, 23 IPv6 */
    uint8_t bytes[16]; /* IPv4 fills the first 4, the other 12 are zero */
} EndpointAddress;
QUOR_STATIC_ASSERT(sizeof(EndpointAddress) == 20, "EndpointAddress is 20 bytes");
QUOR_STATIC_ASSERT(offsetof(EndpointAddress, bytes) == 4, "EndpointAddress.bytes");

enum { QUOR_AF_INET = 2, QUOR_AF_INET6 = 23 };

/* The host's description of one TCP connection, first argument of QuorCreateCtx.
 * Read only during that call. */
typedef struct ConnectionInfo {
    uint32_t hostValue1;           /*  0: not interpreted, copied into scan records */
    uint32_t hostValue2;           /*  4: as hostValue1 */
    uint32_t localPort;            /*  8: host byte order; the stream key */
    uint32_t remotePort;           /* 12 */
    const char* localAddressText;  /* 16: dotted decimal IPv4 or null */
    const char* remoteAddressText; /* 24 */
    const uint16_t* auxText;       /* 32: UTF-16 or null; not used */
    uint32_t reserved40;           /* 40: not read */
    uint32_t addressFamily;        /* 44: 2 or 23 */
    uint8_t localAddress[16];      /* 48 */
    uint8_t remoteAddress[16];     /* 64 */
    uint64_t hostTag1;             /* 80: not interpreted, copied into scan records */
    uint64_t hostTag2;             /* 88 */
    uint32_t secure;               /* 96: 1 when the connection carries HTTPS */
    uint32_t reserved100;          /* 100: padding */
} ConnectionInfo;
QUOR_STATIC_ASSERT(offsetof(ConnectionInfo, hostValue1) == 0, "ConnectionInfo.hostValue1");
QUOR_STATIC_ASSERT(offsetof(ConnectionInfo, hostValue2) == 4, "ConnectionInfo.hostValue2");
QUOR_STATIC_ASSERT(offsetof(ConnectionInfo, localPort) == 8, "ConnectionInfo.localPort");
QUOR_STATIC_ASSERT(offsetof(ConnectionInfo, remotePort) == 12, "ConnectionInfo.remotePort");
QUOR_STATIC_ASSERT(offsetof(ConnectionInfo, localAddressText) == 16, "ConnectionInfo.localAddressText");
QUOR_STATIC_ASSERT(offsetof(ConnectionInfo, remoteAddressText) == 24, "ConnectionInfo.remoteAddressText");
QUOR_STATIC_ASSERT(offsetof(ConnectionInfo, auxText) == 32, "ConnectionInfo.auxText");
QUOR_STATIC_ASSERT(offsetof(ConnectionInfo, reserved40) == 40, "ConnectionInfo.reserved40");
QUOR_STATIC_ASSERT(offsetof(ConnectionInfo, addressFamily) == 44, "ConnectionInfo.addressFamily");
QUOR_STATIC_ASSERT(offsetof(ConnectionInfo, localAddress) == 48, "ConnectionInfo.localAddress");
QUOR_STATIC_ASSERT(offsetof(ConnectionInfo, remoteAddress) == 64, "ConnectionInfo.remoteAddress");
QUOR_STATIC_ASSERT(offsetof(ConnectionInfo, hostTag1) == 80, "ConnectionInfo.hostTag1");
QUOR_STATIC_ASSERT(offsetof(ConnectionInfo, hostTag2) == 88, "ConnectionInfo.hostTag2");
QUOR_STATIC_ASSERT(offsetof(ConnectionInfo, secure) == 96, "ConnectionInfo.secure");
QUOR_STATIC_ASSERT(sizeof(ConnectionInfo) == 104, "ConnectionInfo is 104 bytes");

/* The configuration block that GetConfig fills (596 bytes, zeroed by the module first). */
enum { QUOR_CONFIG_BLOCK_SIZE = 596, QUOR_CONFIG_NAME_SLOTS = 32, QUOR_CONFIG_NAME_SIZE = 17 };
typedef struct ConfigBlock {
    char names[QUOR_CONFIG_NAME_SLOTS][QUOR_CONFIG_NAME_SIZE]; /*   0: not interpreted */
    uint32_t value544;                                         /* 544: not interpreted */
    uint32_t maxRequestBodyKiB;                                /* 548: above 4194303 means unlimited */
    uint32_t maxResponseBodyKiB;                               /* 552: as maxRequestBodyKiB */
    uint32_t value556;                                         /* 556: not interpreted */
    uint32_t maxHeaderLines;                                   /* 560 */
    uint32_t values564[6];                                     /* 564..584: not interpreted */
    uint32_t partialResponseScan;                              /* 588: 1 scans response bodies while they arrive */
    uint32_t unframedResponseScan; /* 592: with partialResponseScan, reads unframed 200s to close */
} ConfigBlock;
QUOR_STATIC_ASSERT(sizeof(ConfigBlock) == QUOR_CONFIG_BLOCK_SIZE, "ConfigBlock is 596 bytes");
QUOR_STATIC_ASSERT(offsetof(ConfigBlock, value544) == 544, "ConfigBlock.value544");
QUOR_STATIC_ASSERT(offsetof(ConfigBlock, maxRequestBodyKiB) == 548, "ConfigBlock.maxRequestBodyKiB");
QUOR_STATIC_ASSERT(offsetof(ConfigBlock, maxResponseBodyKiB) == 552, "ConfigBlock.maxResponseBodyKiB");
QUOR_STATIC_ASSERT(offsetof(ConfigBlock, value556) == 556, "ConfigBlock.value556");
QUOR_STATIC_ASSERT(offsetof(ConfigBlock, maxHeaderLines) == 560, "ConfigBlock.maxHeaderLines");
QUOR_STATIC_ASSERT(offsetof(ConfigBlock, values564) == 564, "ConfigBlock.values564");
QUOR_STATIC_ASSERT(offsetof(ConfigBlock, partialResponseScan) == 588, "ConfigBlock.partialResponseScan");
QUOR_STATIC_ASSERT(offsetof(ConfigBlock, unframedResponseScan) == 592, "ConfigBlock.unframedResponseScan");

/* ---- Records in host memory ------------------------------------------- */

enum ScanItemKind {
    SCAN_ITEM_REQUEST_LINE = 1,
    SCAN_ITEM_STATUS_LINE = 2,
    SCAN_ITEM_HEADER_LINE = 3,
    SCAN_ITEM_BODY = 4
};
enum ScanItemStorage {
    SCAN_STORAGE_MEMORY = 1, /* data: length bytes from AllocMemory */
    SCAN_STORAGE_FILE = 2    /* data: NUL-terminated path; the file is deleted with the item */
};

/* One block of a scan record's chain; from AllocMemory(32), zero-filled.
 * Text items carry their bytes followed by a NUL that length does not count. */
typedef struct ScanItem {
    struct ScanItem* next; /*  0: null on the last item */
    uint32_t kind;         /*  8: ScanItemKind */
    uint32_t storage;      /* 12: ScanItemStorage */
    void* data;            /* 16: owned by the item */
    uint32_t length;       /* 24: byte count for storage 1, 0 for storage 2 */
    uint32_t reserved28;   /* 28: zero */
} ScanItem;
QUOR_STATIC_ASSERT(sizeof(ScanItem) == 32, "ScanItem is 32 bytes");
QUOR_STATIC_ASSERT(offsetof(ScanItem, next) == 0, "ScanItem.next");
QUOR_STATIC_ASSERT(offsetof(ScanItem, kind) == 8, "ScanItem.kind");
QUOR_STATIC_ASSERT(offsetof(ScanItem, storage) == 12, "ScanItem.storage");
QUOR_STATIC_ASSERT(offsetof(ScanItem, data) == 16, "ScanItem.data");
QUOR_STATIC_ASSERT(offsetof(ScanItem, length) == 24, "ScanItem.length");
QUOR_STATIC_ASSERT(offsetof(ScanItem, reserved28) == 28, "ScanItem.reserved28");

/* Bits of ScanRecord.flags. */
enum ScanRecordFlag {
    SCAN_FLAG_HOST_SUBMIT = 0x2,        /* host: with 0x2000, see there */
    SCAN_FLAG_BODY_SCAN = 0x4,          /* module: during the Scan call of a body scan */
    SCAN_FLAG_HEAD_SCAN = 0x8,          /* module: during the Scan call of a head scan */
    SCAN_FLAG_WANT_DIGEST = 0x80,       /* host: wants the SHA-1 of an executable body */
    SCAN_FLAG_TEXT_CUT = 0x400,         /* module: a text did not fit its field, or the message kept less than
                                           it had (a head over its bound, header lines over the configured
                                           count, a body over the body limit: its item holds the first bytes,
                                           its digest covers every byte) */
    SCAN_FLAG_NO_BODY_SCAN = 0x2000,    /* host: while set and 0x2 clear, bodies are not scanned */
    SCAN_FLAG_CARRY_4000 = 0x4000,      /* host: carried forward */
    SCAN_FLAG_PRE_HEAD_SCAN = 0x8000,   /* module: during a response pre-head scan */
    SCAN_FLAG_CARRY_20000 = 0x20000,    /* host: carried forward */
    SCAN_FLAG_CARRY_40000 = 0x40000,    /* host: carried forward */
    SCAN_FLAG_CARRY_80000 = 0x80000,    /* host: carried forward */
    SCAN_FLAG_CARRY_100000 = 0x100000,  /* host: carried forward */
    SCAN_FLAG_READ_TO_CLOSE = 0x200000, /* module: a 200 body read until the connection closes */
    SCAN_FLAG_SECURE_MARKED = 0x400000  /* module: HTTPS and the output context marks it */
};

enum {
    SCAN_RECORD_SIZE = 7192,
    SCAN_URL_SIZE = 2085,
    SCAN_USER_AGENT_SIZE = 257,
    SCAN_CARRIED_TEXT_SIZE = 257,
    SCAN_DIGEST_SIZE = 20
};

/* Describes one transaction to the host; from AllocMemory(7192), zero-filled.
 * The host may change hostPending at any time: both sides touch it atomically. */
#pragma pack(push, 1)
typedef struct ScanRecord {
    ScanItem* itemList;                       /*    0 */
    uint32_t direction;                       /*    8: 1 request, 2 response */
    uint32_t flags;                           /*   12: ScanRecordFlag bits */
    char url[SCAN_URL_SIZE];                  /*   16 */
    char referer[SCAN_URL_SIZE];              /* 2101 */
    char location[SCAN_URL_SIZE];             /* 4186 */
    char userAgent[SCAN_USER_AGENT_SIZE];     /* 6271 */
    uint16_t localPort;                       /* 6528 */
    uint16_t remotePort;                      /* 6530 */
    EndpointAddress localAddress;             /* 6532 */
    EndpointAddress remoteAddress;            /* 6552 */
    uint32_t hostValue1;                      /* 6572 */
    uint32_t hostValue2;                      /* 6576 */
    uint32_t isGet;                           /* 6580 */
    uint8_t bodyDigest[SCAN_DIGEST_SIZE];     /* 6584 */
    uint8_t reserved6604[4];                  /* 6604 */
    uint64_t requestTime;                     /* 6608: 100 ns units since 1601-01-01 UTC */
    uint32_t hostTag1;                        /* 6616: low 32 bits */
    uint8_t reserved6620[4];                  /* 6620 */
    uint64_t hostTag2;                        /* 6624 */
    uint8_t reserved6632[8];                  /* 6632 */
    uint32_t scanPoint;                       /* 6640: ScanPoint */
    char carriedText[SCAN_CARRIED_TEXT_SIZE]; /* 6644: copied into the next record */
    uint8_t reserved6901[3];                  /* 6901 */
    int32_t hostPending;                      /* 6904: atomic */
    uint32_t secure;                          /* 6908 */
    uint8_t reserved6912[280];                /* 6912 */
} ScanRecord;
#pragma pack(pop)
QUOR_STATIC_ASSERT(sizeof(ScanRecord) == SCAN_RECORD_SIZE, "ScanRecord is 7192 bytes");
QUOR_STATIC_ASSERT(offsetof(ScanRecord, itemList) == 0, "ScanRecord.itemList");
QUOR_STATIC_ASSERT(offsetof(ScanRecord, direction) == 8, "ScanRecord.direction");
QUOR_STATIC_ASSERT(offsetof(ScanRecord, flags) == 12, "ScanRecord.flags");
QUOR_STATIC_ASSERT(offsetof(ScanRecord, url) == 16, "ScanRecord.url");
QUOR_STATIC_ASSERT(offsetof(ScanRecord, referer) == 2101, "ScanRecord.referer");
QUOR_STATIC_ASSERT(offsetof(ScanRecord, location) == 4186, "ScanRecord.location");
QUOR_STATIC_ASSERT(offsetof(ScanRecord, userAgent) == 6271, "ScanRecord.userAgent");
QUOR_STATIC_ASSERT(offsetof(ScanRecord, localPort) == 6528, "ScanRecord.localPort");
QUOR_STATIC_ASSERT(offsetof(ScanRecord, remotePort) == 6530, "ScanRecord.remotePort");
QUOR_STATIC_ASSERT(offsetof(ScanRecord, localAddress) == 6532, "ScanRecord.localAddress");
QUOR_STATIC_ASSERT(offsetof(ScanRecord, remoteAddress) == 6552, "ScanRecord.remoteAddress");
QUOR_STATIC_ASSERT(offsetof(ScanRecord, hostValue1) == 6572, "ScanRecord.hostValue1");
QUOR_STATIC_ASSERT(offsetof(ScanRecord, hostValue2) == 6576, "ScanRecord.hostValue2");
QUOR_STATIC_ASSERT(offsetof(ScanRecord, isGet) == 6580, "ScanRecord.isGet");
QUOR_STATIC_ASSERT(offsetof(ScanRecord, bodyDigest) == 6584, "ScanRecord.bodyDigest");
QUOR_STATIC_ASSERT(offsetof(ScanRecord, requestTime) == 6608, "ScanRecord.requestTime");
QUOR_STATIC_ASSERT(offsetof(ScanRecord, hostTag1) == 6616, "ScanRecord.hostTag1");
QUOR_STATIC_ASSERT(offsetof(ScanRecord, hostTag2) == 6624, "ScanRecord.hostTag2");
QUOR_STATIC_ASSERT(offsetof(ScanRecord, scanPoint) == 6640, "ScanRecord.scanPoint");
QUOR_STATIC_ASSERT(offsetof(ScanRecord, carriedText) == 6644, "ScanRecord.carriedText");
QUOR_STATIC_ASSERT(offsetof(ScanRecord, hostPending) == 6904, "ScanRecord.hostPending");
QUOR_STATIC_ASSERT(offsetof(ScanRecord, secure) == 6908, "ScanRecord.secure");
QUOR_STATIC_ASSERT(offsetof(ScanRecord, reserved6912) == 6912, "ScanRecord.reserved6912");

/* Which scan a record is for (ScanRecord.scanPoint). */
typedef enum ScanPoint {
    SCAN_REQUEST_HEAD = 0x10004,
    SCAN_REQUEST_BODY = 0x10010,
    SCAN_RESPONSE_PRE_HEAD = 0x10200, /* only while the previous record's hostPending > 0 */
    SCAN_RESPONSE_HEAD = 0x10400,
    SCAN_RESPONSE_BODY = 0x11000
} ScanPoint;

/* Built by the module for each Scan call. On return the host leaves in record
 * the record it hands back (possibly another one); null means failure. */
enum { SCAN_REQUEST_KIND = 3, SCAN_REQUEST_VARIANT = 1 };
typedef struct ScanRequest {
    uint32_t requestKind;    /*  0: 3 */
    uint32_t requestVariant; /*  4: 1 */
    uint32_t recordSize;     /*  8: 7192 */
    uint32_t reserved12;     /* 12: 0 */
    ScanRecord* record;      /* 16: in and out */
    uint8_t reserved24[32];  /* 24: 0 */
} ScanRequest;
QUOR_STATIC_ASSERT(sizeof(ScanRequest) == 56, "ScanRequest is 56 bytes");
QUOR_STATIC_ASSERT(offsetof(ScanRequest, requestKind) == 0, "ScanRequest.requestKind");
QUOR_STATIC_ASSERT(offsetof(ScanRequest, requestVariant) == 4, "ScanRequest.requestVariant");
QUOR_STATIC_ASSERT(offsetof(ScanRequest, recordSize) == 8, "ScanRequest.recordSize");
QUOR_STATIC_ASSERT(offsetof(ScanRequest, reserved12) == 12, "ScanRequest.reserved12");
QUOR_STATIC_ASSERT(offsetof(ScanRequest, record) == 16, "ScanRequest.record");
QUOR_STATIC_ASSERT(offsetof(ScanRequest, reserved24) == 24, "ScanRequest.reserved24");

/* Verdicts that Scan returns. */
typedef enum ScanVerdict {
    VERDICT_PASS = 0,               /* result 16 */
    VERDICT_REWRITE_HEAD = 1,       /* module writes the head again; result 18 */
    VERDICT_REPLACE_MESSAGE = 2,    /* module writes the record's items as the response; 18 */
    VERDICT_BLOCK = 3,              /* result 17 */
    VERDICT_STOP_INSPECTION = 4,    /* result 9 */
    VERDICT_RESET = 103,            /* module resets the TCP connection; 18 */
    VERDICT_HANDLED = 104,          /* result 18 */
    VERDICT_RESET_AND_REPLACE = 105 /* reset, then as verdict 2; 18 */
} ScanVerdict;

/* Results of the exports. */
typedef enum ResultCode {
    QUOR_OK = 0,
    QUOR_CONFIG_FAILED = -1,  /* QuorInit: GetConfig failed */
    QUOR_NULL_CONTEXT = -3,   /* QuorScanData: null context */
    QUOR_NO_VERDICT_CALL = 1, /* QuorScanData: no verdict callback was reached */
    QUOR_NOT_HTTP = 9,        /* QuorIsSupport: not HTTP */
    QUOR_STOP_INSPECTION = 9, /* QuorScanData: inspection of the connection stops */
    QUOR_NEED_MORE_DATA = 11, /* QuorIsSupport: the data ends inside a keyword */
    QUOR_PASS = 16,           /* QuorScanData: the transaction may pass */
    QUOR_BLOCKED = 17,        /* QuorScanData: verdict 3 */
    QUOR_HANDLED = 18,        /* QuorScanData: the module wrote, reset, or both */
    QUOR_PENDING = 19,        /* QuorScanData: no verdict yet */
    QUOR_FAILED = 20          /* QuorScanData: stream error, unknown verdict, resources */
} ResultCode;

/* ---- Host functions ---------------------------------------------------- */

typedef int32_t (*NotifyErrorFn)(uint32_t moduleId, int32_t code);
/* Fills buffer with the ConfigBlock; *size holds 596. 0 is success. */
typedef int32_t (*GetConfigFn)(uint32_t moduleId, uintptr_t zero, void* buffer, uint64_t* size);
typedef void* (*AllocMemoryFn)(size_t bytes);
typedef void (*FreeMemoryFn)(void* block);
/* Returns the host-side context of a new session, 0 on failure. */
typedef uint64_t (*OpenContextFn)(uint32_t moduleId, void* handler, const ConnectionInfo* info);
typedef int32_t (*CloseContextFn)(uint64_t context);
/* Returns a ScanVerdict; leaves in request->record the record handed back. */
typedef int32_t (*ScanFn)(uint64_t context, ScanRequest* request);

/* Slot n at byte offset 8n; kept by the module from QuorInit on. */
typedef struct HostCallbackTable {
    NotifyErrorFn NotifyError;   /* 0 */
    void* reserved1;             /* 1: never called */
    GetConfigFn GetConfig;       /* 2 */
    AllocMemoryFn AllocMemory;   /* 3 */
    FreeMemoryFn FreeMemory;     /* 4 */
    void* reserved5;             /* 5: never called */
    OpenContextFn OpenContext;   /* 6 */
    CloseContextFn CloseContext; /* 7 */
    ScanFn Scan;                 /* 8 */
} HostCallbackTable;
QUOR_STATIC_ASSERT(sizeof(HostCallbackTable) == 72, "HostCallbackTable has 9 slots");
QUOR_STATIC_ASSERT(offsetof(HostCallbackTable, NotifyError) == 0, "slot 0");
QUOR_STATIC_ASSERT(offsetof(HostCallbackTable, reserved1) == 8, "slot 1");
QUOR_STATIC_ASSERT(offsetof(HostCallbackTable, GetConfig) == 16, "slot 2");
QUOR_STATIC_ASSERT(offsetof(HostCallbackTable, AllocMemory) == 24, "slot 3");
QUOR_STATIC_ASSERT(offsetof(HostCallbackTable, FreeMemory) == 32, "slot 4");
QUOR_STATIC_ASSERT(offsetof(HostCallbackTable, reserved5) == 40, "slot 5");
QUOR_STATIC_ASSERT(offsetof(HostCallbackTable, OpenContext) == 48, "slot 6");
QUOR_STATIC_ASSERT(offsetof(HostCallbackTable, CloseContext) == 56, "slot 7");
QUOR_STATIC_ASSERT(offsetof(HostCallbackTable, Scan) == 64, "slot 8");

/* Output kinds of SessionOutputCallback. */
enum { QUOR_OUTPUT_HEAD = 0, QUOR_OUTPUT_MESSAGE = 2 };
/* The host's directions: of QuorScanData (any value but 1 is the response
 * stream), of ScanRecord.direction and of SessionOutputCallback. */
enum { QUOR_DIRECTION_REQUEST = 1, QUOR_DIRECTION_RESPONSE = 2 };
/* Writes data into the connection in the host's place. direction: 1 request
 * stream, 2 response stream; more is 1 while further pieces follow. */
typedef int32_t (*SessionOutputCallback)(void* outputContext, uint32_t direction, const uint8_t* data, uint32_t length,
                                         uint32_t more, uint32_t kind);

/* ---- Exports ----------------------------------------------------------- */

/* Stores the table and module id, fetches the configuration: 0, or -1 when GetConfig failed. */
QUOR_API int32_t QuorInit(const HostCallbackTable* table, const ModuleRegistration* registration);
/* Returns 0 once the host has freed every session (polls every 100 ms). */
QUOR_API int32_t QuorExit(void);
/* Do nothing; return 0. */
QUOR_API int32_t QuorMain(void* a, void* b, void* c, void* d);
QUOR_API int32_t QuorMainEx(void* a, void* b, void* c);
QUOR_API int32_t QuorDisconnectAllSessions(void);
/* Opens a session for a connection; null on failure. output may be null. */
QUOR_API void* QuorCreateCtx(const ConnectionInfo* info, SessionOutputCallback output, void* outputContext);
/* Hands one chunk of one direction (1 request, any other response) to a session; a ResultCode. */
QUOR_API int32_t QuorScanData(void* ctx, const uint8_t* data, size_t length, int32_t direction);
/* Ends a session; null does nothing. */
QUOR_API void QuorFreeContext(void* ctx);
/* 0 HTTP, 9 not HTTP (or null data), 11 more bytes needed. */
QUOR_API int32_t QuorIsSupport(uint32_t ignored, uintptr_t ignored2, const uint8_t* data, size_t length);

/* The exports' types, for hosts that look them up by name. */
typedef int32_t (*QuorInitFn)(const HostCallbackTable*, const ModuleRegistration*);
typedef int32_t (*QuorExitFn)(void);
typedef int32_t (*QuorMainFn)(void*, void*, void*, void*);
typedef int32_t (*QuorMainExFn)(void*, void*, void*);
typedef int32_t (*QuorDisconnectAllSessionsFn)(void);
typedef void* (*QuorCreateCtxFn)(const ConnectionInfo*, SessionOutputCallback, void*);
typedef int32_t (*QuorScanDataFn)(void*, const uint8_t*, size_t, int32_t);
typedef void (*QuorFreeContextFn)(void*);
typedef int32_t (*QuorIsSupportFn)(uint32_t, uintptr_t, const uint8_t*, size_t);

/* ---- Linux only: the trace control ------------------------------------- */

/* On Windows the module's trace channel is an ETW provider, enabled by any
 * trace controller. The Linux library has no system controller, so it exports
 * one: a tenth function, outside the nine of the host interface, that no host
 * needs to drive the module. The module defines it with its own types of
 * these layouts. */
#if !defined(_WIN32)

/* Trace levels: a message is sent when the enabled level is at least its own. */
enum {
    QUOR_TRACE_LEVEL_ERROR = 2,
    QUOR_TRACE_LEVEL_WARNING = 3,
    QUOR_TRACE_LEVEL_INFO = 4,
    QUOR_TRACE_LEVEL_VERBOSE = 5
};
/* Trace flags: the components whose messages are sent. */
enum { QUOR_TRACE_FLAG_COMMON = 0x08, QUOR_TRACE_FLAG_FRAMEWORK = 0x10, QUOR_TRACE_FLAG_HTTP = 0x20 };
/* What a message argument holds. */
enum {
    QUOR_TRACE_ARG_UINT32 = 1, /* 4 bytes */
    QUOR_TRACE_ARG_UINT64 = 2, /* 8 bytes: an integer, a size or a pointer */
    QUOR_TRACE_ARG_STRING = 3, /* bytes and their NUL, which size counts */
    QUOR_TRACE_ARG_WSTRING = 4 /* UTF-16 units and their terminator, which size counts */
};

/* The message GUID names the source module of a message (as on Windows). */
typedef struct QuorTraceGuid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
} QuorTraceGuid;
QUOR_STATIC_ASSERT(sizeof(QuorTraceGuid) == 16, "QuorTraceGuid is 16 bytes");

typedef struct QuorTraceArgument {
    uint32_t kind;    /*  0: QUOR_TRACE_ARG_* */
    const void* data; /*  8: valid during the sink call only */
    size_t size;      /* 16 */
} QuorTraceArgument;
QUOR_STATIC_ASSERT(sizeof(QuorTraceArgument) == 24, "QuorTraceArgument is 24 bytes");
QUOR_STATIC_ASSERT(offsetof(QuorTraceArgument, data) == 8, "QuorTraceArgument.data");
QUOR_STATIC_ASSERT(offsetof(QuorTraceArgument, size) == 16, "QuorTraceArgument.size");

/* Receives each message sent: its module's GUID, its number within that
 * module, and its arguments (at most 8). Called on the thread that traces,
 * on several at once when several do; it must return, and must not unwind
 * into the module. It may call QuorLinuxTraceControl. */
typedef void (*QuorTraceSinkFn)(void* sinkContext, const QuorTraceGuid* messageGuid, uint16_t number,
                                const QuorTraceArgument* arguments, size_t count);

/* Enables the trace channel at level (1 to 255) for the components of flags,
 * every message going to sink with sinkContext; level 0 or a null sink
 * disables it, flags 0 sends nothing. A setting replaces the previous one and
 * holds until the next, across QuorInit and QuorExit, while the library stays
 * loaded. Returns 0; 87 for a level above 255, or 8 when the process has
 * already made 256 distinct settings (level, flags, sink, context), and then
 * nothing changed. */
#if !defined(QUORHTTP_BUILDING)
QUOR_API int32_t QuorLinuxTraceControl(uint32_t level, uint32_t flags, QuorTraceSinkFn sink, void* sinkContext);
#endif
typedef int32_t (*QuorLinuxTraceControlFn)(uint32_t, uint32_t, QuorTraceSinkFn, void*);

#endif /* !_WIN32 */

#ifdef __cplusplus
}
#endif

#endif /* QUORHTTP_QUORHTTP_H */
