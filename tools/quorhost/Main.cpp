// quorhost: the reference host. Loads the module through its exports and
// replays captured traffic through it under a scan policy.
#include <quorhttp/quorhttp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ModuleLibrary.h"
#include "Policy.h"
#include "Replay.h"
#include "Report.h"
#include "TraceReader.h"

#ifndef QUORHOST_MODULE_PATH
#define QUORHOST_MODULE_PATH "libquorhttp.so"
#endif

namespace {

using namespace quorhost;

constexpr const char* kUsage =
    "usage: quorhost replay CAPTURE [options]\n"
    "\n"
    "Replays the TCP connections of a pcap or pcapng capture through the quorhttp module:\n"
    "asks QuorIsSupport which are HTTP, feeds those to a session each and answers its\n"
    "scans from a policy.\n"
    "\n"
    "options:\n"
    "  --policy FILE                 scan policy (JSON); without one every scan passes\n"
    "  --module FILE                 module library (default: $QUORHTTP_MODULE, else the build's)\n"
    "  --format text|json            events as readable lines (default) or JSON lines\n"
    "  --summary-only                print the summary only\n"
    "  --no-timing                   leave wall time and throughput out (for comparisons)\n"
    "  --no-progress                 no progress line on a terminal\n"
    "  --follow-partial              also follow connections whose handshake is not captured\n"
    "  --live-reset                  let reset verdicts abort a live connection of this machine\n"
    "                                that has the replayed 4-tuple (off: the reset is only reported)\n"
    "  --max-request-body KIB        request body limit (default 65536)\n"
    "  --max-response-body KIB       response body limit (default 65536)\n"
    "  --max-header-lines N          header lines per message (default 512)\n"
    "  --partial-response-scan V     configuration value (default 0; 1 scans bodies as they arrive)\n"
    "  --unframed-response-scan V    configuration value (default 0)\n"
    "  --trace LEVEL:FLAGS           enable the module's trace channel, e.g. 4:0x20\n"
    "\n"
    "exit status: 0 done, 1 usage, 2 unreadable input (capture, policy, module),\n"
    "             3 the module broke the host contract (leaked blocks, bad calls)\n";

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

std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int ReplayCommand(const std::vector<std::string>& args) {
    ReplayOptions options;
    options.config.maxRequestBodyKiB = 65536;
    options.config.maxResponseBodyKiB = 65536;
    options.config.maxHeaderLines = 512;
    std::snprintf(options.config.names[0], QUOR_CONFIG_NAME_SIZE, "%s", "http");
    std::string modulePath;
    Format format = Format::kText;
    bool showEvents = true;

    for (size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> inlineValue;
        if (arg.rfind("--", 0) == 0) {
            const size_t equals = arg.find('=');
            if (equals != std::string::npos) {
                inlineValue = arg.substr(equals + 1);
                arg = arg.substr(0, equals);
            }
        }
        auto value = [&](std::string* out) {
            if (inlineValue) {
                *out = *inlineValue;
                return true;
            }
            if (i + 1 >= args.size()) return false;
            *out = args[++i];
            return true;
        };
        auto number = [&](uint32_t* out) {
            std::string text;
            if (!value(&text)) return Usage(arg + " needs a value");
            if (!ParseUnsigned(text, out)) return Usage(arg + ": \"" + text + "\" is not a 32-bit unsigned number");
            return 0;
        };
        std::string text;
        int status = 0;
        if (arg == "--policy") {
            if (!value(&options.policyPath)) return Usage("--policy needs a file");
        } else if (arg == "--module") {
            if (!value(&modulePath)) return Usage("--module needs a file");
        } else if (arg == "--format") {
            if (!value(&text)) return Usage("--format needs text or json");
            if (text == "text")
                format = Format::kText;
            else if (text == "json")
                format = Format::kJson;
            else
                return Usage("--format is text or json, not \"" + text + "\"");
        } else if (arg == "--summary-only") {
            showEvents = false;
        } else if (arg == "--no-timing") {
            options.timing = false;
        } else if (arg == "--no-progress") {
            options.progress = false;
        } else if (arg == "--follow-partial") {
            options.followPartialStreams = true;
        } else if (arg == "--live-reset") {
            options.liveReset = true;
        } else if (arg == "--max-request-body") {
            status = number(&options.config.maxRequestBodyKiB);
        } else if (arg == "--max-response-body") {
            status = number(&options.config.maxResponseBodyKiB);
        } else if (arg == "--max-header-lines") {
            status = number(&options.config.maxHeaderLines);
        } else if (arg == "--partial-response-scan") {
            status = number(&options.config.partialResponseScan);
        } else if (arg == "--unframed-response-scan") {
            status = number(&options.config.unframedResponseScan);
        } else if (arg == "--trace") {
            if (!value(&text)) return Usage("--trace needs LEVEL:FLAGS");
            TraceSetting setting;
            if (!ParseTraceSetting(text, &setting))
                return Usage("--trace takes LEVEL:FLAGS, a level from 1 to 5 and a flag mask, e.g. 4:0x20");
            options.trace = setting;
        } else if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (arg.rfind("-", 0) == 0 && arg != "-") {
            return Usage("unknown option " + arg);
        } else if (options.capture.empty()) {
            options.capture = arg;
        } else {
            return Usage("one capture at a time (got " + options.capture + " and " + arg + ")");
        }
        if (status != 0) return status;
    }
    if (options.capture.empty()) return Usage("no capture given");

    Policy policy;
    if (!options.policyPath.empty()) {
        std::string error;
        if (!policy.Load(options.policyPath, &error)) {
            std::fprintf(stderr, "quorhost: bad policy: %s\n", error.c_str());
            return kExitInput;
        }
    }

    if (modulePath.empty()) {
        const char* fromEnvironment = std::getenv("QUORHTTP_MODULE");
        modulePath = fromEnvironment != nullptr && *fromEnvironment != '\0' ? fromEnvironment : QUORHOST_MODULE_PATH;
    }
    ModuleLibrary module;
    if (!module.Load(modulePath)) {
        std::fprintf(stderr, "quorhost: cannot load the module: %s\n", module.error().c_str());
        return kExitInput;
    }

    Report report(format, stdout, showEvents);
    options.moduleName = BaseName(modulePath);
    Replay replay(options, module, policy, report);
    const int status = replay.Run();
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
        if (args[0] == "--version") {
            std::printf("quorhost %s\n", QUORHTTP_VERSION_STRING);
            return kExitOk;
        }
        if (args[0] != "replay") return Usage("unknown command \"" + args[0] + "\"");
        args.erase(args.begin());
        return ReplayCommand(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorhost: %s\n", e.what());
        return kExitInput;
    }
}
