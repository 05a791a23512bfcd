#include "stream/HttpStreamProcessor.h"

#include <cstring>
#include <new>

#include "frame/Trace.h"
#include "session/HttpScanData.h"
#include "session/HttpSession.h"

CHttpStreamProcessor::CHttpStreamProcessor() { std::memset(digest_, 0, sizeof(digest_)); }

CHttpStreamProcessor::~CHttpStreamProcessor() {
    headCallback_ = nullptr;
    bodyCallback_ = nullptr;
}

void CHttpStreamProcessor::Bind(CHttpSession* session) {
    session_ = session;
    config_ = &session->Config();
    scanData_ = session->ScanDataSlot();
    SetCallbacks(session, &CHttpSession::HeadEventCallback, &CHttpSession::BodyEventCallback);
}

void CHttpStreamProcessor::SetCallbacks(void* context, StreamCallback head, StreamCallback body) {
    callbackContext_ = context;
    headCallback_ = head;
    bodyCallback_ = body;
}

const CHttpHandlerConfig& CHttpStreamProcessor::Config() const {
    static const CHttpHandlerConfig defaults;
    return config_ != nullptr ? *config_ : defaults;
}

ScanRecord* CHttpStreamProcessor::CurrentRecord() const {
    return (scanData_ != nullptr && *scanData_ != nullptr) ? (*scanData_)->Record() : nullptr;
}

uint32_t CHttpStreamProcessor::ProcessChunk(const uint8_t* data, uint32_t length, int32_t streamKey, uint32_t direction,
                                            uint32_t scheme, int32_t* resultSlot) {
    QTRACE(STREAM_CHUNK_ENTER, TraceI32(streamKey), TraceU32(direction), TraceU32(length));
    if (data == nullptr || length == 0) {
        QTRACE(STREAM_CHUNK_EMPTY, TraceU32(length));
        return STREAM_INVALID;
    }
    TransactionLookup lookup{streamKey, direction, nullptr};
    if (const int32_t rc = transactions_.FindOrCreate(&lookup); rc != TABLE_OK) {
        QTRACE(STREAM_CHUNK_NO_TRANSACTION, TraceI32(streamKey), TraceU32(direction), TraceI32(rc));
        return STREAM_ERROR;
    }
    scheme_ = scheme;

    CHttpTransaction& t = *lookup.transaction;
    const bool request = direction == 0;
    ChunkCursor cursor{data, length, request ? static_cast<CHttpFieldManager*>(&t.request) : &t.response,
                       request ? &t.requestLine : &t.responseLine, request ? &t.requestChunked : &t.responseChunked};
    CHttpFieldManager* fieldManager = cursor.fieldManager;

    if (!fieldManager->IsHeadComplete()) {
        const uint32_t head = ParseHead(&cursor);
        QTRACE(STREAM_HEAD_PHASE, TraceU32(direction), TraceU32(head), TraceU32(fieldManager->GetHeadBytes()));
        int32_t proceed = 1;
        if (headCallback_ != nullptr) proceed = headCallback_(callbackContext_, direction, head, resultSlot);
        if (proceed == 0 || !fieldManager->IsHeadComplete()) {
            QTRACE(STREAM_CHUNK_EXIT, TraceU32(head));
            return head;
        }
    }
    // The body phase may clear the table (204, 304): nothing touches the
    // transaction after it.
    const uint32_t body = request ? ProcessRequestBody(&cursor) : ProcessResponseBody(&cursor);
    QTRACE(STREAM_BODY_PHASE, TraceU32(direction), TraceU32(body));
    QTRACE_IF(body == STREAM_COMPLETE, STREAM_BODY_COMPLETE, TraceU32(direction),
              TraceU32(fieldManager->GetBodyLength()));
    QTRACE_IF(body == STREAM_LIMIT, STREAM_BODY_LIMIT, TraceU32(fieldManager->GetBodyLength()),
              TraceU32(fieldManager->GetContentLength()),
              TraceU32(request ? Config().maxRequestBodySize : Config().maxResponseBodySize));
    if (bodyCallback_ != nullptr) bodyCallback_(callbackContext_, direction, body, resultSlot);
    QTRACE(STREAM_CHUNK_EXIT, TraceU32(body));
    return body;
}

int32_t CHttpStreamProcessor::UpdateBodyDigest(const uint8_t* data, uint32_t count) {
    const ScanRecord* record = CurrentRecord();
    if (record == nullptr || (record->flags & SCAN_FLAG_WANT_DIGEST) == 0) return SHA1_OK;
    Sha1Digest* context = DigestContext();
    if (context == nullptr) {
        digestLost_ = true;
        return SHA1_NULL;
    }
    return Sha1Update(context, data, count);
}

int32_t CHttpStreamProcessor::ComputeBodyDigest(uint8_t digest[Sha1Digest::kDigestSize]) {
    Sha1Digest* context = digestLost_ ? nullptr : DigestContext();
    return context != nullptr ? Sha1Finish(context, digest) : SHA1_NULL;
}

Sha1Digest* CHttpStreamProcessor::DigestContext() {
    if (!digestContext_) {
        // Without memory the digest fails like any other digest failure.
        digestContext_.reset(new (std::nothrow) Sha1Digest);
        if (digestContext_) Sha1Reset(digestContext_.get());
    }
    return digestContext_.get();
}

int32_t CHttpStreamProcessor::FinishBodyDigest() {
    int32_t rc = SHA1_OK;
    const ScanRecord* record = CurrentRecord();
    if (record != nullptr && (record->flags & SCAN_FLAG_WANT_DIGEST) != 0) {
        uint8_t digest[Sha1Digest::kDigestSize];
        rc = ComputeBodyDigest(digest);
        if (rc == SHA1_OK) {
            std::memcpy(digest_, digest, sizeof(digest_));
            (*scanData_)->SetBodyDigest(digest_);
            QTRACE(STREAM_DIGEST_STORED);
        } else {
            QTRACE(STREAM_DIGEST_FAILED, TraceI32(rc));
        }
    }
    digestContext_.reset();
    digestLost_ = false;
    return rc;
}
