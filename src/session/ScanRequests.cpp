// The session's half of the conversation between the stream processor and
// the host: when to scan, what the record holds, and what a verdict does.
#include <atomic>
#include <cstring>
#include <string>

#include "frame/HttpHandler.h"
#include "frame/Trace.h"
#include "platform/Platform.h"
#include "session/HttpScanData.h"
#include "session/HttpSession.h"

namespace {

// These are the flags taken from the old record at all; BuildScanRecord then decides by scan point
// which of them reach the new one. A flag outside this mask is lost with the old record.
constexpr uint32_t kCarriedFlags = SCAN_FLAG_CARRY_4000 | SCAN_FLAG_CARRY_20000 | SCAN_FLAG_CARRY_40000 |
                                   SCAN_FLAG_CARRY_80000 | SCAN_FLAG_CARRY_100000;
// Offset of the flag byte in the host's output context that marks HTTPS.
constexpr size_t kOutputContextSecureByte = 12;

// The host may change hostPending at any time, so it is only touched atomically.
std::atomic_ref<int32_t> HostPending(ScanRecord* record) {
    // The field is reached by its byte offset and viewed as int32_t, which has to match its size
    // and alignment for atomic_ref to work. While one such reference is in use, concurrent access
    // to the field must go through atomic_ref too.
    auto* field =
        reinterpret_cast<int32_t*>(reinterpret_cast<unsigned char*>(record) + offsetof(ScanRecord, hostPending));
    return std::atomic_ref<int32_t>(*field);
}

// Stream direction 0, the request, becomes host direction 1; anything else becomes 2, the
// response.
uint32_t HostDirection(uint32_t direction) { return direction == 0 ? 1 : 2; }

}  // namespace

// The callback signature carries the session as void*, so the pointer registered with it has to be
// a CHttpSession. The slot is read for the exit trace and may not be null.
int32_t CHttpSession::HeadEventCallback(void* session, uint32_t direction, uint32_t status, int32_t* slot,
                                        CHttpTransaction* t) {
    QTRACE(SESSION_HEAD_EVENT_ENTER, TraceU32(direction), TraceU32(status));
    const int32_t answer = static_cast<CHttpSession*>(session)->OnHeadEvent(direction, status, slot, t);
    QTRACE(SESSION_HEAD_EVENT_EXIT, TraceI32(answer), TraceI32(*slot));
    return answer;
}

int32_t CHttpSession::BodyEventCallback(void* session, uint32_t direction, uint32_t status, int32_t* slot,
                                        CHttpTransaction* t) {
    QTRACE(SESSION_BODY_EVENT_ENTER, TraceU32(direction), TraceU32(status));
    const int32_t answer = static_cast<CHttpSession*>(session)->OnBodyEvent(direction, status, slot, t);
    QTRACE(SESSION_BODY_EVENT_EXIT, TraceI32(answer), TraceI32(*slot));
    return answer;
}

// The answer is good only until the next NewRecord, DetachRecord or AttachRecord; callers ask
// again after a scan instead of keeping the pointer.
ScanRecord* CHttpSession::CurrentRecord() const { return scanData_ != nullptr ? scanData_->Record() : nullptr; }

namespace {

// How strongly a result speaks for the chunk: a block, an action or a stop
// ends the call; a failure outweighs every pass or wait of the same call.
int32_t Weight(int32_t result) {
    // Anything not named here, passes and waits among them, weighs 0 and can be replaced by any
    // later result.
    switch (result) {
        case QUOR_BLOCKED:
        case QUOR_HANDLED:
        case QUOR_STOP_INSPECTION:
            return 2;
        case QUOR_FAILED:
            return 1;
        default:
            return 0;
    }
}

}  // namespace

