// SPDX-License-Identifier: MIT
#include "HostRecords.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace quorhost {

// A line without a colon is taken whole as the name, since find then gives npos. Trailing blanks
// go, so "Host : a" gives "Host", but a leading blank stays and keeps " Host" from matching "host"
// in SameName.
std::string_view HeaderName(std::string_view line) {
    const size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    return name;
}

// The cut is at the first colon, so "Host: a:80" gives "a:80". A line without a colon and one with
// nothing after it both give an empty view.
std::string_view HeaderValue(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value;
}

bool SameName(std::string_view name, std::string_view lowerName) {
    if (name.size() != lowerName.size()) return false;
    // The cast matters: std::tolower is undefined for negative values, which a header byte above
    // 127 would be where char is signed. Lower-casing is done on name alone, so a capital in
    // lowerName can never match.
    for (size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != lowerName[i]) return false;
    return true;
}

bool IsZero(const uint8_t* bytes, size_t count) {
    return std::all_of(bytes, bytes + count, [](uint8_t byte) { return byte == 0; });
}

// An item stored outside memory reads as empty text although it exists. The view is no copy: it
// ends when the item's data is released.
std::string_view ItemText(const ScanItem* item) {
    if (item->storage != SCAN_STORAGE_MEMORY || item->data == nullptr) return {};
    return {static_cast<const char*>(item->data), item->length};
}

std::string_view RequestMethodOf(std::string_view requestLine) {
    // For "  GET /x" begin is 2 and end is 5, which gives "GET". A line of blanks gives nothing,
    // and one with no blank after the method gives all that is left.
    const size_t begin = requestLine.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    const size_t end = requestLine.find_first_of(" \t", begin);
    return requestLine.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
}

bool HostRecords::CheckRequest(const ScanRequest* request) {
    if (request == nullptr) {
        engine_.Violation("Scan without a request");
        return false;
    }
    // Wrong constants and non-zero reserved bytes are counted as violations but do not stop the
    // scan. What returns false is a request or record that could not be read at all.
    if (request->requestKind != SCAN_REQUEST_KIND || request->requestVariant != SCAN_REQUEST_VARIANT ||
        request->recordSize != SCAN_RECORD_SIZE || request->reserved12 != 0)
        engine_.Violation("Scan request with unexpected kind, variant or size");
    if (!IsZero(request->reserved24, sizeof(request->reserved24)))
        engine_.Violation("Scan request with non-zero reserved bytes");
    size_t size = 0;
    if (request->record == nullptr) return false;
    // The size must match exactly here, whereas Items accepts blocks larger than the structure it
    // expects.
    if (!engine_.IsLiveBlock(request->record, &size) || size != SCAN_RECORD_SIZE) {
        engine_.Violation("Scan with a record that is not a live host block of 7192 bytes");
        return false;
    }
    return true;
}

// Returns the items gathered before the first bad block, so callers work on the checked start of
// the chain. The pointers are collected before anything is edited, which lets callers free items
// while they loop over the result.
std::vector<ScanItem*> HostRecords::Items(ScanRecord* record) {
    std::vector<ScanItem*> items;
    for (ScanItem* item = record->itemList; item != nullptr; item = item->next) {
        size_t size = 0;
        // The order of these tests counts: size is meaningful once IsLiveBlock has said yes, and
        // no field of the item is read before that. The cap also ends a chain that loops back on
        // itself, at the 65537th step.
        if (items.size() >= kMaxItemsPerRecord || !engine_.IsLiveBlock(item, &size) || size < sizeof(ScanItem)) {
            engine_.Violation("a record's item chain holds a block that is not a live item");
            break;
        }
        // A data block may be larger than the item's length: NewTextItem allocates one byte more
        // for the terminator.
        if (item->storage == SCAN_STORAGE_MEMORY && item->data != nullptr &&
            (!engine_.IsLiveBlock(item->data, &size) || size < item->length)) {
            engine_.Violation("an item's data is not a live host block of its length");
            break;
        }
        items.push_back(item);
    }
    return items;
}

RecordContents HostRecords::Read(ScanRecord* record) {
    RecordContents contents;
    ScanView& view = contents.view;
    view.point = record->scanPoint;
    // strnlen keeps the read inside the array even when the URL fills it without a terminator.
    view.url = std::string_view(record->url, strnlen(record->url, SCAN_URL_SIZE));
    for (ScanItem* item : Items(record)) {
        const std::string_view text = ItemText(item);
        switch (item->kind) {
            case SCAN_ITEM_REQUEST_LINE: {
                contents.requestMethod = RequestMethodOf(text);
                // The protocol is what follows the last space: "GET /a HTTP/1.1" gives "HTTP/1.1".
                const size_t last = text.rfind(' ');
                if (last != std::string_view::npos) contents.protocol = text.substr(last + 1);
                break;
            }
            case SCAN_ITEM_STATUS_LINE: {
                const size_t space = text.find(' ');
                contents.protocol = text.substr(0, space);
                // For "HTTP/1.1 404 Not Found" space is 8, so the text needs at least 12
                // characters and the code is characters 9 to 11, giving 404. "HTTP/1.1 20" has 11
                // and leaves the status as it was.
                if (space != std::string_view::npos && space + 4 <= text.size()) {
                    const std::string_view code = text.substr(space + 1, 3);
                    if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
                        view.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
                }
                break;
            }
            case SCAN_ITEM_HEADER_LINE:
                view.headerLines.push_back(text);
                if (SameName(HeaderName(text), "host")) contents.requestHost = HeaderValue(text);
                break;
            case SCAN_ITEM_BODY:
                contents.bodyItem = item;
                break;
            default:
                break;
        }
    }
    // hasBody is set even when the text is empty, as for a body item stored outside memory, so
    // presence and content stay separate.
    if (contents.bodyItem != nullptr) {
        view.hasBody = true;
        view.body = ItemText(contents.bodyItem);
    }
    return contents;
}

