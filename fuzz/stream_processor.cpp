// SPDX-License-Identifier: MIT
// Drives one stream processor, bound to a scan data container, with a script
// read from the input: a few bytes of configuration, then chunks of either
// direction, so that chunks cut messages anywhere and hold several. The
// callbacks act as a session would (scan the texts and bodies of the
// transaction they are given) and read the newest transaction's metadata
// meanwhile. At the end nothing of the host's memory may remain.
//
// Input: [config][policy] then repeated [op][length][bytes...]
//   config: bits 0-1 header-line limit, 2-3 request limit, 4-5 response
//           limit, 6 partial switch, 7 unframed switch
//   policy: bit 0 the first record wants digests, bit 1 the body callback
//           answers 0 after a complete response, bit 2 https
//   op:     bit 0 direction, bit 1 new record wanting a digest first, bit 2
//           head callback answers 0, bit 3 clear the table first, bit 4 the
//           length byte counts 64-byte units, bit 5 hand the record to the
//           "host" and back first
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/HttpHandlerConfig.h"
#include "session/HttpScanData.h"
#include "stream/HttpStreamProcessor.h"
#include "stream/MessageFacts.h"
#include "stream/StreamProcessorPeer.h"

namespace {

size_t g_liveBlocks = 0;

void* HostAlloc(size_t bytes) {
    void* block = std::malloc(bytes == 0 ? 1 : bytes);
    if (block != nullptr) ++g_liveBlocks;
    return block;
}

void HostFree(void* block) {
    if (block == nullptr) return;
    --g_liveBlocks;
    std::free(block);
}

constexpr int32_t kKey = 80;
constexpr uint32_t kLimits[4] = {0xFFFFFFFFu, 0, 16, 4096};
constexpr uint32_t kHeaderLines[4] = {0xFFFFFFFFu, 0, 5, 50};

struct Session final : StreamEvents {
    CHttpStreamProcessor processor;
    CHttpScanData* scanData = nullptr;
    bool stopAfterResponse = false;
    int32_t headAnswer = 1;
    volatile uint32_t sink = 0;

    // What a session reads for its scan records, of the transaction a report carries.
    void ReadMetadata(const CHttpTransaction* t) {
        std::string text;
        processor.BuildUrl(t, text);
        sink = sink + static_cast<uint32_t>(text.size()) + static_cast<uint32_t>(MethodName(t).size());
        if (t == nullptr) return;
        for (const StreamDirection direction : {STREAM_REQUEST, STREAM_RESPONSE}) {
            const MessageFacts facts = FactsOf(*t, direction);
            sink = sink + static_cast<uint32_t>(facts.startLine.size()) + facts.fields->GetHeaderLineCount();
        }
    }

    void ScanHead(uint32_t direction, const CHttpTransaction& t) {
        if (scanData->NewRecord() != SCAN_DATA_OK) return;
        const std::string_view line = direction == 0 ? t.request.RequestLine() : t.response.StatusLine();
        if (direction == 0) {
            scanData->AddRequestLine(line.data(), line.size());
        } else {
            scanData->AddStatusLine(line.data(), line.size());
        }
        const CHttpFieldManager& fields =
            direction == 0 ? static_cast<const CHttpFieldManager&>(t.request) : t.response;
        for (uint32_t i = 0; i < fields.GetHeaderLineCount(); ++i) {
            const std::string_view header = fields.HeaderLine(i);
            scanData->AddHeaderLine(header.data(), header.size());
        }
        std::string url;
        processor.BuildUrl(&t, url);
        scanData->SetUrl(url.c_str(), static_cast<uint32_t>(url.size()));
        scanData->SetUserAgent(t.request.UserAgent());
    }

    StreamAnswer OnHeadPhase(StreamDirection direction, StreamStatus status, CHttpTransaction* t) override {
        ReadMetadata(t);
        if (status == STREAM_COMPLETE && t != nullptr) ScanHead(direction, *t);
        return headAnswer == 0 ? STREAM_STOP : STREAM_GO_ON;
    }

    bool DigestWanted() const override {
        return scanData->Record() != nullptr && (scanData->Record()->flags & SCAN_FLAG_WANT_DIGEST) != 0;
    }
    void DropDigestWish() override {
        if (scanData->Record() != nullptr) scanData->Record()->flags &= ~static_cast<uint32_t>(SCAN_FLAG_WANT_DIGEST);
    }
    void BodyRunsToClose() override {
        if (scanData->Record() != nullptr) scanData->Record()->flags |= SCAN_FLAG_READ_TO_CLOSE;
    }

