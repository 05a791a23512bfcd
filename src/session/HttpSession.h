// One TCP connection: what the host told about it, its host-side context, its
// configuration copy, its stream processor and its scan data container.
#pragma once

#include <quorhttp/quorhttp.h>

#include <cstdint>
#include <string>

#include "config/HttpHandlerConfig.h"
#include "message/StreamCause.h"
#include "stream/HttpStreamProcessor.h"
#include "stream/StreamDirection.h"
#include "stream/StreamEvents.h"

class CHttpScanData;
class CHttpScanDataBase;

// What the host gave the handler at start, as a session needs it.
struct HostStart {
    const HostCallbackTable* table;
    uint32_t moduleId;
};

class CHttpSession : public StreamEvents {
public:
    // Replacement text goes out in pieces of at most this many bytes.
    static constexpr uint32_t kMaxPiece = 31576;

    explicit CHttpSession(const CHttpHandlerConfig& config);
    virtual ~CHttpSession();
    CHttpSession(const CHttpSession&) = delete;
    CHttpSession& operator=(const CHttpSession&) = delete;

    // host is what the handler was started with; handler goes to the
    // host's OpenContext as it stands.
    virtual bool Init(const HostStart& host, void* handler, const ConnectionInfo* info, SessionOutputCallback output,
                      void* outputContext);
    virtual void Close();

    ResultCode ScanData(const uint8_t* data, uint32_t length, int32_t direction);

    // The members are spread by concern: HttpSession.cpp the lifecycle and
    // ScanData, ScanEvents.cpp the stream callbacks and the scan requests,
    // ScanRecordBuilder.cpp the records, VerdictActions.cpp the verdicts and
    // what they write, ConnectionReset.cpp the reset.

    // What the stream reports; each phase raises the running call's result.
    StreamAnswer OnHeadPhase(StreamDirection direction, StreamStatus status, CHttpTransaction* transaction) override;
    StreamAnswer OnBodyPhase(StreamDirection direction, StreamStatus status, CHttpTransaction* transaction) override;
    bool DigestWanted() const override;
    void DropDigestWish() override;
    void BodyRunsToClose() override;

    // What RequestScan answers when the host handed no record back.
    static constexpr int32_t kVerdictNoRecord = -1;

    // A fresh record with the head items of t's message in the host's direction.
    void BuildScanRecord(uint32_t hostDirection, uint32_t scanPoint, const CHttpTransaction& t);
    // Hands the record to the host's Scan and takes it back: the verdict, or
    // kVerdictNoRecord.
    int32_t RequestScan();
    // The verdict's action, and its result raised for the running call.
    StreamAnswer ApplyVerdict(uint32_t hostDirection, int32_t verdict);
    // The result of the running (or the last) ScanData call so far.
    ResultCode CallResult() const { return callResult_; }
    uint32_t ResetConnection() const;

    const CHttpHandlerConfig& Config() const { return config_; }
    CHttpScanData* GetScanData() const { return scanData_; }
    CHttpStreamProcessor& StreamProcessor() { return streamProcessor_; }

private:
    // The stream's phases, direction in the stream's numbering.
    StreamAnswer OnHeadEvent(StreamDirection direction, StreamStatus status, CHttpTransaction* transaction);
    StreamAnswer OnBodyEvent(StreamDirection direction, StreamStatus status, CHttpTransaction* transaction);
    ScanRecord* CurrentRecord() const;
    // The container's record was built for t's message in the direction.
    bool RecordIsOf(const CHttpTransaction& t, StreamDirection direction) const;
    // The scan of a complete head and its verdict.
    StreamAnswer ScanHead(StreamDirection direction, CHttpTransaction* transaction);
    // A failed phase: inspection stops on a bound that stops it; a bad line
    // and anything else is result 20 and processing goes on.
    StreamAnswer ReportStreamFailure(StreamDirection direction, StreamStatus status);
    // Result 9 for this call and every later one, whatever they carry: a
    // stopped connection is never parsed again, so that no answer depends on
    // where TCP cut it. Answers STREAM_STOP.
    StreamAnswer StopInspection(StreamCause cause, StreamDirection direction);
    // Names on the trace channel what the stream met in t's message and has
    // not been told yet; ambiguous framing fails the call (result 20).
    void ReportAnomalies(CHttpFieldManager& fields, StreamDirection direction);
    // Without a scan data container nothing is filled or judged: result 19.
    StreamAnswer NothingToScan(StreamDirection direction);
    void SetRecordFlag(uint32_t flag, bool on) const;
    int32_t ScanWithFlag(uint32_t flag);
    // Submits the body collected so far; verdict 0 when there is nothing to submit.
    int32_t ScanBodySoFar(StreamDirection direction, uint32_t scanPoint, uint32_t flag, const CHttpTransaction& t);
    // Makes result the running call's unless an earlier phase of the call
    // left a stronger one.
    void Raise(ResultCode result);

    void WriteHeadText(uint32_t hostDirection);
    void WriteMessageText();
    // The one way out to the host's output callback; CanWriteOutput first.
    bool CanWriteOutput(size_t bytes) const;
    void WriteOutput(uint32_t hostDirection, const uint8_t* data, size_t length, uint32_t more, uint32_t kind) const;

    // Constructed first and destroyed last: the processor.
    CHttpStreamProcessor streamProcessor_;
    uint64_t hostContext_ = 0;
    const HostCallbackTable* hostTable_ = nullptr;
    uint32_t moduleId_ = 0;
    uint32_t secure_ = 0;
    uint64_t hostTag1_ = 0;
    uint64_t hostTag2_ = 0;
    CHttpHandlerConfig config_;
    CHttpScanData* scanData_ = nullptr;
    // The result of the running ScanData call, which the phases raise.
    ResultCode callResult_ = QUOR_NO_VERDICT_CALL;
    SessionOutputCallback outputCallback_ = nullptr;
    void* outputContext_ = nullptr;
    uint32_t hostValue1_ = 0;
    uint32_t hostValue2_ = 0;
    uint32_t localPort_ = 0;
    uint32_t remotePort_ = 0;
    std::string localAddressText_;
    std::string remoteAddressText_;
    EndpointAddress localAddress_{};
    EndpointAddress remoteAddress_{};
    // The newest request head's time, for a response that no request asked for.
    uint64_t requestTime_ = 0;
    // The message whose head the container's record was built for: a body
    // scan of another message needs a record of its own.
    uint64_t recordSerial_ = 0;
    uint32_t recordDirection_ = 0;
    bool earlyResponseBodyScan_ = false;
    // The record lost an item or its body for want of host memory.
    bool recordShort_ = false;
    // A scan of a short record fails the call (20): nothing is scanned
    // silently short.
    void FailIfShort(StreamDirection direction);
    // Why the session answers 9, once it does.
    StreamCause stopCause_ = CAUSE_NONE;
    // Inside ScanData: a call from the host's callbacks back into it is refused.
    bool scanning_ = false;
    // Reused for the texts assembled per scan record.
    std::string scratch_;
};
