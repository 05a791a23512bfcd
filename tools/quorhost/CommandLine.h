// SPDX-License-Identifier: MIT
// What quorhost's commands share on the command line: the option groups of
// the host and of the module's configuration block, validators for numbers,
// durations and addresses, and loading the policy and the module.
#pragma once

#include <quorhttp/quorhttp.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "ModuleLibrary.h"
#include "Policy.h"
#include "Report.h"

namespace quorhost {

// A command registered with the application: its options are parsed into
// state that run reads; run returns the exit status.
struct Command {
    CLI::App* app = nullptr;
    std::function<ExitStatus()> run;
};

// One registration each; Main.cpp lists them.
Command AddReplayCommand(CLI::App& app);
Command AddRelayCommand(CLI::App& app);

// Where the host's events go and what it answers the module's scans with.
struct HostChoice {
    std::string policyPath;
    std::string modulePath;  // empty: $QUORHTTP_MODULE, else the build's
    Format format = Format::kText;
    bool showEvents = true;
    std::string outputPath;     // empty or "-": standard output
    bool lineBuffered = false;  // each event written out as it happens
};

// --policy, --module, --format, --summary-only, --output and --line-buffered.
void AddHostOptions(CLI::App& command, HostChoice& choice);

// Where the events go: the file of --output, else standard output. Live
// output is line-buffered so that a reader of a pipe or of a growing file sees
// each event when it happens.
class OutputStream {
public:
    OutputStream() = default;
    ~OutputStream();
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    // False after saying why the file cannot be written.
    bool Open(const HostChoice& choice, bool live);
    std::FILE* get() const { return file_; }
    // Flushes and closes; false after saying why what was written is not all there.
    bool Close();

private:
    std::FILE* file_ = stdout;
    std::string path_ = "standard output";
};
// The module's configuration block; the defaults shown are config's.
void AddConfigOptions(CLI::App& command, ConfigBlock& config);

// A 32-bit unsigned number in any C base; its error names the text.
const CLI::Validator& Unsigned32();
// A positive number of seconds, up to a year.
const CLI::Validator& Seconds();
// "text" or "json", the forms of every output.
const CLI::Validator& TextOrJson();
// An option of seconds kept as milliseconds; the default shown is target's.
CLI::Option* AddSeconds(CLI::App& command, const std::string& name, std::chrono::milliseconds& target,
                        const std::string& help);

// The module to load: given, else $QUORHTTP_MODULE, else the build's.
std::string ModulePath(const std::string& given);
std::string BaseName(const std::string& path);
unsigned TerminalColumns();
// The policy (when a file is given) and the module, and the module's name as
// the output shows it; false after saying why.
bool LoadPolicyAndModule(const HostChoice& choice, Policy* policy, ModuleLibrary* module, std::string* moduleName);

}  // namespace quorhost
