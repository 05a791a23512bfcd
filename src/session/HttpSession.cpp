// SPDX-License-Identifier: MIT
// One connection's session: its life, the chunks it is fed, what the stream
// reports of them, the records it builds for the host's scans and what the
// verdicts do.
#include "session/HttpSession.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/Platform.h"
#include "session/HttpScanData.h"
#include "trace/Trace.h"

namespace {

constexpr uint32_t kCarriedFlags = SCAN_FLAG_CARRY_4000 | SCAN_FLAG_CARRY_20000 | SCAN_FLAG_CARRY_40000 |
                                   SCAN_FLAG_CARRY_80000 | SCAN_FLAG_CARRY_100000;

}  // namespace

CHttpSession::CHttpSession(const CHttpHandlerConfig& config)
    : config_(config), earlyResponseBodyScan_(config.ScansPartialResponses()) {}

// Inside a destructor this resolves to this class's own Close, not a derived override. After an
// earlier Close it returns at once.
CHttpSession::~CHttpSession() { Close(); }

bool CHttpSession::Init(const HostStart& host, void* handler, const ConnectionInfo* info, SessionOutputCallback output,
                        void* outputContext) {
    QTRACE(SESSION_INIT_ENTER, TracePtr(this), TracePtr(info));
    hostTable_ = host.table;
    moduleId_ = host.moduleId;
    writer_.Bind(output, outputContext);

    hostContext_ = hostTable_->OpenContext(moduleId_, handler, info);

    facts_.Take(info);
    if (hostContext_ == 0) {
        QTRACE(SESSION_INIT_NO_CONTEXT);
        return false;
    }

    streamProcessor_.SetEvents(this);
    streamProcessor_.SetConfig(&config_);
    streamProcessor_.SetStreamKey(static_cast<int32_t>(facts_.LocalPort()));
    scanData_ = new (std::nothrow) CHttpScanData(hostTable_->AllocMemory, hostTable_->FreeMemory);
    QTRACE_IF(scanData_ == nullptr, SESSION_INIT_NO_SCAN_DATA);
    // A body of announced length is collected where its item will be; with
    // no container to hand it to, it stays on the C heap.
    if (scanData_ != nullptr) {
        streamProcessor_.SetBodyMemory(BodyMemory{hostTable_->AllocMemory, hostTable_->FreeMemory});
    }
    QTRACE(SESSION_INIT_EXIT, TracePtr(this), TraceU64(hostContext_), TraceU32(facts_.LocalPort()));
    return true;
}

void CHttpSession::Close() {
    if (hostContext_ == 0) return;
    QTRACE(SESSION_CLOSE, TracePtr(this), TraceU64(hostContext_));
    if (hostTable_ != nullptr) {
        const int32_t rc = hostTable_->CloseContext(hostContext_);
        QTRACE_IF(rc != 0, SESSION_CLOSE_FAILED, TraceI32(rc));
        hostContext_ = 0;
    }
    delete scanData_;
    scanData_ = nullptr;
}

ResultCode CHttpSession::ScanData(const uint8_t* data, uint32_t length, int32_t direction) {
    const StreamDirection streamDirection = StreamDirectionOf(direction);
    QTRACE(SESSION_SCAN_DATA_ENTER, TraceU32(length), TraceI32(direction), TraceU32(streamDirection));
    // The host's Scan or output callback calling back in on this session
    // would pull the transaction away under the running call.
    if (scanning_) {
        QTRACE(SESSION_REENTERED, TraceU32(length));
        return QUOR_FAILED;
    }
    if (stopCause_ != CAUSE_NONE) {
        QTRACE(SESSION_STAYS_STOPPED, TraceU32(length), TraceStr(ToString(stopCause_)));
        return QUOR_STOP_INSPECTION;
    }
    if (lostReading_) {
        QTRACE(SESSION_STAYS_FAILED, TraceU32(length));
        return QUOR_FAILED;
    }
    // An exception leaves the connection's state half made.
    try {
        return Inspect(data, length, streamDirection);
    } catch (const std::bad_alloc&) {
        LoseReading(streamDirection);
        return QUOR_FAILED;
    } catch (...) {
        // The host's callback threw: the export's guard names it.
        lostReading_ = true;
        throw;
    }
}

