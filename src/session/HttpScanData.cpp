// SPDX-License-Identifier: MIT
#include "session/HttpScanData.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "trace/Trace.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// A request line and a typical head's header lines, and a body.
constexpr size_t kTypicalItems = 32;

static_assert(sizeof(ScanRecord) % 128 == 24);

#if defined(__x86_64__)
// The record's zeros in wide stores, four a round: a memset of a block this
// size stores a word at a time (rep stos), and most of a record is zeros.
[[gnu::target("avx2")]] void ZeroRecordAvx2(unsigned char* p) {
    const __m256i zero = _mm256_setzero_si256();
    unsigned char* const rounds = p + sizeof(ScanRecord) / 128 * 128;
    for (; p != rounds; p += 128) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), zero);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 32), zero);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 64), zero);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 96), zero);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_setzero_si128());
    std::memset(p + 16, 0, 8);
    _mm256_zeroupper();
}

#endif

void ZeroRecord(void* block) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return ZeroRecordAvx2(static_cast<unsigned char*>(block));
#endif
    std::memset(block, 0, sizeof(ScanRecord));
}

}  // namespace

// The two functions must belong together: whatever is attached or passed to SetBody is later
// released with freeMemory, just like the blocks allocated here.
CHttpScanDataBase::CHttpScanDataBase(AllocMemoryFn allocMemory, FreeMemoryFn freeMemory)
    : allocMemory_(allocMemory), freeMemory_(freeMemory) {}

CHttpScanDataBase::~CHttpScanDataBase() { ReleaseAll(); }

// Leaves the object empty but reusable; the list keeps its capacity for the next record.
void CHttpScanDataBase::ReleaseAll() {
    QTRACE_IF(record_ != nullptr || !items_.empty(), SCAN_DATA_RELEASE, TracePtr(record_),
              TraceU32(static_cast<uint32_t>(items_.size())));
    if (record_ != nullptr) {
        freeMemory_(record_);
        record_ = nullptr;
    }
    // Goes by items_ and not by the next links, which may be out of date. The index is tested
    // before it drops, so three items are visited as 2, 1, 0 and an empty list ends at once.
    for (size_t i = items_.size(); i-- > 0;) ReleaseItem(items_[i]);
    items_.clear();
}

// Frees an item with its data. For a file item the data is the file's path, so the file is deleted
// before the path is freed; a failed deletion is only traced.
inline void CHttpScanDataBase::ReleaseItem(ScanItem* item) {
    if (item->storage == SCAN_STORAGE_FILE && item->data != nullptr) {
        const int rc = std::remove(static_cast<const char*>(item->data));
        QTRACE(SCAN_DATA_FILE_REMOVED, TraceI32(rc));
    }
    freeMemory_(item->data);
    freeMemory_(item);
}

ScanDataResult CHttpScanDataBase::NewRecord() {
    ReleaseAll();
    void* block = allocMemory_(sizeof(ScanRecord));
    if (block == nullptr) {
        QTRACE(SCAN_DATA_NO_MEMORY, TraceU64(sizeof(ScanRecord)));
        return SCAN_DATA_NO_MEMORY;
    }
    ZeroRecord(block);
    record_ = static_cast<ScanRecord*>(block);
    if (items_.capacity() == 0) {
        // Room for a typical head's items at once; without it the list grows
        // as items come.
        try {
            items_.reserve(kTypicalItems);
        } catch (const std::bad_alloc&) {
        }
    }
    QTRACE(SCAN_DATA_NEW_RECORD, TracePtr(record_));
    return SCAN_DATA_OK;
}

// Hands the record and its items to the caller, after which the destructor no longer frees them.
// Without a record it returns null and any items stay here.
ScanRecord* CHttpScanDataBase::DetachRecord() {
    if (record_ == nullptr) {
        QTRACE(SCAN_DATA_NO_RECORD);
        return nullptr;
    }
    QTRACE(SCAN_DATA_DETACH, TracePtr(record_), TraceU32(static_cast<uint32_t>(items_.size())));
    // Adding items does not maintain next, so the links are all rewritten here: a list of A, B
    // becomes A to B, and B to null.
    for (size_t i = 0; i < items_.size(); ++i) {
        items_[i]->next = i + 1 < items_.size() ? items_[i + 1] : nullptr;
    }
    record_->itemList = items_.empty() ? nullptr : items_.front();
    ScanRecord* record = record_;
    record_ = nullptr;
    items_.clear();
    return record;
}