// Several events can write to one slot during a call. A sequence of pending, failed, pass ends as
// failed: failed replaces pending (1 against 0), then pass is turned away (0 against 1). On equal
// weight the later result is stored.
void CHttpSession::SetResult(int32_t* slot, int32_t result) {
    if (Weight(result) < Weight(*slot)) {
        QTRACE(SESSION_RESULT_KEPT, TraceI32(*slot), TraceI32(result));
        return;
    }
    *slot = result;
}

// Doing nothing without a record lets ScanWithFlag call this before and after a scan without
// testing whether the host gave the record back.
void CHttpSession::SetRecordFlag(uint32_t flag, bool on) const {
    ScanRecord* record = CurrentRecord();
    if (record == nullptr) return;
    if (on) {
        record->flags |= flag;
    } else {
        record->flags &= ~flag;
    }
}

// Setting and clearing are separate lookups, as RequestScan may leave another record, or none, in
// the container. Without the clearing, a head scan's flag would still be set when the same record
// is submitted for its body.
int32_t CHttpSession::ScanWithFlag(uint32_t flag) {
    SetRecordFlag(flag, true);
    const int32_t verdict = RequestScan();
    SetRecordFlag(flag, false);
    return verdict;
}

// Answers 0 to stop the stream layer and 1 to let it go on. Only a bad line or a limit stops it.
int32_t CHttpSession::ReportStreamFailure(uint32_t direction, uint32_t status, int32_t* slot) {
    if (status == STREAM_BAD_LINE || status == STREAM_LIMIT) {
        QTRACE(SESSION_INSPECTION_STOPPED, TraceU32(status), TraceU32(direction));
        SetResult(slot, QUOR_STOP_INSPECTION);
        return 0;
    }
    QTRACE(SESSION_STREAM_FAILED, TraceU32(status), TraceU32(direction));
    SetResult(slot, QUOR_FAILED);
    return 1;
}

// Chooses the scans for a finished head. A request head is scanned once; a response head is
// scanned twice if the host's pending count is above 0 and the first scan passes. An unfinished
// head just waits, and other states are failures.
int32_t CHttpSession::OnHeadEvent(uint32_t direction, uint32_t status, int32_t* slot, CHttpTransaction* t) {
    switch (status) {
        case STREAM_COMPLETE:
            break;
        case STREAM_NEED_MORE:
            SetResult(slot, QUOR_PENDING);
            return 1;
        default:
            return ReportStreamFailure(direction, status, slot);
    }
    const uint32_t h = HostDirection(direction);
    // This runs before BuildScanRecord, which prefers the transaction's own time and falls back on
    // requestTime_.
    if (h == 1) {
        requestTime_ = platform::SystemTimeAsFileTime();
        if (t != nullptr) t->requestTime = requestTime_;
    }
    if (scanData_ == nullptr) {
        // Nothing to fill or judge.
        QTRACE(SESSION_NO_SCAN_DATA, TraceU32(direction));
        SetResult(slot, QUOR_PENDING);
        return 1;
    }
    if (h == 1) {
        BuildScanRecord(1, SCAN_REQUEST_HEAD, t);
        return ApplyVerdict(1, ScanWithFlag(SCAN_FLAG_HEAD_SCAN), slot);
    }
    // The last record still belongs to an earlier message here. Its count has to be taken now,
    // since BuildScanRecord puts a new record in its place.
    ScanRecord* previous = CurrentRecord();
    const int32_t pending = previous != nullptr ? HostPending(previous).load() : 0;
    if (pending > 0) {
        QTRACE(SESSION_PRE_HEAD_SCAN, TraceI32(pending));
        BuildScanRecord(2, SCAN_RESPONSE_PRE_HEAD, t);
        // A block or other non-pass verdict on the first look is applied directly. After a pass
        // only the scan point changes, and the record goes out once more with the items it came
        // back with.
        const int32_t first = ScanWithFlag(SCAN_FLAG_PRE_HEAD_SCAN);
        if (first != VERDICT_PASS) return ApplyVerdict(2, first, slot);
        if (ScanRecord* record = CurrentRecord()) record->scanPoint = SCAN_RESPONSE_HEAD;
        return ApplyVerdict(2, ScanWithFlag(SCAN_FLAG_HEAD_SCAN), slot);
    }
    BuildScanRecord(2, SCAN_RESPONSE_HEAD, t);
    return ApplyVerdict(2, ScanWithFlag(SCAN_FLAG_HEAD_SCAN), slot);
}

