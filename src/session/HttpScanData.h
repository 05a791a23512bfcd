// SPDX-License-Identifier: MIT
// Builds, holds and releases the scan record and its item chain in host
// memory. Items move between the container and the host's chain without
// copying: DetachRecord hands both over, AttachRecord takes back whatever the
// host returns.
#pragma once

#include <quorhttp/quorhttp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// The host may change a record's hostPending at any time, so it is only
// touched atomically.
inline std::atomic_ref<int32_t> HostPendingOf(ScanRecord* record) {
    auto* field =
        reinterpret_cast<int32_t*>(reinterpret_cast<unsigned char*>(record) + offsetof(ScanRecord, hostPending));
    return std::atomic_ref<int32_t>(*field);
}

enum ScanDataResult : int32_t {
    SCAN_DATA_OK = 0,
    SCAN_DATA_NO_ITEM = -1,  // SetBody on an empty list
    SCAN_DATA_NULL = -3,
    SCAN_DATA_NO_MEMORY = -7,
};

class CHttpScanDataBase {
public:
    CHttpScanDataBase(AllocMemoryFn allocMemory, FreeMemoryFn freeMemory);
    virtual ~CHttpScanDataBase();
    CHttpScanDataBase(const CHttpScanDataBase&) = delete;
    CHttpScanDataBase& operator=(const CHttpScanDataBase&) = delete;

    // Takes over data (from allocMemory for storage 1) on success.
    virtual ScanDataResult SetBody(void* data, uint32_t storage, uint32_t length);

    void ReleaseAll();
    ScanDataResult NewRecord();
    ScanRecord* DetachRecord();
    void AttachRecord(ScanRecord* record);
    // Text items; the length forms keep bytes after an embedded NUL, so that
    // a line cannot hide its tail from the scanner.
    ScanDataResult AddRequestLine(const char* text);
    ScanDataResult AddStatusLine(const char* text);
    ScanDataResult AddHeaderLine(const char* text);
    ScanDataResult AddRequestLine(const char* text, size_t length);
    ScanDataResult AddStatusLine(const char* text, size_t length);
    ScanDataResult AddHeaderLine(const char* text, size_t length);
    ScanDataResult CopyBody(const uint8_t* data, uint32_t length);
    // Gives the body item in memory back to the host once its scan is done,
    // so that an idle connection keeps no body.
    void ReleaseBody();
    void SetUrl(const char* text, uint32_t length);
    void SetReferer(const char* text, uint32_t length);
    void SetLocation(const char* text, uint32_t length);
    void SetUserAgent(const char* text, uint32_t length);
    // The same from texts that need not end in a NUL: the copy stops at the
    // view's end or at a NUL in it, whichever comes first.
    void SetReferer(std::string_view text);
    void SetLocation(std::string_view text);
    void SetUserAgent(std::string_view text);
    void SetIsGet(const char* methodName);
    void SetIsGet(std::string_view methodName);
    void SetBodyDigest(const uint8_t* digest);

    ScanRecord* Record() const { return record_; }
    const std::vector<ScanItem*>& Items() const { return items_; }

private:
    [[gnu::always_inline]] inline ScanItem* MakeTextItem(uint32_t kind, const char* text, size_t length);
    ScanDataResult InsertFirst(ScanItem* item);
    [[gnu::always_inline]] inline void ReleaseItem(ScanItem* item);
    // Reads at most available bytes of text; length decides the cut flag.
    void SetText(char* field, uint32_t fieldSize, const char* text, size_t available, uint32_t length);
    void SetText(char* field, uint32_t fieldSize, std::string_view text);

    AllocMemoryFn allocMemory_;
    FreeMemoryFn freeMemory_;
    std::vector<ScanItem*> items_;
    ScanRecord* record_ = nullptr;
};

class CHttpScanData : public CHttpScanDataBase {
public:
    using CHttpScanDataBase::CHttpScanDataBase;
};
