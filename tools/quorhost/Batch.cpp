// SPDX-License-Identifier: MIT
#include "Batch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace quorhost {

// Replays captures through one loaded module and reduces the results to one exit status. Run
// initialises the module once, replays, calls Exit and then checks what is left over. A single
// capture is played directly, so that its summary can wait for Exit; several go through ReplayOne,
// in turn or on worker threads, and are summed into one total. The callbacks receive what belongs
// to no replay and keep it for Run to report, which is why engine_ has to be set before the module
// is called.
uint64_t Batch::OnOpenContext(const ConnectionInfo*) {
    engine_->Violation("OpenContext outside QuorCreateCtx");
    return 0;
}

void Batch::OnCloseContext(uint64_t) { engine_->Violation("CloseContext of a context that is not open"); }

// The scan has to return some verdict, so the violation is recorded and the data passes.
int32_t Batch::OnScan(uint64_t, ScanRequest*) {
    engine_->Violation("Scan outside every QuorScanData call");
    return VERDICT_PASS;
}

void Batch::OnNotifyError(int32_t code) {
    ++unboundErrors_;
    std::fprintf(stderr, "quorhost: the module notified error %d\n", code);
}

// Held back because its place in the output depends on when it came: text from Init goes before
// the first capture, text from Exit after the last.
void Batch::OnTrace(const std::string& text) { unboundTraces_.push_back(text); }

ExitStatus Batch::Worse(ExitStatus a, ExitStatus b) {
    // A broken contract outweighs a capture that cannot be read, which
    // outweighs what --strict finds in a capture that can.
    auto rank = [](ExitStatus status) {
        // Ranks are spelled out so that the order does not rest on the enum's values. Input
        // against quality is 2 against 1, so input wins; on a tie the first argument is kept.
        return status == kExitContract ? 3 : status == kExitInput ? 2 : status == kExitQuality ? 1 : 0;
    };
    return rank(b) > rank(a) ? b : a;
}

// Replays one capture from start to end. When buffered, its output is collected in memory and
// returned in the outcome, so that captures running side by side do not mix their lines.
Batch::Outcome Batch::ReplayOne(size_t index, bool buffered) {
    Outcome outcome;
    char* outText = nullptr;
    char* warningText = nullptr;
    size_t outSize = 0;
    size_t warningSize = 0;
    std::FILE* out = buffered ? open_memstream(&outText, &outSize) : options_.out;
    std::FILE* warnings = buffered ? open_memstream(&warningText, &warningSize) : stderr;
    // If either stream is missing, the replay writes directly instead. Clearing buffered matters:
    // the block at the end would otherwise close options_.out and stderr.
    if (out == nullptr || warnings == nullptr) {
        if (buffered && out != nullptr) std::fclose(out);
        if (buffered && warnings != nullptr) std::fclose(warnings);
        std::free(outText);
        std::free(warningText);
        out = options_.out;
        warnings = stderr;
        buffered = false;
    }
    {
        // The inner scope destroys the report and the replay while their streams are still open.
        Report report(options_.format, out, warnings, options_.showEvents, options_.layout);
        Replay replay(options_.replay, options_.inputs[index], module_, *engine_, policy_, report, warnings);
        // Only index 0 touches initTraces_, so it is moved from once and workers do not compete
        // for it.
        if (index == 0) replay.Preface(std::move(initTraces_));
        outcome.status = replay.Run();
        outcome.summary = replay.summary();
    }
    if (buffered) {
        // open_memstream settles the pointer and size at fclose, so they are read only afterwards.
        // The buffers then belong to the caller and are freed here.
        std::fclose(out);
        std::fclose(warnings);
        outcome.out.assign(outText, outSize);
        outcome.warnings.assign(warningText, warningSize);
        std::free(outText);
        std::free(warningText);
    }
    return outcome;
}

