// SPDX-License-Identifier: MIT
// quorhost relay: the module inline on live connections, as RelayServer runs them.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "CommandLine.h"
#include "Relay.h"
#include "Upstream.h"

namespace quorhost {

namespace {

// The relay's command takes its options from --config FILE as well (TOML or
// INI, one `name = value` a line, named as the long options without their
// dashes); the command line wins. CLI11 reads a configuration file for the
// application alone, so the command reads its own once its words are parsed.
class RelayApp : public CLI::App {
public:
    // The fixed name "relay" is the word that selects this subcommand. CLI11 would build a plain
    // CLI::App from a name and description, so AddRelayCommand makes this object itself and hands
    // it over.
    explicit RelayApp(std::string description) : CLI::App(std::move(description), "relay") {}

    // Takes the options that must be present once command line and file are combined. They stay
    // optional in CLI11's eyes until pre_callback marks them, and the pointers belong to the
    // option groups that created them.
    void Require(std::vector<CLI::Option*> options) { required_ = std::move(options); }

protected:
    // CLI11 calls this after the words are parsed and before the command's callback. The order
    // matters: read the file, store its values, then check what is still missing.
    void pre_callback() override {
        // Fills only options the command line left empty, which is how the command line wins: with
        // `--listen 8081` typed, a `listen` in the file is ignored.
        _process_config_file();
        // Values from the file are so far only text in their options. This pass converts and
        // checks them and writes them to RelayOptions, running the callbacks of options such as
        // --hold-limit.
        _process_callbacks();
        // Required only now: the file may have given them.
        for (CLI::Option* option : required_) option->required();
        // Checks exclusions as well as required options, so --send-proxy on the command line
        // together with send-proxy-v2 in the file is refused here.
        _process_requirements();
    }

private:
    std::vector<CLI::Option*> required_;
};

// False after saying why an output's lines are not all there: a write failed.
bool WriterKept(const EventWriter& writer, EventWriter::Output output, const std::string& name) {
    // The error is an errno value, 0 while no write has failed. Run asks after writer.Stop, so
    // that failures during the final flush count too.
    const int error = writer.counts(output).error;
    if (error == 0) return true;
    std::fprintf(stderr, "quorhost: cannot write %s: %s\n", name.c_str(), std::strerror(error));
    return false;
}

// ADDR:PORT forms: the listening address may be a PORT alone (loopback) or port 0.
CLI::Validator HostPort(bool listen) {
    // A CLI11 validator accepts by returning an empty string; other text becomes the error
    // message. The parsed host and port are dropped: the option keeps the text as typed. The
    // lambda copies `listen` because it outlives this call.
    return CLI::Validator(
        [listen](std::string& text) {
            std::string host;
            uint16_t port = 0;
            std::string why;
            if (ParseHostPort(text, listen, &host, &port, &why)) return std::string();
            return why + ", not \"" + text + "\"";
        },
        "");
}

// What parsing fills and Run reads. One instance is shared between the CLI11 options, which write
// straight into its fields, and the function AddRelayCommand returns.
struct RelayCommandState {
    RelayOptions options;
    HostChoice host;
    std::string accessLogPath;
    AccessFormat accessFormat = AccessFormat::kText;

