// quorhost: the reference host. Loads the module through its exports and
// replays captured traffic through it, or relays live connections through
// it, under a scan policy.
#include <quorhttp/quorhttp.h>

#include <pcap/pcap.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Batch.h"
#include "CaptureSource.h"
#include "ModuleLibrary.h"
#include "Policy.h"
#include "Relay.h"
#include "Replay.h"
#include "Report.h"
#include "TraceReader.h"

#ifndef QUORHOST_MODULE_PATH
#define QUORHOST_MODULE_PATH "libquorhttp.so"
#endif

namespace {

using namespace quorhost;

constexpr const char* kUsage =
    "usage: quorhost replay CAPTURE... [options] [FILTER]\n"
    "       quorhost -r CAPTURE [options] [FILTER]\n"
    "       quorhost relay --listen ADDR:PORT --upstream ADDR:PORT [--policy FILE] [options]\n"
    "       quorhost --version\n"
    "\n"
    "Replays the TCP connections of pcap or pcapng captures through the quorhttp module:\n"
    "asks QuorIsSupport which are HTTP, feeds those to a session each and answers its\n"
    "scans from a policy. A CAPTURE is a file, a directory (its files in version order)\n"
    "or - for standard input; FILTER is a BPF expression (as tcpdump takes it) that\n"
    "libpcap applies to every frame, e.g. 'tcp port 8080'.\n"
    "\n"
    "options:\n"
    "  -r CAPTURE                    a capture to replay (as well as those named plainly)\n"
    "  --policy FILE                 scan policy (JSON); without one every scan passes\n"
    "  --module FILE                 module library (default: $QUORHTTP_MODULE, else the build's)\n"
    "  --format text|json            events as readable lines (default) or EVE-style JSON lines\n"
    "  --summary-only                print the summary only\n"
    "  --wide                        full URLs and methods in text lines (else cut to the terminal)\n"
    "  --jobs N                      replay up to N captures side by side (0: one per core)\n"
    "  --strict                      exit 4 when a capture lacks something (cut frames, holes,\n"
    "                                streams without handshake, messages cut short)\n"
    "  --no-timing                   leave wall time and throughput out (for comparisons)\n"
    "  --no-progress                 no progress line on a terminal\n"
    "  --follow-partial              also follow connections whose handshake is not captured\n"
    "  --live-reset                  let reset verdicts abort a live connection of this machine\n"
    "                                that has the replayed 4-tuple (off: the reset is only reported)\n"
    "  --max-request-body KIB        request body limit (default 65536)\n"
    "  --max-response-body KIB       response body limit (default 65536)\n"
    "  --max-header-lines N          header lines per message (default 512)\n"
    "  --partial-response-scan V     configuration value (default 0, relay 1; 1 scans bodies as they arrive)\n"
    "  --unframed-response-scan V    configuration value (default 0, relay 1: responses that run to the close)\n"
    "  --trace LEVEL:FLAGS           show the module's trace channel, e.g. 4:0x20 (its causes of\n"
    "                                stops and anomalies are read in any case)\n"
    "\n"
    "relay: a TCP relay in front of one server; every chunk of both directions goes\n"
    "through QuorScanData before it is forwarded. SIGTERM drains, SIGHUP reloads the\n"
    "policy, SIGUSR1 prints a summary line.\n"
    "  --listen ADDR:PORT            where clients connect (PORT alone: loopback; port 0: any free)\n"
    "  --upstream ADDR:PORT          the one server the relay connects to\n"
    "  --policy, --module, --format, --summary-only and the configuration values as above; the body\n"
    "                                limits default to 1024 KiB (the module keeps a body whole to scan it)\n"
    "  --threads N                   event loops, one thread each (default: one per core)\n"
    "  --no-inspection               relay only; the module is not asked\n"
    "  --hold                        hold a direction's bytes while the module answers 19, so that\n"
    "                                a body verdict still stops the message (default: heads only)\n"
    "  --hold-limit KIB              bytes held per direction at most (default 1024)\n"
    "  --fail-closed                 close instead of forwarding on result 20, a full hold, or a result\n"
    "                                9 whose cause is not a tunnel, an upgrade or a stop verdict (the\n"
    "                                client gets a 400 or 502 when no response has begun)\n"
    "  --require-http                close connections whose first bytes are not HTTP/1.x (HTTP/2,\n"
    "                                TLS, ...) instead of relaying them uninspected\n"
    "  --idle-timeout SECONDS        close a connection silent for this long (default 60)\n"
    "  --head-timeout SECONDS        close a client whose head is unfinished after this (default 10)\n"
    "  --grace SECONDS               SIGTERM: open connections get this long (default 10)\n"
    "  --max-connections N           open connections at most; more are closed at once (default 10000)\n"
    "\n"
    "exit status: 0 done, 1 usage, 2 unreadable input (capture, policy, module),\n"
    "             3 the module broke the host contract (leaked blocks, bad calls),\n"
    "             4 with --strict: a capture lacks part of its traffic\n";

bool ParseUnsigned(std::string_view text, uint32_t* out) {
    if (text.empty()) return false;
    const std::string owned(text);
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(owned.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || owned[0] == '-' || value > 0xFFFFFFFFULL) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

int Usage(const std::string& problem) {
    std::fprintf(stderr, "quorhost: %s\n\n%s", problem.c_str(), kUsage);
    return kExitUsage;
}

bool ParseSeconds(const std::string& text, std::chrono::milliseconds* out) {
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || errno != 0 || *end != '\0' || !(seconds > 0) || seconds > 86400 * 365) return false;
    *out = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 + 0.5));
    return out->count() > 0;
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ModulePath(std::string given) {
    if (!given.empty()) return given;
    const char* fromEnvironment = std::getenv("QUORHTTP_MODULE");
    return fromEnvironment != nullptr && *fromEnvironment != '\0' ? fromEnvironment : QUORHOST_MODULE_PATH;
}

