// SPDX-License-Identifier: MIT
// The host's side of a scan record: checking what the module handed over,
// reading what a policy matches on, and leaving a replacement or a rewritten
// head in the record. All memory goes through the engine's allocator.
#pragma once

#include <quorhttp/quorhttp.h>

#include <string>
#include <string_view>
#include <vector>

#include "HostEngine.h"
#include "Policy.h"

namespace quorhost {

// What one record shows before the host pairs it with its request.
struct RecordContents {
    ScanView view;                       // method and host left empty
    std::string_view requestMethod;      // of a request record
    std::string_view requestHost;        // its Host value
    std::string_view protocol;           // of the request or status line
    const ScanItem* bodyItem = nullptr;  // the body item, when there is one
};

class HostRecords {
public:
    static constexpr size_t kMaxItemsPerRecord = 65536;

    explicit HostRecords(HostEngine& engine) : engine_(engine) {}

    // False (with a violation counted) when the request or its record is not
    // what the module must hand over.
    bool CheckRequest(const ScanRequest* request);
    // The record's items in order; stops at the first block that is not a live item.
    std::vector<ScanItem*> Items(ScanRecord* record);
    // The views point into the record's items: valid until they are edited.
    RecordContents Read(ScanRecord* record);

    ScanItem* NewTextItem(uint32_t kind, std::string_view text);
    void FreeItem(ScanItem* item);
    void ReplaceMessage(ScanRecord* record, const Replacement& replacement);
    void RewriteHead(ScanRecord* record, const HeadRewrite& rewrite);
    // The head the module writes for the record's items, with its line ends.
    std::string HeadText(ScanRecord* record);

private:
    HostEngine& engine_;
};

std::string_view HeaderName(std::string_view line);
std::string_view HeaderValue(std::string_view line);
// name compared case-insensitively with a lower-case name.
bool SameName(std::string_view name, std::string_view lowerName);
bool IsZero(const uint8_t* bytes, size_t count);
std::string_view ItemText(const ScanItem* item);
// The method of a request line as the module keeps it, sent with leading
// blanks or a tab before the target as servers take it.
std::string_view RequestMethodOf(std::string_view requestLine);

}  // namespace quorhost