int32_t CHttpSession::ScanBodySoFar(uint32_t direction, uint32_t scanPoint, uint32_t flag, const CHttpTransaction& t) {
    const CHttpFieldManager& fields = direction == 0 ? static_cast<const CHttpFieldManager&>(t.request) : t.response;
    // The cast gives both branches the base type, so the expression binds to the existing request
    // or response instead of making a copy.
    if (fields.GetBodyLength() == 0) {
        // An empty body has nothing to submit, but its record moves to the body's scan point. A
        // record of another message is left untouched.
        if (ScanRecord* record = CurrentRecord();
            record != nullptr && recordSerial_ == t.serial && recordDirection_ == direction) {
            record->scanPoint = scanPoint;
        }
        return VERDICT_PASS;
    }
    // Serial and direction must both match. If transaction 5's response body ends after
    // transaction 6's request head was scanned, the serials differ (6 against 5) and a record for
    // transaction 5 is built. The rebuild precedes CopyBody, so that the body joins the new
    // record's items.
    if (CurrentRecord() != nullptr && (recordSerial_ != t.serial || recordDirection_ != direction)) {
        // Another message's head was scanned since this one's (pipelined or
        // early answers): its record would describe the wrong message.
        QTRACE(SESSION_BODY_RECORD_REBUILT, TraceU32(direction));
        BuildScanRecord(HostDirection(direction), scanPoint, &t);
    }
    if (ScanRecord* record = CurrentRecord()) record->scanPoint = scanPoint;
    if (const int32_t rc = scanData_->CopyBody(fields.GetBodyData(), fields.GetBodyLength()); rc != SCAN_DATA_OK) {
        QTRACE(SESSION_BODY_NOT_COPIED, TraceU32(fields.GetBodyLength()), TraceI32(rc));
        return VERDICT_PASS;
    }
    // A flag of 0 submits the record unmarked, as the early scan of an unfinished body does.
    return flag != 0 ? ScanWithFlag(flag) : RequestScan();
}

int32_t CHttpSession::OnBodyEvent(uint32_t direction, uint32_t status, int32_t* slot, CHttpTransaction* t) {
    const uint32_t h = HostDirection(direction);
    // The lambda copies the pointer and follows it only when called, so it may be defined ahead of
    // the null test but must not be called before it.
    auto bodyScanSkipped = [this, direction, t] {
        const ScanRecord* record = CurrentRecord();
        // The host's wish on another message's record is not this body's.
        return record != nullptr && recordSerial_ == t->serial && recordDirection_ == direction &&
               (record->flags & SCAN_FLAG_NO_BODY_SCAN) != 0 && (record->flags & SCAN_FLAG_HOST_SUBMIT) == 0;
    };
    // STREAM_ERROR is neither a bad line nor a limit, so a missing transaction gives QUOR_FAILED
    // and the stream goes on.
    if (t == nullptr) return ReportStreamFailure(direction, STREAM_ERROR, slot);
    switch (status) {
        case STREAM_COMPLETE: {
            int32_t verdict = VERDICT_PASS;
            // ScanBodySoFar relies on this test, because it calls the container directly.
            if (scanData_ == nullptr) {
                QTRACE(SESSION_NO_SCAN_DATA, TraceU32(direction));
                SetResult(slot, QUOR_PENDING);
                return 1;
            }
            // A skipped scan leaves the verdict at VERDICT_PASS, which is then applied like one
            // from the host.
            if (!bodyScanSkipped()) {
                verdict =
                    ScanBodySoFar(direction, h == 1 ? SCAN_REQUEST_BODY : SCAN_RESPONSE_BODY, SCAN_FLAG_BODY_SCAN, *t);
            } else {
                QTRACE(SESSION_BODY_SCAN_SKIPPED, TraceU32(CurrentRecord()->flags));
            }
            QTRACE_IF(h == 2, SESSION_RESPONSE_DONE);
            return ApplyVerdict(h, verdict, slot);
        }
        case STREAM_NEED_MORE: {
            SetResult(slot, QUOR_PENDING);
            // Each condition here leaves the wait just stored as the result: early scans switched
            // off, a request body, no container, or a host that declined the body.
            if (!earlyResponseBodyScan_ || h != 2 || scanData_ == nullptr || bodyScanSkipped()) return 1;
            QTRACE(SESSION_EARLY_BODY_SCAN, TraceU32(t->response.GetBodyLength()));
            const int32_t verdict = ScanBodySoFar(direction, SCAN_RESPONSE_BODY, 0, *t);
            // Only a verdict other than a pass is applied early. A pass on part of a body says
            // nothing final, so the slot keeps its wait and the stream goes on.
            return verdict != VERDICT_PASS ? ApplyVerdict(2, verdict, slot) : 1;
        }
        default:
            return ReportStreamFailure(direction, status, slot);
    }
}

