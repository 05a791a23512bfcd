// A stream processor run without a session: its own configuration, a scan data
// container in FakeHost memory, and callbacks that log every phase result.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/HttpHandlerConfig.h"
#include "session/HttpScanData.h"
#include "stream/HttpStreamProcessor.h"
#include "support/FakeHost.h"

namespace streamtest {

constexpr int32_t kKey = 8080;
constexpr uint32_t kRequest = 0;
constexpr uint32_t kResponse = 1;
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

    bool operator==(const Event&) const = default;
};

inline Event Head(uint32_t direction, uint32_t status) { return {'H', direction, status}; }
inline Event Body(uint32_t direction, uint32_t status) { return {'B', direction, status}; }

std::string Describe(const std::vector<Event>& events);

// Logs (phase, direction, status) of every callback. The head callback answers
// from the queue, then 1. After is run inside each callback, when set.
class CallbackRecorder {
public:
    void Install(CHttpStreamProcessor& processor) { processor.SetCallbacks(this, &OnHead, &OnBody); }

    std::vector<Event> events;
    std::deque<int32_t> headAnswers;
    std::function<void(const Event&)> after;
    std::vector<int32_t*> slotsSeen;

    // Events since the last call, then forgets them.
    std::vector<Event> Take() {
        std::vector<Event> taken;
        taken.swap(events);
        return taken;
    }

private:
    static int32_t OnHead(void* context, uint32_t direction, uint32_t status, int32_t* slot);
    static int32_t OnBody(void* context, uint32_t direction, uint32_t status, int32_t* slot);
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
    CHttpScanDataBase* scanDataSlot = nullptr;
    CallbackRecorder recorder;
    CHttpStreamProcessor processor;
    int32_t resultSlot = 0;

    uint32_t Feed(uint32_t direction, std::string_view bytes, uint32_t scheme = 0);
    // A fresh record whose flag word is flags, as the session makes one per scan.
    ScanRecord& NewRecord(uint32_t flags = 0);
    ScanRecord* Record() const { return scanData->Record(); }
    uint32_t Transactions() const { return processor.Transactions().CountFor(kKey); }
    CHttpTransaction* Newest() const { return processor.NewestTransaction(); }
};

// ---- Streams fed in different cuts -----------------------------------------

struct Message {
    uint32_t direction;
    std::string bytes;
    // The record made before the message's first chunk has the digest bit
    // set, as a host asking for executables would.
    bool wantDigest = false;
};

using Stream = std::vector<Message>;

// One ProcessChunk call of a delivery plan.
struct Delivery {
    size_t message;
    std::string_view bytes;
};

// Calls fn with the plan that feeds every message whole, then with every plan
// that cuts one message into two chunks at one byte position (each other
// message whole). label names the plan for SCOPED_TRACE.
void ForEverySplit(const Stream& stream,
                   const std::function<void(const std::vector<Delivery>& plan, const std::string& label)>& fn);

// rounds plans that cut every message into a random number of chunks; the same
// seed gives the same plans.
void ForRandomSplits(const Stream& stream, uint32_t seed, uint32_t rounds,
                     const std::function<void(const std::vector<Delivery>& plan, const std::string& label)>& fn);

}  // namespace streamtest
