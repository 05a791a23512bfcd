// SPDX-License-Identifier: MIT
#include "CommandLine.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#ifndef QUORHOST_MODULE_PATH
// Stands in only when the build passes no path of its own; ModulePath turns to it last.
#define QUORHOST_MODULE_PATH "libquorhttp.so"
#endif

namespace quorhost {

namespace {

// Base 0 lets strtoull read the prefix: "0x10" gives 16, "010" gives 8. out is written only on
// success.
bool ParseUnsigned(const std::string& text, uint32_t* out) {
    // strtoull accepts a minus sign and wraps, so "-18446744073709551615" would otherwise pass as
    // 1.
    if (text.empty() || text[0] == '-') return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but never clears it, so an old error would refuse a good
    // number.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    // end must have reached the terminator, so "12abc" is refused. 4294967295 is the last value
    // that passes.
    if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFULL) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

// Rounds to the nearest millisecond: "1.5" becomes 1500. Unlike ParseUnsigned, it may write out
// and still return false.
bool ParseSeconds(const std::string& text, std::chrono::milliseconds* out) {
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(text.c_str(), &end);
    // Written as !(seconds > 0) so that "nan", which compares false with everything, is refused
    // too; the upper limit stops "inf" before the cast to an integer.
    if (text.empty() || errno != 0 || *end != '\0' || !(seconds > 0) || seconds > 86400 * 365) return false;
    *out = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 + 0.5));
    // A positive text can still round to nothing: 0.0004 s is 0.4 ms, plus 0.5 is 0.9, cut to 0,
    // and is refused.
    return out->count() > 0;
}

std::string SecondsText(std::chrono::milliseconds duration) {
    std::ostringstream text;
    text << static_cast<double>(duration.count()) / 1000;
    return text.str();
}

}  // namespace

// Built once, on the first call, and shared by every option that checks with it. CLI11 takes an
// empty string as a pass and any other as the error to show; the parsed value is dropped here.
const CLI::Validator& Unsigned32() {
    static const CLI::Validator validator(
        [](std::string& text) {
            uint32_t value = 0;
            return ParseUnsigned(text, &value) ? std::string() : "\"" + text + "\" is not a 32-bit unsigned number";
        },
        "");
    return validator;
}

const CLI::Validator& Seconds() {
    static const CLI::Validator validator(
        [](std::string& text) {
            std::chrono::milliseconds value{};
            return ParseSeconds(text, &value) ? std::string() : "\"" + text + "\" is not a positive number of seconds";
        },
        "");
    return validator;
}

const CLI::Validator& TextOrJson() {
    static const CLI::Validator validator(
        [](std::string& text) {
            return text == "text" || text == "json" ? "" : "is text or json, not \"" + text + "\"";
        },
        "");
    return validator;
}

CLI::Option* AddSeconds(CLI::App& command, const std::string& name, std::chrono::milliseconds& target,
                        const std::string& help) {
    // The callback holds target by reference, so target must outlive the parsing. It can ignore
    // ParseSeconds's result because CLI11 runs the check first. The default string is for the help
    // only: without the option, target keeps the value it came with.
    return command
        .add_option_function<std::string>(
            name, [&target](const std::string& text) { ParseSeconds(text, &target); }, help)
        ->check(Seconds())
        ->type_name("SECONDS")
        ->default_str(SecondsText(target));
}

// The options write straight into choice, some through callbacks that hold it by reference, so it
// must still exist when the command line is parsed.
void AddHostOptions(CLI::App& command, HostChoice& choice) {
    CLI::Option_group* group = command.add_option_group("host", "The host: its policy, its module, its output");
    group->add_option("--policy", choice.policyPath, "scan policy (JSON); without one every scan passes")
        ->type_name("FILE");
    group->add_option("--module", choice.modulePath, "module library (default: $QUORHTTP_MODULE, else the build's)")
        ->type_name("FILE");
    group
        ->add_option_function<std::string>(
            "--format",
            [&choice](const std::string& text) { choice.format = text == "json" ? Format::kJson : Format::kText; },
            "events as readable lines (text) or EVE-style JSON lines (json)")
        ->check(TextOrJson())
        ->type_name("text|json")
        ->default_str("text");
    group->add_flag_callback(
        "--summary-only", [&choice] { choice.showEvents = false; }, "print the summary only");
    group
        ->add_option("-w,--output", choice.outputPath,
                     "write the events and the summary to FILE (- for standard output)")
        ->type_name("FILE");
    group->add_flag("--line-buffered", choice.lineBuffered,
                    "write each event out as it happens (always so when reading a pipe or relaying)");
}