// Builds the record in a fixed order: save what carries over, replace the record, restore the
// carried parts, then add the connection's facts, the message's texts and its head items. The
// container has to exist. The record pointer may be null after NewRecord, so direct writes to it
// are guarded.
void CHttpSession::BuildScanRecord(uint32_t hostDirection, uint32_t scanPoint, const CHttpTransaction* t) {
    QTRACE(SESSION_BUILD_RECORD_ENTER, TraceU32(hostDirection), TraceU32(scanPoint));
    // Being tied to scope exit, the trace also covers the early return for a null transaction and
    // reports the final item count and flags.
    const TraceOnExit exitTrace([this] {
        QTRACE(SESSION_BUILD_RECORD_EXIT, TraceU32(static_cast<uint32_t>(scanData_->Items().size())),
               TraceU32(CurrentRecord() != nullptr ? CurrentRecord()->flags : 0));
    });
    uint32_t oldFlags = 0;
    // The new record is zero-filled, so the field's last byte ends the copy.
    char carried[SCAN_CARRIED_TEXT_SIZE - 1];
    bool carries = false;
    int32_t pending = 0;
    // Everything wanted from the old record is copied to locals first, because NewRecord puts an
    // end to it. With no old record, as on the first message, the flags and the count stay 0 and
    // no text is carried.
    if (ScanRecord* old = CurrentRecord()) {
        oldFlags = old->flags & kCarriedFlags;
        std::memcpy(carried, old->carriedText, sizeof carried);
        carries = true;
        pending = HostPending(old).load();
    }

    scanData_->NewRecord();
    ScanRecord* record = CurrentRecord();
    if (record != nullptr) {
        record->scanPoint = scanPoint;
        // Flag 40000 displaces 4000, 20000 and 80000, while 100000 is carried in any case. An old
        // set of 4000, 20000 and 100000 becomes 4000 and 100000 on a request head, and stays
        // complete on a response head. With 40000 added, only 40000 and 100000 remain at either
        // point.
        uint32_t flags = oldFlags & SCAN_FLAG_CARRY_100000;
        if (oldFlags & SCAN_FLAG_CARRY_40000) {
            flags |= SCAN_FLAG_CARRY_40000;
        } else {
            flags |= oldFlags & SCAN_FLAG_CARRY_4000;
            if (scanPoint != SCAN_REQUEST_HEAD) flags |= oldFlags & (SCAN_FLAG_CARRY_20000 | SCAN_FLAG_CARRY_80000);
        }
        record->flags |= flags;
        if (carries) std::memcpy(record->carriedText, carried, sizeof carried);
        // A request head starts without the old count, so work pending for an earlier message does
        // not follow it. For other scan points the count survives, which keeps it visible to later
        // events.
        if (scanPoint != SCAN_REQUEST_HEAD) HostPending(record).exchange(pending);
        record->direction = hostDirection;
    } else {
        QTRACE(SESSION_BUILD_RECORD_NO_RECORD);
    }

    // These two fields tie the record to its message; the body events compare against them before
    // using the record. They are set even if no record could be made.
    recordSerial_ = t != nullptr ? t->serial : 0;
    recordDirection_ = hostDirection == 1 ? 0 : 1;
    // The texts are read in place; only the URL is assembled, into a buffer
    // the session keeps.
    streamProcessor_.BuildUrl(t, scratch_);
    scanData_->SetUrl(scratch_.c_str(), static_cast<uint32_t>(scratch_.size()));
    // Referer and User-Agent are request headers in HTTP, so they come from the request even when
    // the record describes a response.
    scanData_->SetReferer(t != nullptr ? t->request.Referer() : std::string_view());
    scanData_->SetUserAgent(t != nullptr ? t->request.UserAgent() : std::string_view());

    if (record != nullptr) {
        record->localAddress = localAddress_;
        record->remoteAddress = remoteAddress_;
        // The ports are held in 32 bits but take 16 in the record, enough for the TCP range up to
        // 65535.
        record->localPort = static_cast<uint16_t>(localPort_);
        record->remotePort = static_cast<uint16_t>(remotePort_);
        record->secure = secure_;
        // The tests run from left to right, so the context is read only on a secure connection and
        // when it is not null. The host's context must then be at least 13 bytes long, since the
        // byte at offset 12 is read.
        if (secure_ == 1 && outputContext_ != nullptr &&
            static_cast<const unsigned char*>(outputContext_)[kOutputContextSecureByte] != 0) {
            record->flags |= SCAN_FLAG_SECURE_MARKED;
        }
        record->hostValue1 = hostValue1_;
        record->hostValue2 = hostValue2_;
    }
    // Another transaction's digest would pin its verdict on this one.
    scanData_->SetBodyDigest(streamProcessor_.DigestOf(t));
    scanData_->SetIsGet(streamProcessor_.MethodName(t));
    if (record != nullptr) {
        // A response carries the time of the request it answers.
        record->requestTime = t != nullptr && t->requestTime != 0 ? t->requestTime : requestTime_;
        record->hostTag1 = static_cast<uint32_t>(hostTag1_);
        record->hostTag2 = hostTag2_;
    }
    scanData_->SetLocation(t != nullptr ? t->response.Location() : std::string_view());

    // Without a transaction the record keeps the connection's facts and gets no head items.
    if (t == nullptr) return;
    // The start line is added ahead of the headers, because the writers below join the items in
    // list order.
    if (hostDirection == 1) {
        scanData_->AddRequestLine(t->request.RequestLine().data(), t->request.RequestLine().size());
    } else {
        scanData_->AddStatusLine(t->response.StatusLine().data(), t->response.StatusLine().size());
    }
    const CHttpFieldManager& fields =
        hostDirection == 1 ? static_cast<const CHttpFieldManager&>(t->request) : t->response;
    for (uint32_t i = 0; i < fields.GetHeaderLineCount(); ++i) {
        const std::string_view line = fields.HeaderLine(i);
        // Passing the length keeps bytes behind an embedded NUL and does not require the view to
        // end in one.
        scanData_->AddHeaderLine(line.data(), line.size());
    }
}

