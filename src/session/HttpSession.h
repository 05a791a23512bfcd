// SPDX-License-Identifier: MIT
// One TCP connection: what the host told about it, its host-side context, its
// configuration copy, its stream processor and its scan data container.
#pragma once

#include <quorhttp/quorhttp.h>

#include <cstdint>
#include <string>

#include "config/HttpHandlerConfig.h"
#include "message/StreamCause.h"
#include "session/CallResult.h"
#include "session/ConnectionFacts.h"
#include "session/ReplacementWriter.h"
#include "stream/HttpStreamProcessor.h"
#include "stream/MessageFacts.h"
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
    // Inside a ScanData call: a callback of the host runs on this session.
    bool Busy() const { return scanning_; }
    // The host freed the context from inside one of its callbacks: the
    // session goes when the running call returns.
    void FreeWhenIdle() { freeWhenIdle_ = true; }
    bool FreeRequested() const { return freeWhenIdle_; }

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
    ResultCode Result() const { return callResult_.Value(); }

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
    // ScanData's work once the session may read the chunk.
    ResultCode Inspect(const uint8_t* data, uint32_t length, StreamDirection direction);
    // Bytes went unread, or the connection's state is half made, for want of
    // memory: this call and every later one fail (20), since nothing after
    // the loss can be read for sure.
    void LoseReading(StreamDirection direction);
    StreamAnswer ReportHeadFailure(StreamDirection direction, StreamStatus status);
    // Without a scan data container nothing is filled or judged: the message
    // goes uninspected, which fails the call (20) as a short record does.
    StreamAnswer NothingToScan(StreamDirection direction);
    void SetRecordFlag(uint32_t flag, bool on) const;
    int32_t ScanWithFlag(uint32_t flag);
    // Submits the body collected so far; verdict 0 when there is nothing to submit.
    // The body's end (flag SCAN_FLAG_BODY_SCAN) hands over a body collected in
    // host memory as the body item itself; any other scan gets a copy.
    int32_t ScanBodySoFar(StreamDirection direction, uint32_t scanPoint, uint32_t flag, CHttpTransaction& t);
    // The body item of fields' body: its own block when it is the host's and
    // handOver holds, a copy otherwise.
    int32_t AddBodyItem(CHttpFieldManager& fields, bool handOver);

    // Constructed first and destroyed last: the processor.
    CHttpStreamProcessor streamProcessor_;
    uint64_t hostContext_ = 0;
    const HostCallbackTable* hostTable_ = nullptr;
    ConnectionFacts facts_;
    CHttpHandlerConfig config_;
    CHttpScanData* scanData_ = nullptr;
    // The result of the running ScanData call, which the phases raise.
    CallResult callResult_;
    // Here rather than beside the table, where it would leave a hole.
    uint32_t moduleId_ = 0;
    ReplacementWriter writer_;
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
    bool lostReading_ = false;
    // Inside ScanData: a call from the host's callbacks back into it is refused.
    bool scanning_ = false;
    bool freeWhenIdle_ = false;
    // Reused for the texts assembled per scan record.
    std::string scratch_;
};
