// SPDX-License-Identifier: MIT
// A run of quorhost replay over every capture of its command line: one
// module and one host engine for all of them, the captures replayed side by
// side on up to `jobs` threads (a session never spans two), each capture's
// lines printed whole and in the order given, then their total.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "CaptureSource.h"
#include "HostEngine.h"
#include "ModuleLibrary.h"
#include "Policy.h"
#include "Replay.h"
#include "Report.h"
#include "TraceReader.h"

namespace quorhost {

struct BatchOptions {
    ReplayOptions replay;
    std::vector<CaptureInput> inputs;
    Format format = Format::kText;
    bool showEvents = true;
    std::FILE* out = stdout;  // events and summaries; warnings go to standard error
    TextLayout layout;
    unsigned jobs = 1;
    std::optional<TraceSetting> trace;
};

class Batch : public HostEvents {
public:
    Batch(const BatchOptions& options, ModuleLibrary& module, const Policy& policy)
        : options_(options), module_(module), policy_(policy) {}

    // Replays every capture; the exit status is the worst of theirs.
    ExitStatus Run();
    // The exit status that weighs more of two.
    static ExitStatus Worse(ExitStatus a, ExitStatus b);

    // What the module does outside every capture's replay (QuorInit, QuorExit).
    uint64_t OnOpenContext(const ConnectionInfo* info) override;
    void OnCloseContext(uint64_t context) override;
    int32_t OnScan(uint64_t context, ScanRequest* request) override;
    void OnNotifyError(int32_t code) override;
    void OnTrace(const std::string& text) override;
    // No session lives outside the replays: nothing to attribute.
    void OnModuleCause(const ModuleCause&) override {}

private:
    struct Outcome {
        ExitStatus status = kExitOk;
        Summary summary;
        std::string out;
        std::string warnings;
    };

    Outcome ReplayOne(size_t index, bool buffered);
    // What the module broke outside every capture (QuorInit, QuorExit), added to total when given.
    static ExitStatus CheckUnbound(const HostEngine& engine, Summary* total);

    const BatchOptions& options_;
    ModuleLibrary& module_;
    const Policy& policy_;
    HostEngine* engine_ = nullptr;
    std::vector<std::string> unboundTraces_;
    std::vector<std::string> initTraces_;
    uint64_t unboundErrors_ = 0;
};

}  // namespace quorhost