ScanItem* HostRecords::NewTextItem(uint32_t kind, std::string_view text) {
    auto* item = static_cast<ScanItem*>(engine_.Allocate(sizeof(ScanItem)));
    auto* data = static_cast<char*>(engine_.Allocate(text.size() + 1));
    // One allocation may have succeeded where the other failed, so both are handed back before
    // null is returned.
    if (item == nullptr || data == nullptr) {
        engine_.Release(item);
        engine_.Release(data);
        return nullptr;
    }
    // Clearing the item also leaves next null, so a new item ends its chain until the caller links
    // it.
    std::memset(item, 0, sizeof(ScanItem));
    std::memcpy(data, text.data(), text.size());
    data[text.size()] = '\0';
    item->kind = kind;
    item->storage = SCAN_STORAGE_MEMORY;
    item->data = data;
    item->length = static_cast<uint32_t>(text.size());
    return item;
}

// Nothing is unlinked here, so the caller must rebuild the list afterwards. The data goes first
// because its pointer is held in the item.
void HostRecords::FreeItem(ScanItem* item) {
    // Only the module creates the files behind storage-2 items, and it deletes them itself.
    engine_.Release(item->data);
    engine_.Release(item);
}

void HostRecords::ReplaceMessage(ScanRecord* record, const Replacement& replacement) {
    for (ScanItem* item : Items(record)) FreeItem(item);
    // Cleared before the new items are allocated, so the early return below leaves an empty record
    // and not a pointer to freed items.
    record->itemList = nullptr;
    ScanItem* head = NewTextItem(SCAN_ITEM_STATUS_LINE, replacement.head);
    ScanItem* body = replacement.body.empty() ? nullptr : NewTextItem(SCAN_ITEM_BODY, replacement.body);
    if (head == nullptr) {
        if (body != nullptr) FreeItem(body);
        return;
    }
    head->next = body;
    record->itemList = head;
}

// Survivors are gathered in order and the body is held back, so added headers land in front of it.
// With a status line, A, B and a body, removing "a" and adding "C: 1" leaves the status line, B,
// "C: 1" and the body.
void HostRecords::RewriteHead(ScanRecord* record, const HeadRewrite& rewrite) {
    std::vector<ScanItem*> kept;
    ScanItem* body = nullptr;
    for (ScanItem* item : Items(record)) {
        if (item->kind == SCAN_ITEM_BODY) {
            body = item;
            continue;
        }
        if (item->kind == SCAN_ITEM_HEADER_LINE) {
            const std::string_view name = HeaderName(ItemText(item));
            const bool removed = std::any_of(rewrite.removeHeaders.begin(), rewrite.removeHeaders.end(),
                                             [&](const std::string& lower) { return SameName(name, lower); });
            if (removed) {
                FreeItem(item);
                continue;
            }
        }
        if ((item->kind == SCAN_ITEM_REQUEST_LINE || item->kind == SCAN_ITEM_STATUS_LINE) && rewrite.line) {
            // The new line is made before the old one is freed, so a failed allocation leaves the
            // old line in place. The kind is carried over, so a request line stays one.
            ScanItem* replaced = NewTextItem(item->kind, *rewrite.line);
            if (replaced != nullptr) {
                FreeItem(item);
                item = replaced;
            }
        }
        kept.push_back(item);
    }
    for (const auto& line : rewrite.addHeaders) {
        ScanItem* added = NewTextItem(SCAN_ITEM_HEADER_LINE, line);
        if (added != nullptr) kept.push_back(added);
    }
    if (body != nullptr) kept.push_back(body);
    record->itemList = kept.empty() ? nullptr : kept.front();
    // Every link is written anew, since an old next may lead to a freed item; the last one must
    // become null.
    for (size_t i = 0; i < kept.size(); ++i) kept[i]->next = i + 1 < kept.size() ? kept[i + 1] : nullptr;
}

// The closing empty line is added even when no item qualifies, so the shortest result is a lone
// line end.
std::string HostRecords::HeadText(ScanRecord* record) {
    std::string text;
    for (ScanItem* item : Items(record)) {
        if (item->kind == SCAN_ITEM_BODY || item->storage != SCAN_STORAGE_MEMORY) continue;
        text += ItemText(item);
        text += "\r\n";
    }
    return text + "\r\n";
}

}  // namespace quorhost