void CHttpSession::LoseReading(StreamDirection direction) {
    if (lostReading_) return;
    lostReading_ = true;
    QTRACE(SESSION_ANOMALY, TraceStr(ToString(CAUSE_NO_MEMORY)), TraceU32(direction), TraceI32(QUOR_FAILED));
}

ResultCode CHttpSession::Inspect(const uint8_t* data, uint32_t length, StreamDirection streamDirection) {
    callResult_.Reset();
    if (streamProcessor_.LeftHttp()) {
        // A tunnel or another protocol after an upgrade: nothing to inspect.
        QTRACE(SESSION_NOT_HTTP, TraceU32(length));
        StopInspection(streamProcessor_.LeftHttpCause(), streamDirection);
        return callResult_.Value();
    }
    // Inside a tunnel the client's first bytes decide, whole or cut.
    std::string tunnelStart;
    if (streamProcessor_.TunnelPending()) {
        switch (streamProcessor_.EnterTunnel(data, length, streamDirection, &tunnelStart)) {
            case CHttpStreamProcessor::TUNNEL_LEFT:
                StopInspection(streamProcessor_.LeftHttpCause(), streamDirection);
                return callResult_.Value();
            case CHttpStreamProcessor::TUNNEL_UNDECIDED:
                return QUOR_PENDING;
            case CHttpStreamProcessor::TUNNEL_HTTP:
                data = reinterpret_cast<const uint8_t*>(tunnelStart.data());
                length = static_cast<uint32_t>(tunnelStart.size());
                break;
        }
    }
    struct Scanning {
        bool& flag;
        explicit Scanning(bool& f) : flag(f) { flag = true; }
        ~Scanning() { flag = false; }
    } scanning(scanning_);
    const StreamStatus status = streamProcessor_.ProcessChunk(data, length, static_cast<int32_t>(facts_.LocalPort()),
                                                              streamDirection, facts_.Secure());
    QTRACE(SESSION_SCAN_DATA_EXIT, TraceU32(status), TraceI32(callResult_.Value()));
    return callResult_.Value();
}

// ---- What the stream reports, and the scans it leads to ----

StreamAnswer CHttpSession::OnHeadPhase(StreamDirection direction, StreamStatus status, CHttpTransaction* transaction) {
    QTRACE(SESSION_HEAD_EVENT_ENTER, TraceU32(direction), TraceU32(status));
    const StreamAnswer answer = OnHeadEvent(direction, status, transaction);
    QTRACE(SESSION_HEAD_EVENT_EXIT, TraceI32(answer), TraceI32(callResult_.Value()));
    return answer;
}

StreamAnswer CHttpSession::OnBodyPhase(StreamDirection direction, StreamStatus status, CHttpTransaction* transaction) {
    QTRACE(SESSION_BODY_EVENT_ENTER, TraceU32(direction), TraceU32(status));
    const StreamAnswer answer = OnBodyEvent(direction, status, transaction);
    QTRACE(SESSION_BODY_EVENT_EXIT, TraceI32(answer), TraceI32(callResult_.Value()));
    return answer;
}

bool CHttpSession::DigestWanted() const {
    const ScanRecord* record = CurrentRecord();
    return record != nullptr && (record->flags & SCAN_FLAG_WANT_DIGEST) != 0;
}

void CHttpSession::DropDigestWish() { SetRecordFlag(SCAN_FLAG_WANT_DIGEST, false); }

void CHttpSession::BodyRunsToClose() { SetRecordFlag(SCAN_FLAG_READ_TO_CLOSE, true); }

ScanRecord* CHttpSession::CurrentRecord() const { return scanData_ != nullptr ? scanData_->Record() : nullptr; }

void CHttpSession::SetRecordFlag(uint32_t flag, bool on) const {
    ScanRecord* record = CurrentRecord();
    if (record == nullptr) return;
    if (on) {
        record->flags |= flag;
    } else {
        record->flags &= ~flag;
    }
}

int32_t CHttpSession::ScanWithFlag(uint32_t flag) {
    SetRecordFlag(flag, true);
    const int32_t verdict = RequestScan();
    SetRecordFlag(flag, false);
    return verdict;
}

StreamAnswer CHttpSession::StopInspection(StreamCause cause, StreamDirection direction) {
    callResult_.Raise(QUOR_STOP_INSPECTION);
    if (stopCause_ == CAUSE_NONE) {
        stopCause_ = cause;
        QTRACE(SESSION_STOPPED, TraceStr(ToString(cause)), TraceU32(direction));
    }
    return STREAM_STOP;
}

