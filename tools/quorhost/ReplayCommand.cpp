// SPDX-License-Identifier: MIT
// quorhost replay: captures through the module, as Batch runs them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "Batch.h"
#include "CaptureSource.h"
#include "CommandLine.h"

namespace quorhost {

namespace {

// A capture that grows while it is read: standard input or a named file that
// is a pipe, a socket or a device rather than a file on disk.
bool IsLive(const CaptureInput& input) {
    struct stat info {};
    const int found =
        input.path == CaptureSource::kStandardInput ? fstat(STDIN_FILENO, &info) : stat(input.path.c_str(), &info);
    return found == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

// Whether path names the file of one of the inputs: writing it would truncate
// a capture before it is read.
bool IsAnInput(const std::string& path, const std::vector<CaptureInput>& inputs) {
    struct stat output {};
    if (path.empty() || path == "-" || stat(path.c_str(), &output) != 0) return false;
    return std::any_of(inputs.begin(), inputs.end(), [&output](const CaptureInput& input) {
        struct stat info {};
        return input.path != CaptureSource::kStandardInput && stat(input.path.c_str(), &info) == 0 &&
               info.st_dev == output.st_dev && info.st_ino == output.st_ino;
    });
}

struct ReplayCommandState {
    BatchOptions batch;
    HostChoice host;
    std::vector<std::string> named;  // by -r
    std::vector<std::string> words;  // captures, then the filter's words
    std::vector<std::string> captures;
    std::string httpEvents = "beside";

    // What the words mean: the first names a capture (unless -r named one);
    // so does each that names a file until the filter expression begins,
    // which takes the rest. Throws for what the command line cannot mean.
    void Check() {
        ReplayOptions& options = batch.replay;
        captures = named;
        std::vector<std::string> filterWords;
        for (const std::string& word : words) {
            if (captures.empty() ||
                (filterWords.empty() && (word == CaptureSource::kStandardInput || access(word.c_str(), F_OK) == 0)))
                captures.push_back(word);
            else
                filterWords.push_back(word);
        }
        if (captures.empty()) throw CLI::ValidationError("no capture given");
        if (std::count(captures.begin(), captures.end(), CaptureSource::kStandardInput) > 1)
            throw CLI::ValidationError("standard input can be read once");
        options.filter.clear();
        for (const std::string& word : filterWords) options.filter += (options.filter.empty() ? "" : " ") + word;
        std::string error;
        if (!options.filter.empty() && !CaptureSource::CheckFilter(options.filter, &error))
            throw CLI::ValidationError(error);
    }

    ExitStatus Run() {
        ReplayOptions& options = batch.replay;
        std::string error;
        if (!ListCaptures(captures, &batch.inputs, &error)) {
            std::fprintf(stderr, "quorhost: %s\n", error.c_str());
            return kExitInput;
        }
        batch.format = host.format;
        batch.showEvents = host.showEvents;
        // EVE's events are JSON's own: text mode does not read what they need.
        options.httpEvents = host.format == Format::kJson && host.showEvents && httpEvents != "off";
        options.scanEvents = !(options.httpEvents && httpEvents == "only");
        options.policyPath = host.policyPath;
        options.tracing = batch.trace.has_value();
        // Captures side by side would write their progress lines over each other.
        if (batch.jobs > 1 && batch.inputs.size() > 1) options.progress = false;
        options.brief = batch.inputs.size() > 1;
        batch.layout.columns = TerminalColumns();

        Policy policy;
        ModuleLibrary module;
        if (!LoadPolicyAndModule(host, &policy, &module, &options.moduleName)) return kExitInput;
        if (IsAnInput(host.outputPath, batch.inputs)) {
            std::fprintf(stderr, "quorhost: --output %s is a capture to replay\n", host.outputPath.c_str());
            return kExitUsage;
        }
        OutputStream output;
        if (!output.Open(host, std::any_of(batch.inputs.begin(), batch.inputs.end(), IsLive))) return kExitInput;
        batch.out = output.get();
        const ExitStatus status = Batch(batch, module, policy).Run();
        return output.Close() ? status : Batch::Worse(status, kExitInput);
    }
};

}  // namespace

Command AddReplayCommand(CLI::App& app) {
    auto state = std::make_shared<ReplayCommandState>();
    ReplayOptions& options = state->batch.replay;
    CLI::App* command =
        app.add_subcommand("replay", "Replays the TCP connections of pcap or pcapng captures through the module");
    command->footer(
        "Asks QuorIsSupport which connections are HTTP, feeds those to a session each and answers its scans from "
        "a policy. quorhost -r CAPTURE is short for quorhost replay CAPTURE.");
    command
        ->add_option("words", state->words,
                     "CAPTURE: a file, a directory (its files in version order) or - for standard input; "
                     "FILTER: a BPF expression, as tcpdump takes it (e.g. 'tcp port 8080')")
        ->type_name("CAPTURE... [FILTER]");
    command->add_option("-r", state->named, "a capture to replay (as well as those named plainly)")
        ->type_name("CAPTURE")
        ->allow_extra_args(false);
    AddHostOptions(*command, state->host);

    CLI::Option_group* output = command->add_option_group("replay", "What the replay follows and shows");
    output->add_flag("--wide", state->batch.layout.wide,
                     "full URLs and methods in text lines (else cut to the terminal)");
    output
        ->add_option_function<std::string>(
            "--time",
            [state](const std::string& text) {
                state->batch.layout.time = text == "absolute" ? TimeShown::kAbsolute : TimeShown::kRelative;
            },
            "text lines show seconds since the first packet (relative) or the packet's UTC date and time (absolute)")
        ->check(CLI::Validator(
            [](std::string& text) {
                return text == "relative" || text == "absolute" ? "" : "is relative or absolute, not \"" + text + "\"";
            },
            ""))
        ->type_name("relative|absolute")
        ->default_str("relative");
    output
        ->add_option_function<uint32_t>(
            "--jobs",
            [state](uint32_t jobs) {
                state->batch.jobs = jobs != 0 ? jobs : std::max(1U, std::thread::hardware_concurrency());
            },
            "replay up to N captures side by side (0: one per core)")
        ->check(Unsigned32())
        ->type_name("N")
        ->default_str(std::to_string(state->batch.jobs));
    output->add_flag("--strict", options.strict,
                     "exit 4 when a capture lacks something (cut frames, holes, streams without handshake, "
                     "messages cut short)");
    output->add_flag_callback(
        "--no-timing", [&options] { options.timing = false; }, "leave wall time and throughput out (for comparisons)");
    output->add_flag_callback(
        "--no-progress", [&options] { options.progress = false; }, "no progress line on a terminal");
    output
        ->add_option("--extract", options.extractFolder,
                     "write each message body into DIR as a file named by its SHA-256, as the host reads it "
                     "from the stream (whatever the module kept), with a JSON line per file in DIR/fileinfo.json")
        ->type_name("DIR")
        ->check(CLI::ExistingDirectory);
    output->add_flag("--decode", options.decodeBodies,
                     "with --extract: undo a body's gzip, deflate or br content coding before it is written");
    output->add_flag("--follow-partial", options.followPartialStreams,
                     "also follow connections whose handshake is not captured");
    output->add_flag("--live-reset", options.liveReset,
                     "let reset verdicts abort a live connection of this machine that has the replayed 4-tuple "
                     "(off: the reset is only reported)");
    output
        ->add_option_function<std::string>(
            "--trace",
            [state](const std::string& text) {
                TraceSetting setting;
                ParseTraceSetting(text, &setting);
                state->batch.trace = setting;
            },
            "show the module's trace channel, e.g. 4:0x20 (its causes of stops and anomalies are read in any case)")
        ->check(CLI::Validator(
            [](std::string& text) {
                TraceSetting setting;
                return ParseTraceSetting(text, &setting)
                           ? std::string()
                           : "takes LEVEL:FLAGS, a level from 1 to 5 and a flag mask, e.g. 4:0x20";
            },
            ""))
        ->type_name("LEVEL:FLAGS");
    CLI::Option_group* eve = command->add_option_group("EVE", "EVE's events in JSON lines");
    eve->add_option("--http-events", state->httpEvents,
                    "an http event per transaction, a fileinfo event per body and a flow event per connection: "
                    "beside the scan events, only them (no scan events) or off")
        ->check(CLI::Validator(
            [](std::string& text) {
                return text == "beside" || text == "only" || text == "off"
                           ? ""
                           : "is beside, only or off, not \"" + text + "\"";
            },
            ""))
        ->type_name("beside|only|off")
        ->default_str("beside");
    eve->add_flag("--headers", options.headers, "http events with request_headers and response_headers");
    eve->add_flag("--hashes", options.hashes, "fileinfo events with each body's sha1 and sha256");
    AddConfigOptions(*command, options.config);
    command->callback([state] { state->Check(); });
    return {command, [state] { return state->Run(); }};
}

}  // namespace quorhost