    StreamAnswer OnBodyPhase(StreamDirection direction, StreamStatus status, CHttpTransaction* t) override {
        Session* self = this;
        self->ReadMetadata(t);
        if (t != nullptr && (status == STREAM_COMPLETE || status == STREAM_NEED_MORE)) {
            const CHttpFieldManager& fields =
                direction == 0 ? static_cast<const CHttpFieldManager&>(t->request) : t->response;
            if (fields.GetBodyLength() > 0) {
                const uint8_t* body = fields.GetBodyData();
                self->sink = self->sink + body[0] + body[fields.GetBodyLength() - 1];
                if (status == STREAM_COMPLETE) self->scanData->CopyBody(body, fields.GetBodyLength());
            }
        }
        return status == STREAM_COMPLETE && direction == 1 && self->stopAfterResponse ? STREAM_STOP : STREAM_GO_ON;
    }
};

void NewDigestRecord(CHttpScanData& scanData) {
    if (scanData.NewRecord() == SCAN_DATA_OK) scanData.Record()->flags |= SCAN_FLAG_WANT_DIGEST;
}

// The host takes the record, may drop an item or add one, and gives it back.
void HandOver(CHttpScanData& scanData, uint8_t how) {
    ScanRecord* record = scanData.DetachRecord();
    if (record == nullptr) return;
    if ((how & 1) != 0 && record->itemList != nullptr) {
        ScanItem* first = record->itemList;
        record->itemList = first->next;
        HostFree(first->data);
        HostFree(first);
    }
    if ((how & 2) != 0) {
        auto* item = static_cast<ScanItem*>(HostAlloc(sizeof(ScanItem)));
        auto* data = static_cast<char*>(HostAlloc(4));
        if (item != nullptr && data != nullptr) {
            std::memset(item, 0, sizeof(ScanItem));
            std::memcpy(data, "hst", 4);
            item->kind = SCAN_ITEM_HEADER_LINE;
            item->storage = SCAN_STORAGE_MEMORY;
            item->data = data;
            item->length = 3;
            item->next = record->itemList;
            record->itemList = item;
        } else {
            HostFree(item);
            HostFree(data);
        }
    }
    scanData.AttachRecord(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    const uint8_t configByte = next();
    const uint8_t policy = next();

    CHttpHandlerConfig config;
    config.maxHeaderLines = kHeaderLines[configByte & 3];
    config.maxRequestBodySize = kLimits[(configByte >> 2) & 3];
    config.maxResponseBodySize = kLimits[(configByte >> 4) & 3];
    config.partialResponseScan = (configByte >> 6) & 1;
    config.unframedResponseScan = (configByte >> 7) & 1;
    const uint32_t scheme = (policy >> 2) & 1;

    {
        auto* scanData = new CHttpScanData(&HostAlloc, &HostFree);
        {
            Session session;
            session.scanData = scanData;
            session.stopAfterResponse = (policy & 2) != 0;
            session.processor.SetConfig(&config);
            session.processor.SetStreamKey(kKey);
            session.processor.SetEvents(&session);
            if ((policy & 1) != 0) NewDigestRecord(*scanData);

            while (at < size) {
                const uint8_t op = next();
                const uint8_t lengthByte = next();
                size_t length = (op & 0x10) != 0 ? size_t{lengthByte} * 64 + 1 : size_t{lengthByte} + 1;
                if (length > size - at) length = size - at;
                if ((op & 0x02) != 0) NewDigestRecord(*scanData);
                if ((op & 0x08) != 0) StreamProcessorPeer::ClearTransactions(session.processor);
                if ((op & 0x20) != 0) HandOver(*scanData, lengthByte);
                session.headAnswer = (op & 0x04) != 0 ? 0 : 1;
                session.processor.ProcessChunk(length == 0 ? nullptr : data + at, static_cast<uint32_t>(length), kKey,
                                               static_cast<StreamDirection>(op & 1), scheme);
                at += length;
            }
        }
        delete scanData;
    }
    if (g_liveBlocks != 0) {
        // Host memory outlived its container.
        __builtin_trap();
    }
    return 0;
}