// Lends the record to the host for one Scan call. While the call runs the container does not hold
// it, so the host may change it, replace it or keep it. Whatever pointer is in the request
// afterwards decides what the container owns next.
int32_t CHttpSession::RequestScan() {
    ScanRequest request{};
    request.requestKind = SCAN_REQUEST_KIND;
    request.requestVariant = SCAN_REQUEST_VARIANT;
    request.recordSize = SCAN_RECORD_SIZE;
    // The scan point and flags are traced here because the record leaves the container two steps
    // later.
    QTRACE(SESSION_SCAN_REQUEST, TraceU32(CurrentRecord() != nullptr ? CurrentRecord()->scanPoint : 0),
           TraceU32(CurrentRecord() != nullptr ? CurrentRecord()->flags : 0));
    request.record = scanData_->DetachRecord();
    // The table the session was made with, whatever a later QuorInit brought.
    const int32_t verdict = hostTable_->Scan(hostContext_, &request);
    // A null record means that the host kept it or disposed of it. The verdict is traced but not
    // used, and -1 is answered in its place.
    if (request.record == nullptr) {
        QTRACE(SESSION_SCAN_NO_RECORD, TraceI32(verdict));
        return -1;
    }
    scanData_->AttachRecord(request.record);
    QTRACE(SESSION_SCAN_VERDICT, TraceI32(verdict), TraceI32(HostPending(request.record).load()));
    return verdict;
}

