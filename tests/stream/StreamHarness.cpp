#include "StreamHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace streamtest {

std::string Describe(const std::vector<Event>& events) {
    std::string text;
    for (const Event& e : events) {
        if (!text.empty()) text += ' ';
        text += e.phase;
        text += std::to_string(e.direction) + ":" + std::to_string(e.status);
    }
    return text.empty() ? "(none)" : text;
}

int32_t CallbackRecorder::OnHead(void* context, uint32_t direction, uint32_t status, int32_t* slot) {
    auto* self = static_cast<CallbackRecorder*>(context);
    self->events.push_back(Head(direction, status));
    self->slotsSeen.push_back(slot);
    int32_t answer = 1;
    if (!self->headAnswers.empty()) {
        answer = self->headAnswers.front();
        self->headAnswers.pop_front();
    }
    if (self->after) self->after(self->events.back());
    return answer;
}

int32_t CallbackRecorder::OnBody(void* context, uint32_t direction, uint32_t status, int32_t* slot) {
    auto* self = static_cast<CallbackRecorder*>(context);
    self->events.push_back(Body(direction, status));
    self->slotsSeen.push_back(slot);
    if (self->after) self->after(self->events.back());
    return 1;
}

ProcessorRig::ProcessorRig() {
    config.maxRequestBodySize = kUnlimited;
    config.maxResponseBodySize = kUnlimited;
    config.maxHeaderLines = kUnlimited;
    scanData = std::make_unique<CHttpScanData>(host.Table()->AllocMemory, host.Table()->FreeMemory);
    scanDataSlot = scanData.get();
    processor.SetConfig(&config);
    processor.SetScanData(&scanDataSlot);
    processor.SetStreamKey(kKey);
    recorder.Install(processor);
}

uint32_t ProcessorRig::Feed(uint32_t direction, std::string_view bytes, uint32_t scheme) {
    return processor.ProcessChunk(Bytes(bytes), static_cast<uint32_t>(bytes.size()), kKey, direction, scheme,
                                  &resultSlot);
}

ScanRecord& ProcessorRig::NewRecord(uint32_t flags) {
    EXPECT_EQ(scanData->NewRecord(), SCAN_DATA_OK);
    scanData->Record()->flags = flags;
    return *scanData->Record();
}

// ---- Split plans -------------------------------------------------------------

namespace {

std::vector<Delivery> WholePlan(const Stream& stream) {
    std::vector<Delivery> plan;
    for (size_t m = 0; m < stream.size(); ++m) plan.push_back({m, stream[m].bytes});
    return plan;
}

}  // namespace

void ForEverySplit(const Stream& stream,
                   const std::function<void(const std::vector<Delivery>&, const std::string&)>& fn) {
    fn(WholePlan(stream), "whole messages");
    for (size_t m = 0; m < stream.size(); ++m) {
        const std::string_view bytes = stream[m].bytes;
        for (size_t cut = 1; cut < bytes.size(); ++cut) {
            std::vector<Delivery> plan;
            for (size_t i = 0; i < stream.size(); ++i) {
                if (i != m) {
                    plan.push_back({i, stream[i].bytes});
                } else {
                    plan.push_back({i, bytes.substr(0, cut)});
                    plan.push_back({i, bytes.substr(cut)});
                }
            }
            fn(plan, "message " + std::to_string(m) + " cut at byte " + std::to_string(cut));
        }
    }
}

void ForRandomSplits(const Stream& stream, uint32_t seed, uint32_t rounds,
                     const std::function<void(const std::vector<Delivery>&, const std::string&)>& fn) {
    std::mt19937 random(seed);
    for (uint32_t round = 0; round < rounds; ++round) {
        std::vector<Delivery> plan;
        for (size_t m = 0; m < stream.size(); ++m) {
            const std::string_view bytes = stream[m].bytes;
            // Mostly short pieces, so that keywords, line ends and size lines
            // are cut in many places at once.
            const size_t maxPiece = 1 + random() % 12;
            size_t at = 0;
            while (at < bytes.size()) {
                const size_t piece = std::min(bytes.size() - at, 1 + random() % maxPiece);
                plan.push_back({m, bytes.substr(at, piece)});
                at += piece;
            }
        }
        fn(plan, "random plan " + std::to_string(round) + " of seed " + std::to_string(seed));
    }
}

}  // namespace streamtest
