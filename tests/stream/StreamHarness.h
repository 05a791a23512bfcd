// SPDX-License-Identifier: MIT
// A stream processor run without a session: its own configuration, a scan data
// container in FakeHost memory, and callbacks that log every phase result.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "config/HttpHandlerConfig.h"
#include "session/HttpScanData.h"
#include "stream/HttpStreamProcessor.h"
#include "stream/StreamProcessorPeer.h"
#include "stream/TransactionTablePeer.h"
#include "support/FakeHost.h"

namespace streamtest {

constexpr int32_t kKey = 8080;
constexpr StreamDirection kRequest = STREAM_REQUEST;
constexpr StreamDirection kResponse = STREAM_RESPONSE;
constexpr uint32_t kUnlimited = 0xFFFFFFFFu;

inline const uint8_t* Bytes(std::string_view text) { return reinterpret_cast<const uint8_t*>(text.data()); }

inline std::string BodyOf(const CHttpFieldManager& fields) {
    const uint8_t* data = fields.GetBodyData();
    return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), fields.GetBodyLength());
}

// One callback as the processor made it.
struct Event {
    char phase;  // 'H' head, 'B' body
    uint32_t direction;
    uint32_t status;
    // The transaction the callback was given; not compared.
    CHttpTransaction* transaction = nullptr;

    bool operator==(const Event& other) const {
        return phase == other.phase && direction == other.direction && status == other.status;
    }
};

inline void PrintTo(const Event& e, std::ostream* os) { *os << e.phase << e.direction << ":" << e.status; }

inline Event Head(uint32_t direction, uint32_t status) { return {'H', direction, status, nullptr}; }
inline Event Body(uint32_t direction, uint32_t status) { return {'B', direction, status, nullptr}; }

std::string Describe(const std::vector<Event>& events);

// Logs (phase, direction, status) of every phase the processor reports. The
// head answers from the queue, then STREAM_GO_ON. After is run inside each
// report, when set. The host's digest wish is read from, and the stream's
// marks go to, the record of the scan data container given.
class CallbackRecorder final : public StreamEvents {
public:
    void Install(CHttpStreamProcessor& processor, CHttpScanDataBase* scanData) {
        scanData_ = scanData;
        processor.SetEvents(this);
    }

    std::vector<Event> events;
    std::deque<int32_t> headAnswers;
    std::function<void(const Event&)> after;
    // The body of each direction's message as the last body callback saw it:
    // a complete exchange is dropped before the call returns.
    std::string lastBody[2];
    // The digest (hex) of the message whose body completed last, zeros when
    // it had none.
    std::string lastDigest = std::string(40, '0');

    // Events since the last call, then forgets them.
    std::vector<Event> Take() {
        std::vector<Event> taken;
        taken.swap(events);
        return taken;
    }

    StreamAnswer OnHeadPhase(StreamDirection direction, StreamStatus status, CHttpTransaction* t) override;
    StreamAnswer OnBodyPhase(StreamDirection direction, StreamStatus status, CHttpTransaction* t) override;
    bool DigestWanted() const override;
    void DropDigestWish() override;
    void BodyRunsToClose() override;

private:
    CHttpScanDataBase* scanData_ = nullptr;
};

// A processor bound to a configuration, a scan data container and a recorder.
// Declaration order makes the processor go first and the host last.
class ProcessorRig {
public:
    ProcessorRig();

    // Unlimited sizes and header lines, both switches off.
    CHttpHandlerConfig config;
    quortest::FakeHost host;
    std::unique_ptr<CHttpScanData> scanData;
    CallbackRecorder recorder;
    CHttpStreamProcessor processor;

    uint32_t Feed(StreamDirection direction, std::string_view bytes, uint32_t scheme = 0);
    // The phases run by hand on a cursor of the test's own, as the processor
    // runs them; the body over one digest of the rig's.
    StreamStatus RunHead(ChunkCursor* cursor) const { return ReadHead(cursor, config.maxHeaderLines); }
    StreamStatus RunRequestBody(ChunkCursor* cursor) {
        return BodyReader(config, &recorder, digest, bodyMemory).ReadRequestBody(cursor);
    }
    MessageDigest digest;
    // None: the processor's tests collect bodies on the C heap.
    BodyMemory bodyMemory;
    // A fresh record whose flag word is flags, as the session makes one per scan.
    ScanRecord& NewRecord(uint32_t flags = 0);
    ScanRecord* Record() const { return scanData->Record(); }
    uint32_t Transactions() const { return StreamProcessorPeer::Transactions(processor).CountFor(kKey); }
    CHttpTransaction* Newest() const {
        return TransactionTablePeer::Newest(StreamProcessorPeer::Transactions(processor), kKey);
    }
};

// ---- Streams fed in different cuts -----------------------------------------

// One message of a connection in wire order; a request body sent only after
// an interim response is a message of its own that continues the last one.
struct Message {
    StreamDirection direction;
    std::string bytes;
    // The record made when the message's head completes has the digest bit
    // set, as a host asking for executables would.
    bool wantDigest = false;
    // The rest of the direction's last message, which has no head of its own.
    bool continues = false;
};

using Stream = std::vector<Message>;

// One ProcessChunk call of a delivery plan.
struct Delivery {
    StreamDirection direction;
    std::string_view bytes;
};

// What one direction sends before the other answers: consecutive messages of
// the stream in one direction, back to back.
struct Run {
    StreamDirection direction;
    std::string bytes;
};
std::vector<Run> Runs(const Stream& stream);

using PlanFunction = std::function<void(const std::vector<Delivery>& plan, const std::string& label)>;

// Calls fn with the plan that feeds every message as one chunk, then with
// the plan that feeds every run as one chunk, then with every plan that cuts
// one run into two chunks at one byte position (each other run whole), so
// that cuts fall inside messages and between them; last, one byte a chunk.
// label names the plan for SCOPED_TRACE. The stream must outlive the calls.
void ForEverySplit(const Stream& stream, const PlanFunction& fn);

// rounds plans that cut every run into random pieces, which cross message
// boundaries; the same seed gives the same plans.
void ForRandomSplits(const Stream& stream, uint32_t seed, uint32_t rounds, const PlanFunction& fn);

}  // namespace streamtest