// Turns a verdict into an action, a result in the slot and an answer to the stream layer: 1 to go
// on, 0 to stop. Only a pass and an unknown verdict go on.
int32_t CHttpSession::ApplyVerdict(uint32_t hostDirection, int32_t verdict, int32_t* slot) {
    QTRACE(SESSION_APPLY_VERDICT_ENTER, TraceU32(hostDirection), TraceI32(verdict));
    const TraceOnExit exitTrace([slot] { QTRACE(SESSION_APPLY_VERDICT_EXIT, TraceI32(*slot)); });
    switch (verdict) {
        case VERDICT_PASS:
            // If an earlier phase of the same call left a failure or a block, SetResult keeps that
            // and the pass has no effect on the slot.
            SetResult(slot, QUOR_PASS);
            return 1;
        case VERDICT_REWRITE_HEAD:
            // WriteHeadText walks the container's items without a test of its own, so a missing
            // container has to be caught here.
            if (scanData_ == nullptr) {
                QTRACE(SESSION_NO_SCAN_DATA, TraceU32(hostDirection));
                SetResult(slot, QUOR_PENDING);
                return 0;
            }
            WriteHeadText(hostDirection);
            SetResult(slot, QUOR_HANDLED);
            return 0;
        case VERDICT_REPLACE_MESSAGE:
        case VERDICT_RESET_AND_REPLACE:
            // A failed reset changes nothing in the result.
            if (verdict == VERDICT_RESET_AND_REPLACE) ResetConnection();
            if (scanData_ == nullptr) {
                QTRACE(SESSION_NO_SCAN_DATA, TraceU32(hostDirection));
                SetResult(slot, QUOR_PENDING);
                return 0;
            }
            WriteMessageText();
            SetResult(slot, QUOR_HANDLED);
            return 0;
        case VERDICT_BLOCK:
            SetResult(slot, QUOR_BLOCKED);
            return 0;
        case VERDICT_STOP_INSPECTION:
            QTRACE(SESSION_VERDICT_STOP);
            SetResult(slot, QUOR_STOP_INSPECTION);
            return 0;
        case VERDICT_RESET:
            ResetConnection();
            SetResult(slot, QUOR_HANDLED);
            return 0;
        case VERDICT_HANDLED:
            SetResult(slot, QUOR_HANDLED);
            return 0;
        default:
            // The -1 for a missing record arrives here as well, unless a named verdict has that
            // value. The failure outweighs later passes of the same call, though the stream goes
            // on.
            QTRACE(SESSION_UNKNOWN_VERDICT, TraceI32(verdict));
            SetResult(slot, QUOR_FAILED);
            return 1;
    }
}