// quorhost ships with the module of its own version; the module has no call
// that tells its version, so of the library it would load only the path and
// whether it loads are shown.
int VersionCommand() {
    const std::string path = ModulePath("");
    std::printf("quorhost %s\n", QUORHTTP_VERSION_STRING);
    ModuleLibrary module;
    if (module.Load(path))
        std::printf("module   %s (%s; it exports no version)\n", BaseName(path).c_str(), path.c_str());
    else
        std::printf("module   %s (does not load: %s)\n", path.c_str(), module.error().c_str());
    std::printf("with     %s\n", pcap_lib_version());
    return kExitOk;
}

unsigned TerminalColumns() {
    winsize size{};
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return TextLayout::kDefaultColumns;
}

// The words of a command's options, each `--name VALUE` or `--name=VALUE`.
class OptionWords {
public:
    explicit OptionWords(const std::vector<std::string>& args) : args_(args) {}

    // Steps to the next word; false past the last.
    bool Next() {
        if (++at_ >= args_.size()) return false;
        name_ = args_[at_];
        inlineValue_.reset();
        if (name_.rfind("--", 0) == 0) {
            const size_t equals = name_.find('=');
            if (equals != std::string::npos) {
                inlineValue_ = name_.substr(equals + 1);
                name_ = name_.substr(0, equals);
            }
        }
        return true;
    }
    const std::string& name() const { return name_; }
    bool Value(std::string* out) {
        if (inlineValue_) {
            *out = *inlineValue_;
            return true;
        }
        if (at_ + 1 >= args_.size()) return false;
        *out = args_[++at_];
        return true;
    }
    // 0, or the exit status of the usage message shown.
    int Number(uint32_t* out) {
        std::string text;
        if (!Value(&text)) return Usage(name_ + " needs a value");
        if (!ParseUnsigned(text, out)) return Usage(name_ + ": \"" + text + "\" is not a 32-bit unsigned number");
        return 0;
    }

private:
    const std::vector<std::string>& args_;
    size_t at_ = static_cast<size_t>(-1);
    std::string name_;
    std::optional<std::string> inlineValue_;
};

// The module's configuration options, shared by replay and relay: true when
// the word was one of them, with *status set as Number sets it.
bool ModuleConfigOption(OptionWords& words, ConfigBlock* config, int* status) {
    const std::string& arg = words.name();
    if (arg == "--max-request-body") {
        *status = words.Number(&config->maxRequestBodyKiB);
    } else if (arg == "--max-response-body") {
        *status = words.Number(&config->maxResponseBodyKiB);
    } else if (arg == "--max-header-lines") {
        *status = words.Number(&config->maxHeaderLines);
    } else if (arg == "--partial-response-scan") {
        *status = words.Number(&config->partialResponseScan);
    } else if (arg == "--unframed-response-scan") {
        *status = words.Number(&config->unframedResponseScan);
    } else {
        return false;
    }
    return true;
}

// The policy (when a file is given) and the module; false after saying why.
bool LoadPolicyAndModule(const std::string& policyPath, const std::string& modulePath, Policy* policy,
                         ModuleLibrary* module) {
    std::string error;
    if (!policyPath.empty() && !policy->Load(policyPath, &error)) {
        std::fprintf(stderr, "quorhost: bad policy: %s\n", error.c_str());
        return false;
    }
    if (!module->Load(modulePath)) {
        std::fprintf(stderr, "quorhost: cannot load the module: %s\n", module->error().c_str());
        return false;
    }
    return true;
}