void CHttpSession::FailIfShort(StreamDirection direction) {
    if (!recordShort_) return;
    callResult_.Raise(QUOR_FAILED);
    QTRACE(SESSION_ANOMALY, TraceStr(ToString(CAUSE_NO_MEMORY)), TraceU32(direction), TraceI32(callResult_.Value()));
}

void CHttpSession::ReportAnomalies(CHttpFieldManager& fields, StreamDirection direction) {
    for (uint32_t fresh = fields.TakeNewAnomalies(); fresh != 0; fresh &= fresh - 1) {
        const auto cause = static_cast<StreamCause>(__builtin_ctz(fresh));
        // Peers read such a message differently: a host that closes on
        // failures closes, one that goes on has it inspected by the longest
        // reading.
        if (cause == CAUSE_AMBIGUOUS_FRAMING || cause == CAUSE_NO_MEMORY) callResult_.Raise(QUOR_FAILED);
        QTRACE(SESSION_ANOMALY, TraceStr(ToString(cause)), TraceU32(direction), TraceI32(callResult_.Value()));
    }
}

StreamAnswer CHttpSession::ReportStreamFailure(StreamDirection direction, StreamStatus status) {
    if (status == STREAM_LIMIT) {
        QTRACE(SESSION_INSPECTION_STOPPED, TraceU32(status), TraceU32(direction));
        return StopInspection(streamProcessor_.StopCause(), direction);
    }
    if (status == STREAM_BAD_LINE) {
        // The message ends with its bad line; the stream goes on behind it.
        callResult_.Raise(QUOR_FAILED);
        QTRACE(SESSION_ANOMALY, TraceStr(ToString(CAUSE_BAD_LINE)), TraceU32(direction), TraceI32(callResult_.Value()));
        return STREAM_GO_ON;
    }
    QTRACE(SESSION_STREAM_FAILED, TraceU32(status), TraceU32(direction));
    callResult_.Raise(QUOR_FAILED);
    return STREAM_GO_ON;
}

StreamAnswer CHttpSession::ReportHeadFailure(StreamDirection direction, StreamStatus status) {
    // A head phase fails only for want of memory: for a transaction, or for
    // a line the store could not keep. The bytes after it went unread.
    if (status == STREAM_ERROR) LoseReading(direction);
    return ReportStreamFailure(direction, status);
}

StreamAnswer CHttpSession::NothingToScan(StreamDirection direction) {
    QTRACE(SESSION_NO_SCAN_DATA, TraceU32(direction));
    callResult_.Raise(QUOR_FAILED);
    return STREAM_GO_ON;
}

