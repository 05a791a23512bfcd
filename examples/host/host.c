/* SPDX-License-Identifier: MIT */
/* An example host, built against the installed SDK as an integrator builds
 * one: the header, the CMake package's imported target, the library linked
 * at build time. It drives all nine exports through one connection: a
 * request and its response pass, a second request is blocked; and checks
 * what it sees, so that it fails (exit status 1) on a module that behaves
 * otherwise. It names the module file that it runs on and, on Windows, reads
 * the DLL's version resource.
 * Usage: host [MODULE_DIRECTORY]   (given, the module must be loaded from it) */
#define _GNU_SOURCE
#include <quorhttp/quorhttp.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#endif

#define QUOR_TEXT_OF(x) #x
#define QUOR_TEXT(x) QUOR_TEXT_OF(x)

static int failures;

#define CHECK(condition)                                                            \
    do {                                                                            \
        if (!(condition)) {                                                         \
            fprintf(stderr, "host.c:%d: check failed: %s\n", __LINE__, #condition); \
            ++failures;                                                             \
        }                                                                           \
    } while (0)

/* ---- The host side ------------------------------------------------------ */

static long liveBlocks;
static int notifications;

static void* AllocMemory(size_t bytes) {
    void* block = malloc(bytes != 0 ? bytes : 1);
    if (block != NULL) ++liveBlocks;
    return block;
}

static void FreeMemory(void* block) {
    if (block == NULL) return;
    --liveBlocks;
    free(block);
}

static int32_t NotifyError(uint32_t moduleId, int32_t code) {
    fprintf(stderr, "host: NotifyError(%u, %d)\n", (unsigned)moduleId, (int)code);
    ++notifications;
    return 0;
}

static int32_t GetConfig(uint32_t moduleId, uintptr_t zero, void* buffer, uint64_t* size) {
    (void)moduleId;
    (void)zero;
    ConfigBlock config;
    if (buffer == NULL || size == NULL || *size < sizeof config) return 1;
    memset(&config, 0, sizeof config);
    strcpy(config.names[0], "http");
    config.maxRequestBodyKiB = 64;
    config.maxResponseBodyKiB = 64;
    config.maxHeaderLines = 64;
    memcpy(buffer, &config, sizeof config);
    return 0;
}

static uint64_t OpenContext(uint32_t moduleId, void* handler, const ConnectionInfo* info) {
    (void)moduleId;
    (void)handler;
    (void)info;
    return 1;
}

static int32_t CloseContext(uint64_t context) {
    (void)context;
    return 0;
}

enum { MAX_SCANS = 8 };
typedef struct Scanned {
    uint32_t point;
    char url[SCAN_URL_SIZE];
    char body[16];
} Scanned;
static Scanned scans[MAX_SCANS];
static int scanCount;

/* Notes what the record says; blocks what asks for /blocked. */
static int32_t Scan(uint64_t context, ScanRequest* request) {
    (void)context;
    const ScanRecord* record = request->record;
    if (scanCount < MAX_SCANS) {
        Scanned* scan = &scans[scanCount];
        scan->point = record->scanPoint;
        memcpy(scan->url, record->url, sizeof scan->url);
        for (const ScanItem* item = record->itemList; item != NULL; item = item->next) {
            if (item->kind == SCAN_ITEM_BODY && item->storage == SCAN_STORAGE_MEMORY &&
                item->length < sizeof scan->body)
                memcpy(scan->body, item->data, item->length);
        }
    }
    ++scanCount;
    return strstr(record->url, "/blocked") != NULL ? VERDICT_BLOCK : VERDICT_PASS;
}

/* ---- Which module runs -------------------------------------------------- */

#ifdef _WIN32
static int LoadedFrom(const char* directory) {
    char path[MAX_PATH];
    HMODULE module = GetModuleHandleA("quorhttp.dll");
    if (module == NULL || GetModuleFileNameA(module, path, sizeof path) == 0) return 0;
    printf("host: module %s\n", path);
    if (directory == NULL) return 1;
    char* slash = strrchr(path, '\\');
    if (slash != NULL) *slash = '\0';
    return _stricmp(path, directory) == 0;
}

/* The version resource, as Explorer or an installer reads it. */
static int VersionResourceMatches(void) {
    char path[MAX_PATH];
    HMODULE module = GetModuleHandleA("quorhttp.dll");
    if (module == NULL || GetModuleFileNameA(module, path, sizeof path) == 0) return 0;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    void* data = size != 0 ? malloc(size) : NULL;
    VS_FIXEDFILEINFO* info = NULL;
    UINT length = 0;
    const int ok = data != NULL && GetFileVersionInfoA(path, 0, size, data) &&
                   VerQueryValueA(data, "\\", (void**)&info, &length) && length >= sizeof *info &&
                   info->dwFileVersionMS == (DWORD)((QUORHTTP_VERSION_MAJOR << 16) | QUORHTTP_VERSION_MINOR) &&
                   info->dwFileVersionLS == (DWORD)(QUORHTTP_VERSION_PATCH << 16) &&
                   info->dwProductVersionMS == info->dwFileVersionMS &&
                   info->dwProductVersionLS == info->dwFileVersionLS;
    free(data);
    return ok;
}
#else
static int LoadedFrom(const char* directory) {
    /* The soname that the link recorded, from the header's major version. */
    void* handle = dlopen("libquorhttp.so." QUOR_TEXT(QUORHTTP_VERSION_MAJOR), RTLD_NOW | RTLD_NOLOAD);
    if (handle == NULL) return 0;
    struct link_map* map = NULL;
    char path[PATH_MAX];
    const int found = dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && realpath(map->l_name, path) != NULL;
    dlclose(handle);
    if (!found) return 0;
    printf("host: module %s\n", path);
    if (directory == NULL) return 1;
    char* slash = strrchr(path, '/');
    if (slash != NULL) *slash = '\0';
    return strcmp(path, directory) == 0;
}
#endif

/* ---- One connection ----------------------------------------------------- */

static int32_t Feed(void* ctx, const char* text, int32_t direction) {
    return QuorScanData(ctx, (const uint8_t*)text, strlen(text), direction);
}

int main(int argc, char** argv) {
    if (argc > 2) {
        fprintf(stderr, "usage: host [MODULE_DIRECTORY]\n");
        return 2;
    }
    /* The header and the CMake package come from one SDK. */
    CHECK(strcmp(QUORHTTP_VERSION_STRING, QUOR_SDK_VERSION) == 0);
    CHECK(LoadedFrom(argc == 2 ? argv[1] : NULL));
#ifdef _WIN32
    CHECK(VersionResourceMatches());
#endif

    static const HostCallbackTable table = {NotifyError, NULL,        GetConfig,    AllocMemory, FreeMemory,
                                            NULL,        OpenContext, CloseContext, Scan};
    struct {
        uint32_t moduleId;
        char moduleName[13];
    } registration = {7, "example host"};
    CHECK(QuorInit(&table, (const ModuleRegistration*)&registration) == QUOR_OK);
    /* Kept for hosts that call them: they do nothing and return 0. */
    CHECK(QuorMain(NULL, NULL, NULL, NULL) == 0);
    CHECK(QuorMainEx(NULL, NULL, NULL) == 0);
    CHECK(QuorDisconnectAllSessions() == 0);

    const char* request = "GET /index.html HTTP/1.1\r\nHost: sdk.example\r\n\r\n";
    const char* response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
    const char* blocked = "GET /blocked HTTP/1.1\r\nHost: sdk.example\r\n\r\n";
    CHECK(QuorIsSupport(0, 0, (const uint8_t*)request, strlen(request)) == QUOR_OK);

    ConnectionInfo info;
    memset(&info, 0, sizeof info);
    info.localPort = 80;
    info.remotePort = 50000;
    info.addressFamily = QUOR_AF_INET;
    const uint8_t loopback[4] = {127, 0, 0, 1};
    memcpy(info.localAddress, loopback, sizeof loopback);
    memcpy(info.remoteAddress, loopback, sizeof loopback);
    void* ctx = QuorCreateCtx(&info, NULL, NULL);
    CHECK(ctx != NULL);
    if (ctx != NULL) {
        CHECK(Feed(ctx, request, QUOR_DIRECTION_REQUEST) == QUOR_PASS);
        CHECK(Feed(ctx, response, QUOR_DIRECTION_RESPONSE) == QUOR_PASS);
        CHECK(Feed(ctx, blocked, QUOR_DIRECTION_REQUEST) == QUOR_BLOCKED);
        QuorFreeContext(ctx);
    }
    CHECK(QuorExit() == 0);

    const Scanned expected[] = {
        {SCAN_REQUEST_HEAD, "http://sdk.example/index.html", ""},
        {SCAN_RESPONSE_HEAD, "http://sdk.example/index.html", ""},
        {SCAN_RESPONSE_BODY, "http://sdk.example/index.html", "hello"},
        {SCAN_REQUEST_HEAD, "http://sdk.example/blocked", ""},
    };
    const int expectedCount = (int)(sizeof expected / sizeof expected[0]);
    CHECK(scanCount == expectedCount);
    for (int i = 0; i < scanCount && i < expectedCount; ++i) {
        if (scans[i].point != expected[i].point || strcmp(scans[i].url, expected[i].url) != 0 ||
            strcmp(scans[i].body, expected[i].body) != 0) {
            fprintf(stderr, "host: scan %d was 0x%x %s \"%s\", expected 0x%x %s \"%s\"\n", i, (unsigned)scans[i].point,
                    scans[i].url, scans[i].body, (unsigned)expected[i].point, expected[i].url, expected[i].body);
            ++failures;
        }
    }
    /* Every record and item the module took from AllocMemory went back. */
    CHECK(liveBlocks == 0);
    CHECK(notifications == 0);

    printf("host: quorhttp %s, %d scans, %s\n", QUORHTTP_VERSION_STRING, scanCount,
           failures == 0 ? "all checks passed" : "FAILED");
    return failures == 0 ? 0 : 1;
}