    // Opens everything that can fail on bad input first, so a wrong policy, module, output or log
    // path ends with kExitInput before the relay starts. Then it sets up the writer, relays until
    // the drain ends, flushes, and settles the exit status.
    ExitStatus Run() {
        // The host options are parsed into HostChoice, but RunRelay sees only RelayOptions, so the
        // values it needs are copied across.
        options.policyPath = host.policyPath;
        options.format = host.format;
        options.showEvents = host.showEvents;
        Policy policy;
        ModuleLibrary module;
        if (!LoadPolicyAndModule(host, &policy, &module, &options.moduleName)) return kExitInput;
        // Events are read live, often through a pipe.
        OutputStream output;
        if (!output.Open(host, true)) return kExitInput;
        TextLayout layout;
        layout.columns = TerminalColumns();
        Report report(options.format, output.get(), stderr, options.showEvents, layout);
        // Appended to, as access logs are, so that a rotation's new file is simply begun.
        std::FILE* accessFile = nullptr;
        // An empty path means no access log: `access` stays empty and RunRelay gets a null
        // pointer.
        if (!accessLogPath.empty()) {
            accessFile = std::fopen(accessLogPath.c_str(), "a");
            if (accessFile == nullptr) {
                std::fprintf(stderr, "quorhost: cannot write %s: %s\n", accessLogPath.c_str(), std::strerror(errno));
                return kExitInput;
            }
        }
        // Lines reach a slow reader through the writer's thread, never an event loop's.
        EventWriter writer(options.logQueueBytes);
        // Both outputs are added before Start, so the writer's set is complete when its thread
        // begins. The handle returned here also picks out this output's error count at the end.
        const EventWriter::Output events = writer.Add(output.get());
        report.WriteTo(writer, events);
        std::optional<AccessLog> access;
        if (accessFile != nullptr) access.emplace(accessFormat, report, writer, writer.Add(accessFile));
        writer.Start();
        ExitStatus status = RunRelay(options, module, policy, report, writer, events, access ? &*access : nullptr);
        // Waits for slow readers no longer than logSettle, 2000 ms by default. It must come before
        // the error checks and before either file is closed, since the writer still uses both
        // until then.
        writer.Stop(options.logSettle);
        bool written = WriterKept(writer, events, host.outputPath.empty() ? "standard output" : host.outputPath);
        // WriterKept stands on the left of && so that it runs, and reports the access log's
        // failure, even when the events output has already failed.
        if (access) written = WriterKept(writer, access->output(), accessLogPath) && written;
        if (accessFile != nullptr) std::fclose(accessFile);
        // Close comes first in the condition so that it is called even when `written` is false. A
        // lost line turns only kExitOk into kExitInput; a kExitContract from RunRelay stays as it
        // is.
        if ((!output.Close() || !written) && status == kExitOk) status = kExitInput;
        return status;
    }
};

}  // namespace

Command AddRelayCommand(CLI::App& app) {
    // Shared because the options below keep references into it long after this function returns.
    auto state = std::make_shared<RelayCommandState>();
    RelayOptions& options = state->options;
    auto owned = std::make_shared<RelayApp>("Relays live TCP connections to servers through the module");
    RelayApp* command = owned.get();
    app.add_subcommand(owned);
    command->footer(
        "Every chunk of both directions goes through QuorScanData before it is forwarded. SIGTERM drains, SIGHUP "
        "reloads the policy, SIGUSR1 prints a summary line.");
    command->set_config("--config", "", "read options from FILE (TOML or INI: `listen = \"127.0.0.1:8081\"`)")
        ->check(CLI::ExistingFile)
        ->type_name("");
    // An unknown name in the file is an error, so a misspelt option stops the command instead of
    // being silently ignored.
    command->allow_config_extras(CLI::config_extras_mode::error);

    CLI::Option_group* where = command->add_option_group("connections", "Where the relay listens and connects");
    CLI::Option* listen =
        where->add_option("--listen", options.listen, "where clients connect (PORT alone: loopback; port 0: any free)")
            ->check(HostPort(true))
            ->type_name("ADDR:PORT");
    CLI::Option* upstream =
        where
            ->add_option("--upstream", options.upstreams,
                         "a server the relay connects to; several are taken in turn, one that fails skipped a while")
            ->check(HostPort(false))
            ->type_name("ADDR:PORT")
            ->take_all();
    where
        ->add_option("--stats", options.stats,
                     "serve GET /metrics (Prometheus text) and /healthz (503 while draining) over HTTP here")
        ->check(HostPort(true))
        ->type_name("ADDR:PORT");
    // Calling required() on these here would make CLI11 reject a command line that leaves them to
    // the file, before the file is read.
    command->Require({listen, upstream});
    AddSeconds(*where, "--connect-timeout", options.connectTimeout,
               "an upstream that has not accepted after this fails (the next is tried, else the client gets a 504)");
    // Both flags set the same field, so they exclude each other; otherwise one would silently
    // override the other. With neither, sendProxy stays kNone.
    CLI::Option* sendV1 = where->add_flag_callback(
        "--send-proxy", [&options] { options.sendProxy = ProxyVersion::kV1; },
        "begin each upstream connection with a PROXY header (version 1, text) naming the client");
    where
        ->add_flag_callback(
            "--send-proxy-v2", [&options] { options.sendProxy = ProxyVersion::kV2; }, "the same, in version 2 (binary)")
        ->excludes(sendV1);
    where->add_flag("--accept-proxy", options.acceptProxy,
                    "each client begins with a PROXY header (version 1 or 2, as a load balancer sends it) that "
                    "names the client; one without is closed");
    AddHostOptions(*command, state->host);

    CLI::Option_group* relay = command->add_option_group("relay", "How the relay inspects and holds");
    // The range starts at 1, so the 0 that stands for one thread per core is reached only by
    // leaving the option out.
    relay->add_option("--threads", options.threads, "event loops, one thread each (default: one per core)")
        ->check(Unsigned32())
        ->check(CLI::Range(1U, 1024U))
        ->type_name("N");
    // Kept in a variable because --require-http excludes it: that option depends on the module's
    // judgement of the first bytes, and here the module is never asked.
    CLI::Option* noInspection = relay->add_flag_callback(
        "--no-inspection", [&options] { options.inspect = false; }, "relay only; the module is not asked");
    relay->add_flag("--hold", options.hold,
                    "hold a direction's bytes while the module answers 19, so that a body verdict still stops the "
                    "message (default: heads only)");
    // Given in KiB and stored in bytes: 64 becomes 65536. The default_str is only for the help
    // text, 1048576 / 1024 = 1024; without the option the callback does not run and the field
    // keeps its initializer.
    relay
        ->add_option_function<uint32_t>(
            "--hold-limit", [&options](uint32_t kib) { options.holdBytes = static_cast<size_t>(kib) * 1024; },
            "bytes held per direction at most")
        ->check(Unsigned32())
        ->check(CLI::Range(1U, 1024U * 1024U))
        ->type_name("KIB")
        ->default_str(std::to_string(options.holdBytes / 1024));
    relay->add_flag("--fail-closed", options.failClosed,
                    "close instead of forwarding on result 20, a full hold, a cause the module names for a head it "
                    "kept in part or a line or framing it cannot follow, HTTP/2 with prior knowledge, or a result 9 "
                    "whose cause is not a tunnel, an upgrade or a stop verdict (the client gets a 400 or 502 when no "
                    "response has begun)");
    relay
        ->add_flag("--require-http", options.requireHttp,
                   "close connections whose first bytes are not HTTP/1.x (HTTP/2, TLS, ...) instead of relaying "
                   "them uninspected")
        ->excludes(noInspection);

    CLI::Option_group* limits = command->add_option_group("limits", "Timeouts and the connection limit");
    AddSeconds(*limits, "--idle-timeout", options.idleTimeout, "close a connection silent for this long");
    AddSeconds(*limits, "--head-timeout", options.headTimeout, "close a client whose head is unfinished after this");
    AddSeconds(*limits, "--grace", options.grace, "SIGTERM: open connections get this long");
    // 0 is refused, so it cannot be used to mean "no limit".
    limits
        ->add_option("--max-connections", options.maxConnections,
                     "open connections at most; more get a 503 and are closed")
        ->check(Unsigned32())
        ->check(CLI::Range(1U, 0xFFFFFFFFU))
        ->type_name("N")
        ->capture_default_str();

    CLI::Option_group* logs =
        command->add_option_group("logs", "The access log, and what reaches a slow reader of the lines");
    logs->add_option("--access-log", state->accessLogPath,
                     "append a line per transaction to FILE, when its response ends or its connection first")
        ->type_name("FILE");
    // Has no effect without --access-log, since Run builds the log only for a path.
    logs->add_option_function<std::string>(
            "--access-log-format",
            [state](const std::string& text) {
                state->accessFormat = text == "json" ? AccessFormat::kJson : AccessFormat::kText;
            },
            "combined-log-like text, or EVE's http event with the client, duration, verdict and rule (json)")
        ->check(TextOrJson())
        ->type_name("text|json")
        ->default_str("text");
    // The limit holds for each output separately: the minimum of 4 allows 4096 bytes of events and
    // another 4096 of access log lines.
    logs->add_option_function<uint32_t>(
            "--log-queue", [&options](uint32_t kib) { options.logQueueBytes = static_cast<size_t>(kib) * 1024; },
            "bytes of events, and of access log lines, waiting for a slow reader at most; more are dropped and "
            "counted, and what still waits when the relay ends is given --log-settle")
        ->check(Unsigned32())
        ->check(CLI::Range(4U, 1024U * 1024U))
        ->type_name("KIB")
        ->default_str(std::to_string(options.logQueueBytes / 1024));
    AddSeconds(*logs, "--log-settle", options.logSettle,
               "at the end: what the outputs have not taken by then is lost and counted");
    AddConfigOptions(*command, options.config);
    // The function holds its own share of the state, so the fields filled by parsing are still
    // there when it is called.
    return {command, [state] { return state->Run(); }};
}

}  // namespace quorhost