// Joins the text items into one head, with a line end after each and an empty line at the close.
// Two items of 14 and 7 bytes give 14 + 2 + 7 + 2 + 2 = 27 bytes.
void CHttpSession::WriteHeadText(uint32_t hostDirection) {
    std::string text;
    for (const ScanItem* item : scanData_->Items()) {
        // The body is not part of the head, and data in any other storage cannot be read as a
        // plain byte pointer.
        if (item->kind == SCAN_ITEM_BODY || item->storage != SCAN_STORAGE_MEMORY) continue;
        if (item->data != nullptr) text.append(static_cast<const char*>(item->data), item->length);
        text.append("\r\n");
    }
    text.append("\r\n");
    QTRACE(SESSION_WRITE_HEAD, TraceU32(hostDirection), TraceU32(static_cast<uint32_t>(text.size())));
    if (outputCallback_ == nullptr) {
        QTRACE(SESSION_NO_OUTPUT, TraceU32(static_cast<uint32_t>(text.size())));
        return;
    }
    // The head goes out in a single call, with 0 for no further piece. The pointer leads into the
    // local string, so it is valid only until this function returns.
    const int32_t rc = outputCallback_(outputContext_, hostDirection, reinterpret_cast<const uint8_t*>(text.data()),
                                       static_cast<uint32_t>(text.size()), 0, QUOR_OUTPUT_HEAD);
    QTRACE_IF(rc != 0, SESSION_OUTPUT_FAILED, TraceI32(rc));
}

// Writes the items as a whole message towards direction 2, the response side. Unlike WriteHeadText
// it adds no line end after an item, so the text lines go out exactly as the items hold them.
void CHttpSession::WriteMessageText() {
    std::string text;
    bool bodySeen = false;
    for (const ScanItem* item : scanData_->Items()) {
        // The separator depends on the item's kind and not on its storage: a body that is not in
        // memory still gets its empty line, just without the bytes.
        if (item->kind == SCAN_ITEM_BODY) {
            text.append("\r\n");
            bodySeen = true;
        }
        if (item->storage == SCAN_STORAGE_MEMORY && item->data != nullptr) {
            text.append(static_cast<const char*>(item->data), item->length);
        }
    }
    // A message without a body item still needs the empty line that ends its head. The text
    // therefore has at least 2 bytes, and the last call below is never empty.
    if (!bodySeen) text.append("\r\n");
    if (outputCallback_ == nullptr) {
        QTRACE(SESSION_NO_OUTPUT, TraceU32(static_cast<uint32_t>(text.size())));
        return;
    }

    // The last piece always carries kMaxPiece bytes when the text is longer.
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const size_t total = text.size();
    size_t position = 0;
    // Starts at 1 to count the final piece, which is sent after the loop.
    uint32_t pieces = 1;
    // A text of exactly kMaxPiece bytes skips the loop and goes out whole. The position never
    // passes the total, so the unsigned subtraction cannot wrap.
    while (total - position > kMaxPiece) {
        const size_t remaining = total - position;
        // The piece is cut short so that kMaxPiece bytes stay for the end. For 70000 bytes the
        // pieces are 31576, then 38424 - 31576 = 6848, then the final 31576.
        const size_t piece = remaining - kMaxPiece < kMaxPiece ? remaining - kMaxPiece : kMaxPiece;
        // The 1 announces that more follows; the call after the loop passes 0 and so ends the
        // message. A nonzero answer is traced, and the next piece is still sent.
        const int32_t rc =
            outputCallback_(outputContext_, 2, bytes + position, static_cast<uint32_t>(piece), 1, QUOR_OUTPUT_MESSAGE);
        QTRACE_IF(rc != 0, SESSION_OUTPUT_FAILED, TraceI32(rc));
        position += piece;
        ++pieces;
    }
    const int32_t rc = outputCallback_(outputContext_, 2, bytes + position, static_cast<uint32_t>(total - position), 0,
                                       QUOR_OUTPUT_MESSAGE);
    QTRACE_IF(rc != 0, SESSION_OUTPUT_FAILED, TraceI32(rc));
    QTRACE(SESSION_WRITE_MESSAGE, TraceU32(static_cast<uint32_t>(total)), TraceU32(pieces));
}