// Covers the paths that never reach Close, without reporting a failed write. After Close, file_ is
// stdout again, so nothing is closed twice.
OutputStream::~OutputStream() {
    if (file_ != stdout) std::fclose(file_);
}

// An empty path or "-" keeps stdout; any other file is created, or emptied if it exists.
bool OutputStream::Open(const HostChoice& choice, bool live) {
    if (!choice.outputPath.empty() && choice.outputPath != "-") {
        std::FILE* file = std::fopen(choice.outputPath.c_str(), "w");
        if (file == nullptr) {
            std::fprintf(stderr, "quorhost: cannot write %s: %s\n", choice.outputPath.c_str(), std::strerror(errno));
            return false;
        }
        file_ = file;
        path_ = choice.outputPath;
    }
    // Before the first write, as setvbuf must be.
    if (live || choice.lineBuffered) std::setvbuf(file_, nullptr, _IOLBF, BUFSIZ);
    return true;
}

bool OutputStream::Close() {
    // A write that failed earlier left its error in errno, unless a later call changed it.
    const int earlier = errno;
    // Asked before fclose, after which the stream may no longer be touched.
    const bool failed = std::ferror(file_) != 0;
    // Buffered output may reach the disk only here, so a full disk can first show now. stdout is
    // flushed but left open for the rest of the process.
    const int closed = file_ == stdout ? std::fflush(file_) : std::fclose(file_);
    // The closing call's own error comes first, then the errno saved on entry, then EIO, so that a
    // failed stream with errno 0 is not reported as "Success".
    const int error = closed != 0 ? errno : earlier != 0 ? earlier : EIO;
    // Reset before either return: even a failed fclose ends the stream, and the destructor must
    // not close it again.
    file_ = stdout;
    if (!failed && closed == 0) return true;
    std::fprintf(stderr, "quorhost: cannot write %s: %s\n", path_.c_str(), std::strerror(error));
    return false;
}

void AddConfigOptions(CLI::App& command, ConfigBlock& config) {
    CLI::Option_group* group =
        command.add_option_group("module configuration", "The configuration block the module fetches");
    // The table is gone when this function returns, but CLI11 binds to the fields of config that
    // it points to; config must outlive the parsing. Its values are captured as the defaults
    // shown, so they must be set before this call.
    const struct {
        const char* name;
        uint32_t* field;
        const char* type;
        const char* help;
    } values[] = {
        {"--max-request-body", &config.maxRequestBodyKiB, "KIB", "request body limit"},
        {"--max-response-body", &config.maxResponseBodyKiB, "KIB", "response body limit"},
        {"--max-header-lines", &config.maxHeaderLines, "N", "header lines per message"},
        {"--partial-response-scan", &config.partialResponseScan, "V", "1 scans response bodies as they arrive"},
        {"--unframed-response-scan", &config.unframedResponseScan, "V",
         "1 reads a response that runs to the close (with --partial-response-scan 1)"},
    };
    for (const auto& value : values)
        group->add_option(value.name, *value.field, value.help)
            ->check(Unsigned32())
            ->type_name(value.type)
            ->capture_default_str();
}

std::string ModulePath(const std::string& given) {
    if (!given.empty()) return given;
    const char* fromEnvironment = std::getenv("QUORHTTP_MODULE");
    // A variable set to an empty string counts as unset.
    return fromEnvironment != nullptr && *fromEnvironment != '\0' ? fromEnvironment : QUORHOST_MODULE_PATH;
}

// "/opt/lib/a.so" gives "a.so"; a path without a slash comes back whole, and one that ends in a
// slash gives an empty name.
std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

unsigned TerminalColumns() {
    winsize size{};
    // A terminal may report a width of 0, which gets the default just as a pipe or a file does.
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return TextLayout::kDefaultColumns;
}

// Stops at the first failure, so a bad policy keeps the module from being loaded. Without a policy
// path, policy stays as the caller passed it. moduleName is set only on success.
bool LoadPolicyAndModule(const HostChoice& choice, Policy* policy, ModuleLibrary* module, std::string* moduleName) {
    std::string error;
    if (!choice.policyPath.empty() && !policy->Load(choice.policyPath, &error)) {
        std::fprintf(stderr, "quorhost: bad policy: %s\n", error.c_str());
        return false;
    }
    // Resolved once, so that the name shown belongs to the file that was loaded.
    const std::string modulePath = ModulePath(choice.modulePath);
    if (!module->Load(modulePath)) {
        std::fprintf(stderr, "quorhost: cannot load the module: %s\n", module->error().c_str());
        return false;
    }
    *moduleName = BaseName(modulePath);
    return true;
}

}  // namespace quorhost