StreamAnswer CHttpSession::OnHeadEvent(StreamDirection direction, StreamStatus status, CHttpTransaction* transaction) {
    switch (status) {
        case STREAM_COMPLETE:
            break;
        case STREAM_NEED_MORE:
            callResult_.Raise(QUOR_PENDING);
            return STREAM_GO_ON;
        default:
            return ReportHeadFailure(direction, status);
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

int32_t CHttpSession::AddBodyItem(CHttpFieldManager& fields, bool handOver) {
    const uint32_t length = fields.GetBodyLength();
    if (!handOver || !fields.IsBodyInHostMemory()) return scanData_->CopyBody(fields.GetBodyData(), length);
    uint8_t* block = fields.TakeHostBody();
    const int32_t rc = scanData_->SetBody(block, SCAN_STORAGE_MEMORY, length);
    // SetBody keeps the block on success and frees it with an empty list;
    // out of memory it is still ours.
    if (rc == SCAN_DATA_NO_MEMORY) hostTable_->FreeMemory(block);
    return rc;
}

int32_t CHttpSession::ScanBodySoFar(StreamDirection direction, uint32_t scanPoint, uint32_t flag, CHttpTransaction& t) {
    CHttpFieldManager& fields = t.Message(direction);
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
    if (const uint32_t length = fields.GetBodyLength(); length != 0) {
        if (const int32_t rc = AddBodyItem(fields, flag == SCAN_FLAG_BODY_SCAN); rc != SCAN_DATA_OK) {
            QTRACE(SESSION_BODY_NOT_COPIED, TraceU32(length), TraceI32(rc));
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
    CHttpTransaction& t = *transaction;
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
            if (RecordIsOf(t, direction)) scanData_->SetBodyDigest(DigestOf(&t, direction));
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
            callResult_.Raise(QUOR_PENDING);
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
    QTRACE(SESSION_SCAN_REQUEST, TraceU32(CurrentRecord() != nullptr ? CurrentRecord()->scanPoint : 0),
           TraceU32(CurrentRecord() != nullptr ? CurrentRecord()->flags : 0));
    request.record = scanData_->DetachRecord();
    // The table the session was made with, whatever a later QuorInit brought.
    const int32_t verdict = hostTable_->Scan(hostContext_, &request);
    if (request.record == nullptr) {
        QTRACE(SESSION_SCAN_NO_RECORD, TraceI32(verdict));
        return kVerdictNoRecord;
    }
    scanData_->AttachRecord(request.record);
    QTRACE(SESSION_SCAN_VERDICT, TraceI32(verdict), TraceI32(HostPendingOf(request.record).load()));
    return verdict;
}

// ---- The records ----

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
    const MessageFacts facts = FactsOf(t, direction);
    // The texts are read in place; only the URL is assembled, into a buffer
    // the session keeps.
    streamProcessor_.BuildUrl(&t, scratch_);
    scanData_->SetUrl(scratch_.c_str(), static_cast<uint32_t>(scratch_.size()));
    // The record is zero-filled: an empty text needs no copy.
    if (!facts.referer.empty()) scanData_->SetReferer(facts.referer);
    if (!facts.userAgent.empty()) scanData_->SetUserAgent(facts.userAgent);

    if (record != nullptr) facts_.Fill(*record, writer_.Context());
    // A message's digest reaches only records of that message: another's
    // would pin its verdict on this one.
    scanData_->SetBodyDigest(DigestOf(&t, direction));
    scanData_->SetIsGet(facts.method);
    if (record != nullptr) {
        // A response carries the time of the request it answers.
        record->requestTime = t.requestTime != 0 ? t.requestTime : requestTime_;
    }
    if (!facts.location.empty()) scanData_->SetLocation(facts.location);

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

// ---- What a verdict does ----

StreamAnswer CHttpSession::ApplyVerdict(uint32_t hostDirection, int32_t verdict) {
    QTRACE(SESSION_APPLY_VERDICT_ENTER, TraceU32(hostDirection), TraceI32(verdict));
    const TraceOnExit exitTrace([this] { QTRACE(SESSION_APPLY_VERDICT_EXIT, TraceI32(callResult_.Value())); });
    switch (verdict) {
        case VERDICT_PASS:
            callResult_.Raise(QUOR_PASS);
            return STREAM_GO_ON;
        case VERDICT_BLOCK:
            callResult_.Raise(QUOR_BLOCKED);
            return STREAM_STOP;
        case VERDICT_STOP_INSPECTION:
            QTRACE(SESSION_VERDICT_STOP);
            return StopInspection(CAUSE_VERDICT, StreamDirectionOf(static_cast<int32_t>(hostDirection)));
        case VERDICT_RESET:
            facts_.ResetConnection();
            callResult_.Raise(QUOR_HANDLED);
            return STREAM_STOP;
        case VERDICT_HANDLED:
            callResult_.Raise(QUOR_HANDLED);
            return STREAM_STOP;
        case VERDICT_RESET_AND_REPLACE:
            // A failed reset changes nothing in the result.
            facts_.ResetConnection();
            [[fallthrough]];
        case VERDICT_REWRITE_HEAD:
        case VERDICT_REPLACE_MESSAGE:
            // The replacement is made from the container's items.
            if (scanData_ == nullptr) {
                QTRACE(SESSION_NO_SCAN_DATA, TraceU32(hostDirection));
                callResult_.Raise(QUOR_FAILED);
                return STREAM_STOP;
            }
            if (verdict == VERDICT_REWRITE_HEAD) {
                writer_.WriteHead(scanData_->Items(), hostDirection);
            } else {
                writer_.WriteMessage(scanData_->Items());
            }
            callResult_.Raise(QUOR_HANDLED);
            return STREAM_STOP;
        default:
            QTRACE(SESSION_UNKNOWN_VERDICT, TraceI32(verdict));
            callResult_.Raise(QUOR_FAILED);
            return STREAM_GO_ON;
    }
}