ExitStatus Batch::Run() {
    HostEngine engine(options_.replay.config, this);
    engine_ = &engine;
    TraceReader tracer(module_);
    // The host reads the module's causes whatever the user asked to see; of
    // the rest only what --trace asked for is shown. Without a trace channel
    // the replay still runs, its stops without their causes.
    const std::optional<TraceSetting> shown = options_.trace;
    const TraceSetting setting = shown ? Joined(*shown, CauseTraceSetting()) : CauseTraceSetting();
    // Enabled before Init so that the module's first messages are caught. The callback refers to
    // the local engine, so each return below disables the tracer first.
    const bool traced = tracer.Enable(setting, [&engine, shown](const TraceMessage& message) {
        engine.Trace(message, shown && message.Within(*shown));
    });
    if (!traced && shown) std::fprintf(stderr, "quorhost: --trace: %s\n", tracer.error().c_str());
    const int32_t init = module_.Init(engine.Table(), engine.Registration());
    if (init != QUOR_OK) {
        std::fprintf(stderr, "quorhost: QuorInit returned %d\n", init);
        tracer.Disable();
        return kExitInput;
    }

    // Sets the messages from Init apart, leaving unboundTraces_ to gather later ones. A moved-from
    // vector has no guaranteed content, hence the clear.
    initTraces_ = std::move(unboundTraces_);
    unboundTraces_.clear();
    const size_t count = options_.inputs.size();
    // At least one job and no more than there are captures: 0 asked for 5 captures gives 1, and 8
    // gives 5. No captures give 0, and the sequential loop then does nothing.
    const unsigned jobs = static_cast<unsigned>(std::min<size_t>(std::max(1U, options_.jobs), count));
    std::vector<Outcome> outcomes(count);
    ExitStatus status = kExitOk;
    Summary total;
    total.files = 0;
    total.captureBytes = 0;
    total.timing = options_.replay.timing;
    total.tracing = options_.trace.has_value();
    // Called on this thread alone, also when workers run, so status and total need no lock.
    auto account = [&](const Outcome& outcome) {
        status = Worse(status, outcome.status);
        total.Add(outcome.summary);
    };
    if (count == 1) {
        // One capture's summary comes last, after what QuorExit traced.
        Report report(options_.format, options_.out, stderr, options_.showEvents, options_.layout);
        Replay replay(options_.replay, options_.inputs[0], module_, engine, policy_, report, stderr);
        replay.Preface(std::move(initTraces_));
        const bool played = replay.Play();
        module_.Exit();
        tracer.Disable();
        // Hands over what Exit traced before Finish writes the summary.
        for (const std::string& text : unboundTraces_) replay.OnTrace(text);
        status = played ? replay.Finish() : kExitInput;
        return Worse(status, CheckUnbound(engine, nullptr));
    }
    if (jobs <= 1) {
        for (size_t i = 0; i < count; ++i) account(ReplayOne(i, false));
    } else {
        // Workers take the captures in order; the printer shows each as soon
        // as those before it are shown.
        std::mutex mutex;
        std::condition_variable finished;
        std::vector<bool> done(count, false);
        std::atomic<size_t> next{0};
        std::vector<std::thread> workers;
        for (unsigned j = 0; j < jobs; ++j) {
            workers.emplace_back([&] {
                // The atomic increment gives each index to one worker. With 3 captures and 2
                // workers, 0, 1 and 2 are replayed, and drawing 3 and 4 ends the threads.
                for (size_t i = next++; i < count; i = next++) {
                    Outcome outcome = ReplayOne(i, true);
                    // Taken after the replay, so the captures themselves run in parallel. The
                    // flags need it as well: vector<bool> packs neighbours into shared words.
                    const std::lock_guard<std::mutex> lock(mutex);
                    outcomes[i] = std::move(outcome);
                    done[i] = true;
                    finished.notify_all();
                }
            });
        }
        for (size_t i = 0; i < count; ++i) {
            std::unique_lock<std::mutex> lock(mutex);
            // The predicate also covers a capture that finished before this wait began.
            finished.wait(lock, [&] { return done[i]; });
            Outcome outcome = std::move(outcomes[i]);
            // Released before printing so that slow output does not hold up workers storing
            // results.
            lock.unlock();
            std::fwrite(outcome.out.data(), 1, outcome.out.size(), options_.out);
            // Flushed before the warnings so that on a shared terminal they follow their own
            // capture's output.
            std::fflush(options_.out);
            std::fwrite(outcome.warnings.data(), 1, outcome.warnings.size(), stderr);
            account(outcome);
        }
        // The threads use these locals by reference and call into the module, so they must end
        // before this block does and before Exit.
        for (std::thread& worker : workers) worker.join();
    }

    // Every context is freed by now, so QuorExit returns after its grace period.
    module_.Exit();
    tracer.Disable();
    // QuorExit's messages come after every capture.
    Report closing(options_.format, options_.out, stderr, options_.showEvents, options_.layout);
    for (const std::string& text : unboundTraces_) closing.Trace({}, text);
    total.traceMessages += unboundTraces_.size();
    total.notifiedErrors += unboundErrors_;
    // Has to follow Exit, since blocks the module still holds count as left over, and precede
    // Finish, which reports the violations added to total.
    status = Worse(status, CheckUnbound(engine, &total));
    Report report(options_.format, options_.out, stderr, options_.showEvents, options_.layout);
    report.Finish(total);
    std::fflush(options_.out);
    engine_ = nullptr;
    return status;
}

// Turns what the engine recorded outside the replays into a status, and adds it to total when
// there is one. Works on copies because the engine's account is const.
ExitStatus Batch::CheckUnbound(const HostEngine& engine, Summary* total) {
    const HostAccount& unbound = engine.Unbound();
    std::vector<std::string> violations = unbound.violations;
    uint64_t count = unbound.violationCount;
    // Leftover blocks count as one violation however many there are: 3 blocks add one message and
    // 1 to the count.
    if (unbound.memory.liveBlocks != 0) {
        violations.push_back(std::to_string(unbound.memory.liveBlocks) +
                             " blocks of the module's own left after QuorExit");
        ++count;
    }
    if (total != nullptr) {
        total->violations.insert(total->violations.end(), violations.begin(), violations.end());
        total->violationCount += count;
    }
    if (count == 0) return kExitOk;
    for (const std::string& what : violations) std::fprintf(stderr, "quorhost: %s\n", what.c_str());
    std::fprintf(stderr, "quorhost: the module broke the host contract outside the replays (%llu violations)\n",
                 static_cast<unsigned long long>(count));
    return kExitContract;
}

}  // namespace quorhost
