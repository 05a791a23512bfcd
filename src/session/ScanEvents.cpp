// When the session scans: the two stream callbacks, the result of the running
// call, and the scan requests that go to the host.
#include "platform/Platform.h"
#include "session/HttpScanData.h"
#include "session/HttpSession.h"
#include "trace/Trace.h"

namespace {

// How strongly a result speaks for the chunk: a block, an action or a stop
// ends the call; a failure outweighs every pass or wait of the same call.
int Weight(ResultCode result) {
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

StreamAnswer CHttpSession::OnHeadPhase(StreamDirection direction, StreamStatus status, CHttpTransaction* transaction) {
    QTRACE(SESSION_HEAD_EVENT_ENTER, TraceU32(direction), TraceU32(status));
    const StreamAnswer answer = OnHeadEvent(direction, status, transaction);
    QTRACE(SESSION_HEAD_EVENT_EXIT, TraceI32(answer), TraceI32(callResult_));
    return answer;
}

StreamAnswer CHttpSession::OnBodyPhase(StreamDirection direction, StreamStatus status, CHttpTransaction* transaction) {
    QTRACE(SESSION_BODY_EVENT_ENTER, TraceU32(direction), TraceU32(status));
    const StreamAnswer answer = OnBodyEvent(direction, status, transaction);
    QTRACE(SESSION_BODY_EVENT_EXIT, TraceI32(answer), TraceI32(callResult_));
    return answer;
}

bool CHttpSession::DigestWanted() const {
    const ScanRecord* record = CurrentRecord();
    return record != nullptr && (record->flags & SCAN_FLAG_WANT_DIGEST) != 0;
}

void CHttpSession::DropDigestWish() { SetRecordFlag(SCAN_FLAG_WANT_DIGEST, false); }

void CHttpSession::BodyRunsToClose() { SetRecordFlag(SCAN_FLAG_READ_TO_CLOSE, true); }

// Null covers both a missing container and a container without a record, so callers need one test
// for the two cases.
ScanRecord* CHttpSession::CurrentRecord() const { return scanData_ != nullptr ? scanData_->Record() : nullptr; }

void CHttpSession::Raise(ResultCode result) {
    if (Weight(result) < Weight(callResult_)) {
        QTRACE(SESSION_RESULT_KEPT, TraceI32(callResult_), TraceI32(result));
        return;
    }
    callResult_ = result;
}

void CHttpSession::SetRecordFlag(uint32_t flag, bool on) const {
    ScanRecord* record = CurrentRecord();
    if (record == nullptr) return;
    if (on) {
        record->flags |= flag;
    } else {
        record->flags &= ~flag;
    }
}

// The flag tells the host which kind of scan this is and must not leak into the next one. The
// record is looked up again after the scan, because the host may have handed back a different one;
// the flag is cleared on whichever record is held then.
int32_t CHttpSession::ScanWithFlag(uint32_t flag) {
    SetRecordFlag(flag, true);
    const int32_t verdict = RequestScan();
    SetRecordFlag(flag, false);
    return verdict;
}

StreamAnswer CHttpSession::StopInspection(StreamCause cause, StreamDirection direction) {
    Raise(QUOR_STOP_INSPECTION);
    if (stopCause_ == CAUSE_NONE) {
        stopCause_ = cause;
        QTRACE(SESSION_STOPPED, TraceStr(ToString(cause)), TraceU32(direction));
    }
    return STREAM_STOP;
}

void CHttpSession::FailIfShort(StreamDirection direction) {
    if (!recordShort_) return;
    Raise(QUOR_FAILED);
    QTRACE(SESSION_ANOMALY, TraceStr(ToString(CAUSE_NO_MEMORY)), TraceU32(direction), TraceI32(callResult_));
}

void CHttpSession::ReportAnomalies(CHttpFieldManager& fields, StreamDirection direction) {
    for (uint32_t fresh = fields.TakeNewAnomalies(); fresh != 0; fresh &= fresh - 1) {
        const auto cause = static_cast<StreamCause>(__builtin_ctz(fresh));
        // Peers read such a message differently: a host that closes on
        // failures closes, one that goes on has it inspected by the longest
        // reading.
        if (cause == CAUSE_AMBIGUOUS_FRAMING || cause == CAUSE_NO_MEMORY) Raise(QUOR_FAILED);
        QTRACE(SESSION_ANOMALY, TraceStr(ToString(cause)), TraceU32(direction), TraceI32(callResult_));
    }
}

StreamAnswer CHttpSession::ReportStreamFailure(StreamDirection direction, StreamStatus status) {
    if (status == STREAM_LIMIT) {
        QTRACE(SESSION_INSPECTION_STOPPED, TraceU32(status), TraceU32(direction));
        return StopInspection(streamProcessor_.StopCause(), direction);
    }
    if (status == STREAM_BAD_LINE) {
        // The message ends with its bad line; the stream goes on behind it.
        Raise(QUOR_FAILED);
        QTRACE(SESSION_ANOMALY, TraceStr(ToString(CAUSE_BAD_LINE)), TraceU32(direction), TraceI32(callResult_));
        return STREAM_GO_ON;
    }
    QTRACE(SESSION_STREAM_FAILED, TraceU32(status), TraceU32(direction));
    Raise(QUOR_FAILED);
    return STREAM_GO_ON;
}

StreamAnswer CHttpSession::NothingToScan(StreamDirection direction) {
    QTRACE(SESSION_NO_SCAN_DATA, TraceU32(direction));
    Raise(QUOR_PENDING);
    return STREAM_GO_ON;
}

StreamAnswer CHttpSession::OnHeadEvent(StreamDirection direction, StreamStatus status, CHttpTransaction* transaction) {
    switch (status) {
        case STREAM_COMPLETE:
            break;
        case STREAM_NEED_MORE:
            Raise(QUOR_PENDING);
            return STREAM_GO_ON;
        default:
            return ReportStreamFailure(direction, status);
    }
    if (direction == STREAM_REQUEST) {
        requestTime_ = platform::SystemTimeAsFileTime();
        transaction->requestTime = requestTime_;
    }
    const StreamAnswer answer = ScanHead(direction, transaction);
    FailIfShort(direction);
    ReportAnomalies(
        direction == STREAM_REQUEST ? static_cast<CHttpFieldManager&>(transaction->request) : transaction->response,
        direction);
    return answer;
}

StreamAnswer CHttpSession::ScanHead(StreamDirection direction, CHttpTransaction* transaction) {
    if (scanData_ == nullptr) return NothingToScan(direction);
    const uint32_t hostDirection = HostDirectionOf(direction);
    if (direction == STREAM_REQUEST) {
        BuildScanRecord(hostDirection, SCAN_REQUEST_HEAD, *transaction);
        return ApplyVerdict(hostDirection, ScanWithFlag(SCAN_FLAG_HEAD_SCAN));
    }
    // The host asks for a first look at a response head while work of its
    // own is pending on the last record.
    ScanRecord* previous = CurrentRecord();
    const int32_t pending = previous != nullptr ? HostPendingOf(previous).load() : 0;
    if (pending > 0) {
        QTRACE(SESSION_PRE_HEAD_SCAN, TraceI32(pending));
        BuildScanRecord(hostDirection, SCAN_RESPONSE_PRE_HEAD, *transaction);
        const int32_t first = ScanWithFlag(SCAN_FLAG_PRE_HEAD_SCAN);
        if (first != VERDICT_PASS) return ApplyVerdict(hostDirection, first);
        if (ScanRecord* record = CurrentRecord()) record->scanPoint = SCAN_RESPONSE_HEAD;
        return ApplyVerdict(hostDirection, ScanWithFlag(SCAN_FLAG_HEAD_SCAN));
    }
    BuildScanRecord(hostDirection, SCAN_RESPONSE_HEAD, *transaction);
    return ApplyVerdict(hostDirection, ScanWithFlag(SCAN_FLAG_HEAD_SCAN));
}

bool CHttpSession::RecordIsOf(const CHttpTransaction& t, StreamDirection direction) const {
    return recordSerial_ == t.serial && recordDirection_ == direction;
}

int32_t CHttpSession::ScanBodySoFar(StreamDirection direction, uint32_t scanPoint, uint32_t flag,
                                    const CHttpTransaction& t) {
    const CHttpFieldManager& fields = *CHttpStreamProcessor::Facts(t, static_cast<StreamDirection>(direction)).fields;
    // A body cut at the limit is scanned at its end all the same, with what
    // was kept and its digest over every byte.
    if (fields.GetBodyLength() == 0 && !(fields.IsBodyCut() && fields.IsBodyComplete())) {
        if (ScanRecord* record = CurrentRecord(); record != nullptr && RecordIsOf(t, direction)) {
            record->scanPoint = scanPoint;
        }
        return VERDICT_PASS;
    }
    if (CurrentRecord() != nullptr && !RecordIsOf(t, direction)) {
        // Another message's head was scanned since this one's (pipelined or
        // early answers): its record would describe the wrong message.
        QTRACE(SESSION_BODY_RECORD_REBUILT, TraceU32(direction));
        BuildScanRecord(HostDirectionOf(direction), scanPoint, t);
    }
    if (ScanRecord* record = CurrentRecord()) {
        record->scanPoint = scanPoint;
        if (fields.IsBodyCut()) record->flags |= SCAN_FLAG_TEXT_CUT;
    }
    if (fields.GetBodyLength() != 0) {
        if (const int32_t rc = scanData_->CopyBody(fields.GetBodyData(), fields.GetBodyLength()); rc != SCAN_DATA_OK) {
            QTRACE(SESSION_BODY_NOT_COPIED, TraceU32(fields.GetBodyLength()), TraceI32(rc));
            // Without host memory the body would go unscanned silently; a
            // record whose items the host took has no body to give.
            recordShort_ = rc == SCAN_DATA_NO_MEMORY;
            return VERDICT_PASS;
        }
    }
    return flag != 0 ? ScanWithFlag(flag) : RequestScan();
}

StreamAnswer CHttpSession::OnBodyEvent(StreamDirection direction, StreamStatus status, CHttpTransaction* transaction) {
    if (transaction == nullptr) return ReportStreamFailure(direction, STREAM_ERROR);
    const CHttpTransaction& t = *transaction;
    const uint32_t hostDirection = HostDirectionOf(direction);
    // The host's wish on another message's record is not this body's.
    auto bodyScanSkipped = [&] {
        const ScanRecord* record = CurrentRecord();
        return record != nullptr && RecordIsOf(t, direction) && (record->flags & SCAN_FLAG_NO_BODY_SCAN) != 0 &&
               (record->flags & SCAN_FLAG_HOST_SUBMIT) == 0;
    };
    switch (status) {
        case STREAM_COMPLETE: {
            if (scanData_ == nullptr) return NothingToScan(direction);
            // The body's digest reaches the record of its own message only.
            if (RecordIsOf(t, direction)) scanData_->SetBodyDigest(CHttpStreamProcessor::DigestOf(&t, direction));
            int32_t verdict = VERDICT_PASS;
            if (!bodyScanSkipped()) {
                verdict = ScanBodySoFar(direction, direction == STREAM_REQUEST ? SCAN_REQUEST_BODY : SCAN_RESPONSE_BODY,
                                        SCAN_FLAG_BODY_SCAN, t);
            } else {
                QTRACE(SESSION_BODY_SCAN_SKIPPED, TraceU32(CurrentRecord()->flags));
            }
            QTRACE_IF(direction == STREAM_RESPONSE, SESSION_RESPONSE_DONE);
            const StreamAnswer answer = ApplyVerdict(hostDirection, verdict);
            FailIfShort(direction);
            ReportAnomalies(transaction->Message(direction), direction);
            // The verdict's replacement is written; the copy has served.
            scanData_->ReleaseBody();
            return answer;
        }
        case STREAM_NEED_MORE: {
            Raise(QUOR_PENDING);
            if (!earlyResponseBodyScan_ || direction != STREAM_RESPONSE || scanData_ == nullptr || bodyScanSkipped()) {
                return STREAM_GO_ON;
            }
            QTRACE(SESSION_EARLY_BODY_SCAN, TraceU32(t.response.GetBodyLength()));
            const int32_t verdict = ScanBodySoFar(direction, SCAN_RESPONSE_BODY, 0, t);
            const StreamAnswer answer = verdict != VERDICT_PASS ? ApplyVerdict(hostDirection, verdict) : STREAM_GO_ON;
            FailIfShort(direction);
            return answer;
        }
        default:
            return ReportStreamFailure(direction, status);
    }
}

int32_t CHttpSession::RequestScan() {
    ScanRequest request{};
    request.requestKind = SCAN_REQUEST_KIND;
    request.requestVariant = SCAN_REQUEST_VARIANT;
    request.recordSize = SCAN_RECORD_SIZE;
    // The trace must run before DetachRecord, which takes the record out of the container.
    QTRACE(SESSION_SCAN_REQUEST, TraceU32(CurrentRecord() != nullptr ? CurrentRecord()->scanPoint : 0),
           TraceU32(CurrentRecord() != nullptr ? CurrentRecord()->flags : 0));
    request.record = scanData_->DetachRecord();
    // The table the session was made with, whatever a later QuorInit brought.
    const int32_t verdict = hostTable_->Scan(hostContext_, &request);
    // Without a record there is nothing to attach, and the host's verdict gives way to
    // kVerdictNoRecord.
    if (request.record == nullptr) {
        QTRACE(SESSION_SCAN_NO_RECORD, TraceI32(verdict));
        return kVerdictNoRecord;
    }
    scanData_->AttachRecord(request.record);
    QTRACE(SESSION_SCAN_VERDICT, TraceI32(verdict), TraceI32(HostPendingOf(request.record).load()));
    return verdict;
}
