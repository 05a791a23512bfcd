// SPDX-License-Identifier: MIT
// ProcessChunk over generated connections, as a session drives it: a processor
// per connection and callbacks that go on with every body.
#include <benchmark/benchmark.h>

#include "StreamCorpus.h"
#include "config/HttpHandlerConfig.h"
#include "stream/HttpStreamProcessor.h"

namespace {

struct Connection final : StreamEvents {
    CHttpStreamProcessor processor;
    uint64_t responses = 0;

    StreamAnswer OnHeadPhase(StreamDirection, StreamStatus, CHttpTransaction*) override { return STREAM_GO_ON; }
    StreamAnswer OnBodyPhase(StreamDirection direction, StreamStatus status, CHttpTransaction*) override {
        if (direction == STREAM_RESPONSE && (status == STREAM_COMPLETE || status == STREAM_NO_BODY)) ++responses;
        return STREAM_GO_ON;
    }
    bool DigestWanted() const override { return false; }
    void DropDigestWish() override {}
    void BodyRunsToClose() override {}
};

// The first call generates both corpora, whichever is asked for, ahead of the timed loop.
const quorbench::StreamCorpus& Corpus(bool bodyHeavy) {
    static const quorbench::StreamCorpus heads = quorbench::GenerateStreamCorpus(quorbench::HeadHeavyProfile());
    static const quorbench::StreamCorpus bodies = quorbench::GenerateStreamCorpus(quorbench::BodyHeavyProfile());
    return bodyHeavy ? bodies : heads;
}

void ProcessCorpus(benchmark::State& state, bool bodyHeavy) {
    const quorbench::StreamCorpus& corpus = Corpus(bodyHeavy);
    CHttpHandlerConfig config;
    config.maxRequestBodySize = 0xFFFFFFFFu;
    config.maxResponseBodySize = 0xFFFFFFFFu;
    config.maxHeaderLines = 100;
    uint64_t responses = 0;
    for (auto _ : state) {
        for (const quorbench::StreamConnection& c : corpus.connections) {
            Connection connection;
            connection.processor.SetConfig(&config);
            connection.processor.SetStreamKey(443);
            connection.processor.SetEvents(&connection);
            for (const quorbench::StreamChunk& chunk : c.chunks) {
                const auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data()) + chunk.offset;
                benchmark::DoNotOptimize(connection.processor.ProcessChunk(
                    data, chunk.length, 443, static_cast<StreamDirection>(chunk.direction), 0));
            }
            responses += connection.responses;
        }
    }
    if (responses != corpus.totalTransactions * state.iterations()) {
        state.SkipWithError("the corpus did not parse into its transactions");
        return;
    }
    state.SetBytesProcessed(static_cast<int64_t>(corpus.totalBytes * state.iterations()));
    state.counters["transactions"] = benchmark::Counter(
        static_cast<double>(corpus.totalTransactions * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["chunks"] =
        benchmark::Counter(static_cast<double>(corpus.totalChunks * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["corpus_bytes"] = static_cast<double>(corpus.totalBytes);
}

void BM_ProcessChunk_HeadHeavy(benchmark::State& state) { ProcessCorpus(state, false); }
void BM_ProcessChunk_BodyHeavy(benchmark::State& state) { ProcessCorpus(state, true); }

BENCHMARK(BM_ProcessChunk_HeadHeavy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessChunk_BodyHeavy)->Unit(benchmark::kMillisecond);

}  // namespace
