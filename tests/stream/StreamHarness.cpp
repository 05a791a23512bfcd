// SPDX-License-Identifier: MIT
#include "StreamHarness.h"

#include "stream/MessageFacts.h"
#include "support/Sha1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace streamtest {

// A head that completed followed by an open body, both in direction 0, reads "H0:0 B0:2". An empty
// log gives "(none)", so it stays visible in a failure message.
std::string Describe(const std::vector<Event>& events) {
    std::string text;
    for (const Event& e : events) {
        if (!text.empty()) text += ' ';
        text += e.phase;
        text += std::to_string(e.direction) + ":" + std::to_string(e.status);
    }
    return text.empty() ? "(none)" : text;
}

StreamAnswer CallbackRecorder::OnHeadPhase(StreamDirection direction, StreamStatus status, CHttpTransaction* t) {
    events.push_back({'H', direction, status, t});
    int32_t answer = STREAM_GO_ON;
    if (!headAnswers.empty()) {
        answer = headAnswers.front();
        headAnswers.pop_front();
    }
    if (after) after(events.back());
    return answer == STREAM_STOP ? STREAM_STOP : STREAM_GO_ON;
}

StreamAnswer CallbackRecorder::OnBodyPhase(StreamDirection direction, StreamStatus status, CHttpTransaction* t) {
    events.push_back({'B', direction, status, t});
    if (t != nullptr) lastBody[direction] = BodyOf(t->Message(direction));
    if (t != nullptr && (status == STREAM_COMPLETE || status == STREAM_NO_BODY)) {
        const uint8_t* digest = DigestOf(t, direction);
        lastDigest = digest != nullptr ? quortest::HexOf(digest, Sha1Digest::kDigestSize) : std::string(40, '0');
    }
    if (after) after(events.back());
    return STREAM_GO_ON;
}

bool CallbackRecorder::DigestWanted() const {
    const ScanRecord* record = scanData_ != nullptr ? scanData_->Record() : nullptr;
    return record != nullptr && (record->flags & SCAN_FLAG_WANT_DIGEST) != 0;
}

void CallbackRecorder::DropDigestWish() {
    if (ScanRecord* record = scanData_ != nullptr ? scanData_->Record() : nullptr) {
        record->flags &= ~static_cast<uint32_t>(SCAN_FLAG_WANT_DIGEST);
    }
}

void CallbackRecorder::BodyRunsToClose() {
    if (ScanRecord* record = scanData_ != nullptr ? scanData_->Record() : nullptr) {
        record->flags |= SCAN_FLAG_READ_TO_CLOSE;
    }
}

ProcessorRig::ProcessorRig() {
    config.maxRequestBodySize = kUnlimited;
    config.maxResponseBodySize = kUnlimited;
    config.maxHeaderLines = kUnlimited;
    scanData = std::make_unique<CHttpScanData>(host.Table()->AllocMemory, host.Table()->FreeMemory);
    processor.SetConfig(&config);
    processor.SetStreamKey(kKey);
    recorder.Install(processor, scanData.get());
}

uint32_t ProcessorRig::Feed(StreamDirection direction, std::string_view bytes, uint32_t scheme) {
    return processor.ProcessChunk(Bytes(bytes), static_cast<uint32_t>(bytes.size()), kKey, direction, scheme);
}

ScanRecord& ProcessorRig::NewRecord(uint32_t flags) {
    // EXPECT rather than ASSERT, because ASSERT can be used only in functions returning void.
    EXPECT_EQ(scanData->NewRecord(), SCAN_DATA_OK);
    scanData->Record()->flags = flags;
    return *scanData->Record();
}

// ---- Split plans -------------------------------------------------------------

std::vector<Run> Runs(const Stream& stream) {
    std::vector<Run> runs;
    for (const Message& m : stream) {
        // A new run starts when the direction changes: request, request, response becomes two
        // runs, the first holding both requests.
        if (runs.empty() || runs.back().direction != m.direction) runs.push_back({m.direction, {}});
        runs.back().bytes += m.bytes;
    }
    return runs;
}

void ForEverySplit(const Stream& stream, const PlanFunction& fn) {
    std::vector<Delivery> plan;
    for (const Message& m : stream) plan.push_back({m.direction, m.bytes});
    fn(plan, "message by message");

    const std::vector<Run> runs = Runs(stream);
    plan.clear();
    for (const Run& r : runs) plan.push_back({r.direction, r.bytes});
    fn(plan, "run by run");
    for (size_t n = 0; n < runs.size(); ++n) {
        const std::string_view bytes = runs[n].bytes;
        // Starting at 1 and stopping before the size keeps both pieces non-empty, as ProcessChunk
        // refuses an empty chunk. For runs of 4 and 3 bytes this loop makes 3 and 2 plans, which
        // with the three uncut and bytewise ones gives 8.
        for (size_t cut = 1; cut < bytes.size(); ++cut) {
            plan.clear();
            for (size_t i = 0; i < runs.size(); ++i) {
                if (i != n) {
                    plan.push_back({runs[i].direction, runs[i].bytes});
                } else {
                    plan.push_back({runs[i].direction, bytes.substr(0, cut)});
                    plan.push_back({runs[i].direction, bytes.substr(cut)});
                }
            }
            fn(plan, "run " + std::to_string(n) + " cut at byte " + std::to_string(cut));
        }
    }
    plan.clear();
    for (const Run& r : runs) {
        for (size_t at = 0; at < r.bytes.size(); ++at)
            plan.push_back({r.direction, std::string_view(r.bytes).substr(at, 1)});
    }
    fn(plan, "one byte a chunk");
}

void ForRandomSplits(const Stream& stream, uint32_t seed, uint32_t rounds, const PlanFunction& fn) {
    // One generator serves all rounds, so rounds differ from each other while the whole sequence
    // repeats for a given seed.
    std::mt19937 random(seed);
    const std::vector<Run> runs = Runs(stream);
    for (uint32_t round = 0; round < rounds; ++round) {
        std::vector<Delivery> plan;
        for (const Run& r : runs) {
            const std::string_view bytes = r.bytes;
            // Mostly short pieces, so that keywords, line ends, size lines
            // and message ends are cut in many places at once; now and then
            // long ones that hold several messages.
            const size_t maxPiece = random() % 8 == 0 ? 1 + random() % 400 : 1 + random() % 12;
            size_t at = 0;
            while (at < bytes.size()) {
                // The added 1 makes every pass advance. With 5 bytes left and a draw of 9, the
                // piece is clipped to 5.
                const size_t piece = std::min(bytes.size() - at, 1 + random() % maxPiece);
                plan.push_back({r.direction, bytes.substr(at, piece)});
                at += piece;
            }
        }
        fn(plan, "random plan " + std::to_string(round) + " of seed " + std::to_string(seed));
    }
}

}  // namespace streamtest