int ReplayCommand(const std::vector<std::string>& args) {
    BatchOptions batch;
    ReplayOptions& options = batch.replay;
    options.config.maxRequestBodyKiB = 65536;
    options.config.maxResponseBodyKiB = 65536;
    options.config.maxHeaderLines = 512;
    std::snprintf(options.config.names[0], QUOR_CONFIG_NAME_SIZE, "%s", "http");
    std::string modulePath;
    std::vector<std::string> captures;
    std::vector<std::string> filterWords;

    for (OptionWords words(args); words.Next();) {
        const std::string& arg = words.name();
        auto value = [&](std::string* out) { return words.Value(out); };
        auto number = [&](uint32_t* out) { return words.Number(out); };
        std::string text;
        int status = 0;
        if (ModuleConfigOption(words, &options.config, &status)) {
            // read into options.config
        } else if (arg == "--policy") {
            if (!value(&options.policyPath)) return Usage("--policy needs a file");
        } else if (arg == "--module") {
            if (!value(&modulePath)) return Usage("--module needs a file");
        } else if (arg == "-r") {
            if (!value(&text)) return Usage("-r needs a capture");
            captures.push_back(text);
        } else if (arg == "--format") {
            if (!value(&text)) return Usage("--format needs text or json");
            if (text == "text")
                batch.format = Format::kText;
            else if (text == "json")
                batch.format = Format::kJson;
            else
                return Usage("--format is text or json, not \"" + text + "\"");
        } else if (arg == "--summary-only") {
            batch.showEvents = false;
        } else if (arg == "--wide") {
            batch.layout.wide = true;
        } else if (arg == "--jobs") {
            uint32_t jobs = 0;
            status = number(&jobs);
            batch.jobs = jobs != 0 ? jobs : std::max(1U, std::thread::hardware_concurrency());
        } else if (arg == "--strict") {
            options.strict = true;
        } else if (arg == "--no-timing") {
            options.timing = false;
        } else if (arg == "--no-progress") {
            options.progress = false;
        } else if (arg == "--follow-partial") {
            options.followPartialStreams = true;
        } else if (arg == "--live-reset") {
            options.liveReset = true;
        } else if (arg == "--trace") {
            if (!value(&text)) return Usage("--trace needs LEVEL:FLAGS");
            TraceSetting setting;
            if (!ParseTraceSetting(text, &setting))
                return Usage("--trace takes LEVEL:FLAGS, a level from 1 to 5 and a flag mask, e.g. 4:0x20");
            batch.trace = setting;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (arg.rfind("-", 0) == 0 && arg != CaptureSource::kStandardInput) {
            return Usage("unknown option " + arg);
        } else if (captures.empty() ||
                   (filterWords.empty() && (arg == CaptureSource::kStandardInput || access(arg.c_str(), F_OK) == 0))) {
            // The first word names a capture; so does each that names a file
            // until the filter expression begins, which takes the rest.
            captures.push_back(arg);
        } else {
            filterWords.push_back(arg);
        }
        if (status != 0) return status;
    }
    if (captures.empty()) return Usage("no capture given");
    if (std::count(captures.begin(), captures.end(), CaptureSource::kStandardInput) > 1)
        return Usage("standard input can be read once");
    for (const std::string& word : filterWords) options.filter += (options.filter.empty() ? "" : " ") + word;
    std::string error;
    if (!options.filter.empty() && !CaptureSource::CheckFilter(options.filter, &error)) return Usage(error);
    if (!ListCaptures(captures, &batch.inputs, &error)) {
        std::fprintf(stderr, "quorhost: %s\n", error.c_str());
        return kExitInput;
    }
    options.tracing = batch.trace.has_value();
    // Captures side by side would write their progress lines over each other.
    if (batch.jobs > 1 && batch.inputs.size() > 1) options.progress = false;
    options.brief = batch.inputs.size() > 1;
    batch.layout.columns = TerminalColumns();

    Policy policy;
    modulePath = ModulePath(modulePath);
    ModuleLibrary module;
    if (!LoadPolicyAndModule(options.policyPath, modulePath, &policy, &module)) return kExitInput;
    options.moduleName = BaseName(modulePath);
    Batch run(batch, module, policy);
    return run.Run();
}

int RelayCommand(const std::vector<std::string>& args) {
    RelayOptions options;
    // The module keeps a body whole for its scan: on live connections that is
    // memory per connection, so the relay keeps it small.
    options.config.maxRequestBodyKiB = 1024;
    options.config.maxResponseBodyKiB = 1024;
    options.config.maxHeaderLines = 512;
    // A client takes a response that runs to the close: the module reads
    // and scans it as it arrives.
    options.config.partialResponseScan = 1;
    options.config.unframedResponseScan = 1;
    std::snprintf(options.config.names[0], QUOR_CONFIG_NAME_SIZE, "%s", "http");
    std::string modulePath;

    for (OptionWords words(args); words.Next();) {
        const std::string& arg = words.name();
        auto value = [&](std::string* out) { return words.Value(out); };
        auto number = [&](uint32_t* out) { return words.Number(out); };
        std::string text;
        auto seconds = [&](std::chrono::milliseconds* out) {
            if (!value(&text)) return Usage(arg + " needs a number of seconds");
            if (!ParseSeconds(text, out)) return Usage(arg + ": \"" + text + "\" is not a positive number of seconds");
            return 0;
        };
        int status = 0;
        uint32_t count = 0;
        if (ModuleConfigOption(words, &options.config, &status)) {
            // read into options.config
        } else if (arg == "--listen") {
            if (!value(&options.listen)) return Usage("--listen needs ADDR:PORT");
        } else if (arg == "--upstream") {
            if (!value(&options.upstream)) return Usage("--upstream needs ADDR:PORT");
        } else if (arg == "--policy") {
            if (!value(&options.policyPath)) return Usage("--policy needs a file");
        } else if (arg == "--module") {
            if (!value(&modulePath)) return Usage("--module needs a file");
        } else if (arg == "--format") {
            if (!value(&text)) return Usage("--format needs text or json");
            if (text == "text")
                options.format = Format::kText;
            else if (text == "json")
                options.format = Format::kJson;
            else
                return Usage("--format is text or json, not \"" + text + "\"");
        } else if (arg == "--summary-only") {
            options.showEvents = false;
        } else if (arg == "--threads") {
            status = number(&count);
            if (status == 0 && (count == 0 || count > 1024)) return Usage("--threads takes 1 to 1024");
            options.threads = count;
        } else if (arg == "--no-inspection") {
            options.inspect = false;
        } else if (arg == "--hold") {
            options.hold = true;
        } else if (arg == "--hold-limit") {
            status = number(&count);
            if (status == 0 && (count == 0 || count > 1024 * 1024)) return Usage("--hold-limit takes 1 to 1048576 KiB");
            options.holdBytes = static_cast<size_t>(count) * 1024;
        } else if (arg == "--fail-closed") {
            options.failClosed = true;
        } else if (arg == "--require-http") {
            options.requireHttp = true;
        } else if (arg == "--idle-timeout") {
            status = seconds(&options.idleTimeout);
        } else if (arg == "--head-timeout") {
            status = seconds(&options.headTimeout);
        } else if (arg == "--grace") {
            status = seconds(&options.grace);
        } else if (arg == "--max-connections") {
            status = number(&options.maxConnections);
            if (status == 0 && options.maxConnections == 0) return Usage("--max-connections takes at least 1");
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else {
            return Usage("relay: unknown option " + arg);
        }
        if (status != 0) return status;
    }
    if (options.listen.empty()) return Usage("relay needs --listen");
    if (options.upstream.empty()) return Usage("relay needs --upstream");
    if (options.requireHttp && !options.inspect)
        return Usage("--require-http needs the module: not with --no-inspection");
    std::string host;
    uint16_t port = 0;
    if (!ParseHostPort(options.listen, true, &host, &port))
        return Usage("--listen takes ADDR:PORT, [ADDR]:PORT or PORT, not \"" + options.listen + "\"");
    if (!ParseHostPort(options.upstream, false, &host, &port))
        return Usage("--upstream takes ADDR:PORT with a port above 0, not \"" + options.upstream + "\"");

    Policy policy;
    modulePath = ModulePath(modulePath);
    ModuleLibrary module;
    if (!LoadPolicyAndModule(options.policyPath, modulePath, &policy, &module)) return kExitInput;
    options.moduleName = BaseName(modulePath);
    // Events are read live, often through a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    TextLayout layout;
    layout.columns = TerminalColumns();
    Report report(options.format, stdout, stderr, options.showEvents, layout);
    const int status = RunRelay(options, module, policy, report, stdout);
    std::fflush(stdout);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
            std::fputs(kUsage, args.empty() ? stderr : stdout);
            return args.empty() ? kExitUsage : kExitOk;
        }
        if (args[0] == "--version" || args[0] == "version") return VersionCommand();
        // tcpdump's and tshark's short form: quorhost -r CAPTURE.
        if (args[0] == "-r") return ReplayCommand(args);
        const std::string command = args[0];
        args.erase(args.begin());
        if (command == "replay") return ReplayCommand(args);
        if (command == "relay") return RelayCommand(args);
        return Usage("unknown command \"" + command + "\"");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorhost: %s\n", e.what());
        return kExitInput;
    }
}