// Takes ownership of the record and its chain. The record must not be null, nor the one already
// held, which ReleaseAll would free before it is read.
void CHttpScanDataBase::AttachRecord(ScanRecord* record) {
    ReleaseAll();
    record_ = record;
    try {
        for (ScanItem* item = record->itemList; item != nullptr; item = item->next) items_.push_back(item);
    } catch (const std::bad_alloc&) {
        // Some items may already be in the list; forgetting them first keeps them from being
        // released twice, as the chain below still reaches them all.
        items_.clear();
        size_t count = 0;
        for (ScanItem* item = record->itemList; item != nullptr; item = item->next) ++count;
        QTRACE(SCAN_DATA_ATTACH_NO_MEMORY, TraceU32(static_cast<uint32_t>(count)));
        // Without room to track them the items cannot be kept; release them
        // rather than leak host memory.
        for (ScanItem* item = record->itemList; item != nullptr;) {
            // Read before the release, which frees the item holding the link.
            ScanItem* next = item->next;
            ReleaseItem(item);
            item = next;
        }
        // The record itself stays attached, now without items, so it must not point at the freed
        // chain.
        record->itemList = nullptr;
        return;
    }
    QTRACE(SCAN_DATA_ATTACH, TracePtr(record), TraceU32(static_cast<uint32_t>(items_.size())));
}

inline ScanItem* CHttpScanDataBase::MakeTextItem(uint32_t kind, const char* text, size_t length) {
    // The length is stored in 32 bits, and length + 1 must not wrap where size_t is 32 bits:
    // 0xFFFFFFFE still passes and asks for 0xFFFFFFFF bytes. Callers report the null as out of
    // memory.
    if (length >= 0xFFFFFFFFu) return nullptr;
    auto* item = static_cast<ScanItem*>(allocMemory_(sizeof(ScanItem)));
    if (item == nullptr) {
        QTRACE(SCAN_DATA_NO_MEMORY, TraceU64(sizeof(ScanItem)));
        return nullptr;
    }
    std::memset(item, 0, sizeof(ScanItem));
    auto* data = static_cast<char*>(allocMemory_(length + 1));
    if (data == nullptr) {
        QTRACE(SCAN_DATA_NO_MEMORY, TraceU64(length + 1));
        freeMemory_(item);
        return nullptr;
    }
    // Exactly length bytes are copied, embedded NULs included; the terminator added next is not
    // counted in the item's length.
    std::memcpy(data, text, length);
    data[length] = '\0';
    item->kind = kind;
    item->storage = SCAN_STORAGE_MEMORY;
    item->data = data;
    item->length = static_cast<uint32_t>(length);
    QTRACE(SCAN_DATA_ITEM, TraceU32(kind), TraceU32(SCAN_STORAGE_MEMORY), TraceU32(item->length));
    return item;
}

ScanDataResult CHttpScanDataBase::InsertFirst(ScanItem* item) {
    if (item == nullptr) return SCAN_DATA_NO_MEMORY;
    try {
        items_.insert(items_.begin(), item);
    } catch (const std::bad_alloc&) {
        ReleaseItem(item);
        return SCAN_DATA_NO_MEMORY;
    }
    return SCAN_DATA_OK;
}

ScanDataResult CHttpScanDataBase::AddRequestLine(const char* text) {
    QTRACE_IF(text == nullptr, SCAN_DATA_NULL_TEXT, TraceU32(SCAN_ITEM_REQUEST_LINE));
    return text == nullptr ? SCAN_DATA_NULL : AddRequestLine(text, std::strlen(text));
}

ScanDataResult CHttpScanDataBase::AddStatusLine(const char* text) {
    QTRACE_IF(text == nullptr, SCAN_DATA_NULL_TEXT, TraceU32(SCAN_ITEM_STATUS_LINE));
    return text == nullptr ? SCAN_DATA_NULL : AddStatusLine(text, std::strlen(text));
}

ScanDataResult CHttpScanDataBase::AddHeaderLine(const char* text) {
    QTRACE_IF(text == nullptr, SCAN_DATA_NULL_TEXT, TraceU32(SCAN_ITEM_HEADER_LINE));
    return text == nullptr ? SCAN_DATA_NULL : AddHeaderLine(text, std::strlen(text));
}

ScanDataResult CHttpScanDataBase::AddRequestLine(const char* text, size_t length) {
    if (text == nullptr) {
        QTRACE(SCAN_DATA_NULL_TEXT, TraceU32(SCAN_ITEM_REQUEST_LINE));
        return SCAN_DATA_NULL;
    }
    return InsertFirst(MakeTextItem(SCAN_ITEM_REQUEST_LINE, text, length));
}

