// What a scan record holds: a fresh record for a message of a transaction,
// with what the host asked to carry over from the last one, the connection's
// facts and the message's head items.
#include <algorithm>
#include <cstring>

#include "session/HttpScanData.h"
#include "session/HttpSession.h"
#include "trace/Trace.h"

namespace {

constexpr uint32_t kCarriedFlags = SCAN_FLAG_CARRY_4000 | SCAN_FLAG_CARRY_20000 | SCAN_FLAG_CARRY_40000 |
                                   SCAN_FLAG_CARRY_80000 | SCAN_FLAG_CARRY_100000;
// Offset of the flag byte in the host's output context that marks HTTPS.
constexpr size_t kOutputContextSecureByte = 12;

}  // namespace

void CHttpSession::BuildScanRecord(uint32_t hostDirection, uint32_t scanPoint, const CHttpTransaction& t) {
    QTRACE(SESSION_BUILD_RECORD_ENTER, TraceU32(hostDirection), TraceU32(scanPoint));
    const TraceOnExit exitTrace([this] {
        QTRACE(SESSION_BUILD_RECORD_EXIT, TraceU32(static_cast<uint32_t>(scanData_->Items().size())),
               TraceU32(CurrentRecord() != nullptr ? CurrentRecord()->flags : 0));
    });
    uint32_t oldFlags = 0;
    // The new record is zero-filled, so the field's last byte ends the copy.
    char carried[SCAN_CARRIED_TEXT_SIZE - 1];
    bool carries = false;
    int32_t pending = 0;
    if (ScanRecord* old = CurrentRecord()) {
        oldFlags = old->flags & kCarriedFlags;
        std::memcpy(carried, old->carriedText, sizeof carried);
        carries = true;
        pending = HostPendingOf(old).load();
    }

    // A record that lost a part for want of host memory makes its scan fail.
    recordShort_ = scanData_->NewRecord() != SCAN_DATA_OK;
    ScanRecord* record = CurrentRecord();
    if (record != nullptr) {
        record->scanPoint = scanPoint;
        uint32_t flags = oldFlags & SCAN_FLAG_CARRY_100000;
        if (oldFlags & SCAN_FLAG_CARRY_40000) {
            flags |= SCAN_FLAG_CARRY_40000;
        } else {
            flags |= oldFlags & SCAN_FLAG_CARRY_4000;
            if (scanPoint != SCAN_REQUEST_HEAD) flags |= oldFlags & (SCAN_FLAG_CARRY_20000 | SCAN_FLAG_CARRY_80000);
        }
        record->flags |= flags;
        if (carries) std::memcpy(record->carriedText, carried, sizeof carried);
        if (scanPoint != SCAN_REQUEST_HEAD) HostPendingOf(record).exchange(pending);
        record->direction = hostDirection;
    } else {
        QTRACE(SESSION_BUILD_RECORD_NO_RECORD);
    }

    const StreamDirection direction = StreamDirectionOf(static_cast<int32_t>(hostDirection));
    recordSerial_ = t.serial;
    recordDirection_ = direction;
    const MessageFacts facts = CHttpStreamProcessor::Facts(t, direction);
    // The texts are read in place; only the URL is assembled, into a buffer
    // the session keeps.
    streamProcessor_.BuildUrl(&t, scratch_);
    scanData_->SetUrl(scratch_.c_str(), static_cast<uint32_t>(scratch_.size()));
    scanData_->SetReferer(facts.referer);
    scanData_->SetUserAgent(facts.userAgent);

    if (record != nullptr) {
        record->localAddress = localAddress_;
        record->remoteAddress = remoteAddress_;
        record->localPort = static_cast<uint16_t>(localPort_);
        record->remotePort = static_cast<uint16_t>(remotePort_);
        record->secure = secure_;
        if (secure_ == 1 && outputContext_ != nullptr &&
            static_cast<const unsigned char*>(outputContext_)[kOutputContextSecureByte] != 0) {
            record->flags |= SCAN_FLAG_SECURE_MARKED;
        }
        record->hostValue1 = hostValue1_;
        record->hostValue2 = hostValue2_;
    }
    // A message's digest reaches only records of that message: another's
    // would pin its verdict on this one.
    scanData_->SetBodyDigest(CHttpStreamProcessor::DigestOf(&t, direction));
    scanData_->SetIsGet(facts.method);
    if (record != nullptr) {
        // A response carries the time of the request it answers.
        record->requestTime = t.requestTime != 0 ? t.requestTime : requestTime_;
        record->hostTag1 = static_cast<uint32_t>(hostTag1_);
        record->hostTag2 = hostTag2_;
    }
    scanData_->SetLocation(facts.location);

    const int32_t line = direction == STREAM_REQUEST
                             ? scanData_->AddRequestLine(facts.startLine.data(), facts.startLine.size())
                             : scanData_->AddStatusLine(facts.startLine.data(), facts.startLine.size());
    recordShort_ = recordShort_ || line == SCAN_DATA_NO_MEMORY;
    // The host's bound on header lines limits what the record keeps; the
    // head was read to its end.
    const uint32_t lines = std::min(facts.fields->GetHeaderLineCount(), config_.maxHeaderLines);
    for (uint32_t i = 0; i < lines; ++i) {
        const std::string_view text = facts.fields->HeaderLine(i);
        recordShort_ = scanData_->AddHeaderLine(text.data(), text.size()) == SCAN_DATA_NO_MEMORY || recordShort_;
    }
    if (record != nullptr && (lines < facts.fields->GetHeaderLineCount() || facts.fields->IsHeadCut())) {
        record->flags |= SCAN_FLAG_TEXT_CUT;
    }
}
