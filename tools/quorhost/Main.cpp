// SPDX-License-Identifier: MIT
// quorhost: the reference host. Loads the module through its exports and
// replays captured traffic through it, or relays live connections through
// it, under a scan policy.
#include <quorhttp/quorhttp.h>

#include <pcap/pcap.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "HostTypes.h"
#include "ModuleLibrary.h"

namespace {

using namespace quorhost;

constexpr const char* kExitStatus =
    "exit status: 0 done, 1 usage, 2 unreadable input (capture, policy, module) or unwritable output,\n"
    "             3 the module broke the host contract (leaked blocks, bad calls),\n"
    "             4 with --strict: a capture lacks part of its traffic";

// quorhost ships with the module of its own version; the module has no call
// that tells its version, so of the library it would load only the path and
// whether it loads are shown.
int VersionCommand() {
    // The empty argument stands for no --module option, so the path shown is the one a replay
    // would use by default. A library that does not load is reported in the output and does not
    // change the exit status.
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

// One line for the problem and one for where the options are told.
int UsageError(const CLI::App& app, const std::string& problem) {
    std::string help = "quorhost";
    for (const CLI::App* command : app.get_subcommands()) help += " " + command->get_name();
    std::fprintf(stderr, "quorhost: %s\nsee '%s --help'\n", problem.c_str(), help.c_str());
    return kExitUsage;
}

// What CLI11 left unparsed: an option no command knows, or a word too many.
std::string Unexpected(const CLI::App& app) {
    const std::vector<std::string> left = app.remaining(true);
    if (left.empty()) return "unexpected arguments";
    return (left.front().rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") + left.front();
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app(
        "The quorhttp module's reference host: replays captures through it, or relays live TCP "
        "connections through it, under a scan policy.",
        "quorhost");
    app.footer(kExitStatus);
    app.get_formatter()->column_width(34);
    bool version = false;
    app.add_flag("--version", version, "the tool's version and the module it loads");
    app.set_help_all_flag("--help-all", "every command's options, as the manual page lists them");
    CLI::App* versionCommand = app.add_subcommand("version", "as --version")->group("");
    app.require_subcommand(0, 1);
    const std::vector<Command> commands = {AddReplayCommand(app), AddRelayCommand(app)};
    for (const Command& command : commands) command.app->footer(command.app->get_footer() + "\n\n" + kExitStatus);

    std::vector<std::string> args(argv + 1, argv + argc);
    // tcpdump's and tshark's short form: quorhost -r CAPTURE.
    if (!args.empty() && args[0] == "-r") args.insert(args.begin(), "replay");
    std::reverse(args.begin(), args.end());
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::ExtrasError&) {
        return UsageError(app, Unexpected(app));
    } catch (const CLI::ParseError& error) {
        return UsageError(app, error.what());
    }
    try {
        if (version || versionCommand->parsed()) return VersionCommand();
        for (const Command& command : commands)
            if (command.app->parsed()) return command.run();
        return UsageError(app, "a command is needed: replay or relay");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorhost: %s\n", e.what());
        return kExitInput;
    }
}
