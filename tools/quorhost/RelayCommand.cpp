// quorhost relay: the module inline on live connections, as RelayServer runs them.
#include <algorithm>
#include <cstdio>
#include <memory>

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
    explicit RelayApp(std::string description) : CLI::App(std::move(description), "relay") {}

    void Require(std::vector<CLI::Option*> options) { required_ = std::move(options); }

protected:
    void pre_callback() override {
        _process_config_file();
        _process_callbacks();
        // Required only now: the file may have given them.
        for (CLI::Option* option : required_) option->required();
        _process_requirements();
    }

private:
    std::vector<CLI::Option*> required_;
};

// ADDR:PORT forms: the listening address may be a PORT alone (loopback) or port 0.
CLI::Validator HostPort(bool listen) {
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

struct RelayCommandState {
    RelayOptions options;
    HostChoice host;

    ExitStatus Run() {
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
        const ExitStatus status = RunRelay(options, module, policy, report, output.get());
        if (!output.Close() && status == kExitOk) return kExitInput;
        return status;
    }
};

}  // namespace

Command AddRelayCommand(CLI::App& app) {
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
    command->Require({listen, upstream});
    AddSeconds(*where, "--connect-timeout", options.connectTimeout,
               "an upstream that has not accepted after this fails (the next is tried, else the client gets a 504)");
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
    relay->add_option("--threads", options.threads, "event loops, one thread each (default: one per core)")
        ->check(Unsigned32())
        ->check(CLI::Range(1U, 1024U))
        ->type_name("N");
    CLI::Option* noInspection = relay->add_flag_callback(
        "--no-inspection", [&options] { options.inspect = false; }, "relay only; the module is not asked");
    relay->add_flag("--hold", options.hold,
                    "hold a direction's bytes while the module answers 19, so that a body verdict still stops the "
                    "message (default: heads only)");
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
    limits
        ->add_option("--max-connections", options.maxConnections,
                     "open connections at most; more get a 503 and are closed")
        ->check(Unsigned32())
        ->check(CLI::Range(1U, 0xFFFFFFFFU))
        ->type_name("N")
        ->capture_default_str();
    AddConfigOptions(*command, options.config);
    return {command, [state] { return state->Run(); }};
}

}  // namespace quorhost