ScanDataResult CHttpScanDataBase::AddStatusLine(const char* text, size_t length) {
    if (text == nullptr) {
        QTRACE(SCAN_DATA_NULL_TEXT, TraceU32(SCAN_ITEM_STATUS_LINE));
        return SCAN_DATA_NULL;
    }
    return InsertFirst(MakeTextItem(SCAN_ITEM_STATUS_LINE, text, length));
}

ScanDataResult CHttpScanDataBase::AddHeaderLine(const char* text, size_t length) {
    if (text == nullptr) {
        QTRACE(SCAN_DATA_NULL_TEXT, TraceU32(SCAN_ITEM_HEADER_LINE));
        return SCAN_DATA_NULL;
    }
    ScanItem* item = MakeTextItem(SCAN_ITEM_HEADER_LINE, text, length);
    if (item == nullptr) return SCAN_DATA_NO_MEMORY;
    try {
        // A body item stays last.
        if (!items_.empty() && items_.back()->kind == SCAN_ITEM_BODY) {
            items_.insert(items_.end() - 1, item);
        } else {
            items_.push_back(item);
        }
    } catch (const std::bad_alloc&) {
        ReleaseItem(item);
        return SCAN_DATA_NO_MEMORY;
    }
    return SCAN_DATA_OK;
}

ScanDataResult CHttpScanDataBase::SetBody(void* data, uint32_t storage, uint32_t length) {
    auto* item = static_cast<ScanItem*>(allocMemory_(sizeof(ScanItem)));
    if (item == nullptr) {
        QTRACE(SCAN_DATA_NO_MEMORY, TraceU64(sizeof(ScanItem)));
        return SCAN_DATA_NO_MEMORY;
    }
    std::memset(item, 0, sizeof(ScanItem));
    item->kind = SCAN_ITEM_BODY;
    item->storage = storage;
    item->data = data;
    item->length = storage == SCAN_STORAGE_MEMORY ? length : 0;
    if (items_.empty()) {
        QTRACE(SCAN_DATA_BODY_WITHOUT_ITEMS);
        ReleaseItem(item);
        return SCAN_DATA_NO_ITEM;
    }
    if (items_.back()->kind == SCAN_ITEM_BODY) {
        // Replacing in place needs no new list slot, so this cannot fail.
        ReleaseItem(items_.back());
        items_.back() = item;
        QTRACE(SCAN_DATA_ITEM, TraceU32(SCAN_ITEM_BODY), TraceU32(storage), TraceU32(item->length));
        return SCAN_DATA_OK;
    }
    try {
        items_.push_back(item);
    } catch (const std::bad_alloc&) {
        // Like a failed item allocation, this leaves data with the caller.
        item->data = nullptr;
        ReleaseItem(item);
        return SCAN_DATA_NO_MEMORY;
    }
    QTRACE(SCAN_DATA_ITEM, TraceU32(SCAN_ITEM_BODY), TraceU32(storage), TraceU32(item->length));
    return SCAN_DATA_OK;
}

// Drops a body held in memory and keeps the other items.
void CHttpScanDataBase::ReleaseBody() {
    // A file the host put in the body's place is its to keep until the record
    // goes.
    if (items_.empty() || items_.back()->kind != SCAN_ITEM_BODY || items_.back()->storage != SCAN_STORAGE_MEMORY)
        return;
    ScanItem* body = items_.back();
    items_.pop_back();
    // The chain the host saw ends before it now.
    if (!items_.empty()) items_.back()->next = nullptr;
    // True when the body was the head of the chain; itemList would otherwise point at the item
    // freed below.
    if (record_ != nullptr && record_->itemList == body) record_->itemList = nullptr;
    QTRACE(SCAN_DATA_BODY_RELEASED, TraceU32(body->length));
    ReleaseItem(body);
}

ScanDataResult CHttpScanDataBase::CopyBody(const uint8_t* data, uint32_t length) {
    if (data == nullptr) {
        QTRACE(SCAN_DATA_NULL_TEXT, TraceU32(SCAN_ITEM_BODY));
        return SCAN_DATA_NULL;
    }
    void* copy = allocMemory_(length);
    if (copy == nullptr) {
        QTRACE(SCAN_DATA_NO_MEMORY, TraceU64(length));
        return SCAN_DATA_NO_MEMORY;
    }
    std::memcpy(copy, data, length);
    const ScanDataResult rc = SetBody(copy, SCAN_STORAGE_MEMORY, length);
    // SetBody takes the copy over on success and frees it with an empty list;
    // out of memory, the copy is still ours.
    if (rc == SCAN_DATA_NO_MEMORY) freeMemory_(copy);
    return rc;
}

