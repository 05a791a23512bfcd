#include "stream/HttpStreamProcessor.h"

#include <cstring>

#include "session/HttpScanData.h"
#include "session/HttpSession.h"

CHttpStreamProcessor::CHttpStreamProcessor() {
    Sha1Reset(&digestContext_);
    std::memset(digest_, 0, sizeof(digest_));
}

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

uint32_t CHttpStreamProcessor::ProcessChunk(const uint8_t* data, uint32_t length, int32_t streamKey,
                                            uint32_t direction, uint32_t scheme, int32_t* resultSlot) {
    if (data == nullptr || length == 0) return STREAM_INVALID;
    TransactionLookup lookup{streamKey, direction, nullptr};
    if (transactions_.FindOrCreate(&lookup) != TABLE_OK) return STREAM_ERROR;
    scheme_ = scheme;

    CHttpTransaction& t = *lookup.transaction;
    const bool request = direction == 0;
    ChunkCursor cursor{data,
                       length,
                       request ? static_cast<CHttpFieldManager*>(&t.request) : &t.response,
                       request ? &t.requestLine : &t.responseLine,
                       request ? &t.requestChunked : &t.responseChunked};
    CHttpFieldManager* fieldManager = cursor.fieldManager;

    if (!fieldManager->IsHeadComplete()) {
        const uint32_t head = ParseHead(&cursor);
        int32_t proceed = 1;
        if (headCallback_ != nullptr) proceed = headCallback_(callbackContext_, direction, head, resultSlot);
        if (proceed == 0 || !fieldManager->IsHeadComplete()) return head;
    }
    // The body phase may clear the table (204, 304): nothing touches the
    // transaction after it.
    const uint32_t body = request ? ProcessRequestBody(&cursor) : ProcessResponseBody(&cursor);
    if (bodyCallback_ != nullptr) bodyCallback_(callbackContext_, direction, body, resultSlot);
    return body;
}

int32_t CHttpStreamProcessor::UpdateBodyDigest(const uint8_t* data, uint32_t count) {
    const ScanRecord* record = CurrentRecord();
    if (record == nullptr || (record->flags & SCAN_FLAG_WANT_DIGEST) == 0) return SHA1_OK;
    return Sha1Update(&digestContext_, data, count);
}

int32_t CHttpStreamProcessor::ComputeBodyDigest(uint8_t digest[Sha1Digest::kDigestSize]) {
    return Sha1Finish(&digestContext_, digest);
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
        }
    }
    Sha1Reset(&digestContext_);
    return rc;
}