// Copies up to the first NUL, available bytes or the field's room, whichever comes first. The
// argument length does not limit the copy; it only tells whether something was lost. fieldSize
// must be at least 1, and a null text leaves the field as it was.
void CHttpScanDataBase::SetText(char* field, uint32_t fieldSize, const char* text, size_t available, uint32_t length) {
    if (text == nullptr || record_ == nullptr) return;
    const uint32_t room = fieldSize - 1;
    // For a field of 8 the room is 7: a text of 10 characters gives n = 7 and is marked as cut. A
    // length of 5 with a NUL after two characters gives n = 2 and is marked too.
    const size_t n = strnlen(text, available < room ? available : room);
    std::memcpy(field, text, n);
    field[n] = '\0';
    // A NUL inside the text ends the host's copy as surely as the room does.
    if (length > room || n < length) {
        // The flag covers the whole record and is only ever set here, so a later field that fits
        // does not clear it.
        record_->flags |= SCAN_FLAG_TEXT_CUT;
        // The trace identifies the field by its byte offset in the record, so field must lie
        // inside *record_.
        QTRACE(SCAN_DATA_TEXT_CUT, TraceU32(static_cast<uint32_t>(field - reinterpret_cast<char*>(record_))),
               TraceU32(length), TraceU32(room));
    }
}

void CHttpScanDataBase::SetText(char* field, uint32_t fieldSize, std::string_view text) {
    // A size beyond 32 bits is capped rather than truncated, which could make a huge text look
    // short enough to fit.
    const uint32_t length = text.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(text.size());
    // An empty view may have no storage at all.
    SetText(field, fieldSize, text.empty() ? "" : text.data(), text.size(), length);
}

// The record is checked here because record_->url is formed before SetText can make its own check.
// The text must end in a NUL or be readable for SCAN_URL_SIZE - 1 bytes.
void CHttpScanDataBase::SetUrl(const char* text, uint32_t length) {
    if (record_ != nullptr) SetText(record_->url, SCAN_URL_SIZE, text, SCAN_URL_SIZE, length);
}

void CHttpScanDataBase::SetReferer(const char* text, uint32_t length) {
    if (record_ != nullptr) SetText(record_->referer, SCAN_URL_SIZE, text, SCAN_URL_SIZE, length);
}

void CHttpScanDataBase::SetLocation(const char* text, uint32_t length) {
    if (record_ != nullptr) SetText(record_->location, SCAN_URL_SIZE, text, SCAN_URL_SIZE, length);
}

void CHttpScanDataBase::SetUserAgent(const char* text, uint32_t length) {
    if (record_ != nullptr) SetText(record_->userAgent, SCAN_USER_AGENT_SIZE, text, SCAN_USER_AGENT_SIZE, length);
}

// An empty view empties the field, whereas a null pointer in the other form leaves it unchanged.
void CHttpScanDataBase::SetReferer(std::string_view text) {
    if (record_ != nullptr) SetText(record_->referer, SCAN_URL_SIZE, text);
}

void CHttpScanDataBase::SetLocation(std::string_view text) {
    if (record_ != nullptr) SetText(record_->location, SCAN_URL_SIZE, text);
}

void CHttpScanDataBase::SetUserAgent(std::string_view text) {
    if (record_ != nullptr) SetText(record_->userAgent, SCAN_USER_AGENT_SIZE, text);
}

// A null name becomes an empty view and so counts as not GET.
void CHttpScanDataBase::SetIsGet(const char* methodName) {
    SetIsGet(methodName != nullptr ? std::string_view(methodName) : std::string_view());
}

// The comparison is exact and case-sensitive: "get" gives 0.
void CHttpScanDataBase::SetIsGet(std::string_view methodName) {
    if (record_ != nullptr) record_->isGet = methodName == "GET" ? 1 : 0;
}

// The digest must have SCAN_DIGEST_SIZE readable bytes, as no length is passed; a null one keeps
// the previous value.
void CHttpScanDataBase::SetBodyDigest(const uint8_t* digest) {
    if (digest == nullptr || record_ == nullptr) return;
    std::memcpy(record_->bodyDigest, digest, SCAN_DIGEST_SIZE);
}
