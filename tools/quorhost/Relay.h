// SPDX-License-Identifier: MIT
// Puts the module inline on live TCP connections: a relay that accepts
// clients, connects each to an upstream server and hands every chunk of
// both directions to the module before it forwards it.
//
// Each worker thread runs one Asio event loop; a connection stays on the
// worker that accepted it for its whole life, so each module context is only
// ever used from one thread.
#pragma once

#include <quorhttp/quorhttp.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "AccessLog.h"
#include "EventWriter.h"
#include "HostEngine.h"
#include "ModuleLibrary.h"
#include "Policy.h"
#include "ProxyProtocol.h"
#include "Report.h"

namespace quorhost {

struct RelayOptions {
    std::string listen;  // ADDR:PORT, [ADDR]:PORT or PORT (loopback)
    // ADDR:PORT, [ADDR]:PORT or NAME:PORT each, taken in turn (UpstreamPool).
    std::vector<std::string> upstreams;
    // A PROXY header first on each upstream connection, with the client's address.
    ProxyVersion sendProxy = ProxyVersion::kNone;
    // Each client's first bytes are a PROXY header (version 1 or 2) that names
    // the client's address; a connection without one is closed.
    bool acceptProxy = false;
    std::chrono::milliseconds connectTimeout{5000};
    std::string stats;  // --stats ADDR:PORT, the forms of listen; empty: none
    std::string policyPath;
    std::string moduleName;  // as the start line shows it
    // The module keeps a body whole for its scan: on live connections that is
    // memory per connection, so the relay keeps it small. A client takes a
    // response that runs to the close: the module reads and scans it as it arrives.
    ConfigBlock config = MakeConfigBlock(1024, 1);
    unsigned threads = 0;  // 0: one per core
    bool inspect = true;   // false: relay only, the module is never asked
    // Holds a direction's bytes while the module answers 19 (pending), so
    // that a body verdict can still stop the whole message; without it only
    // message heads are held.
    bool hold = false;
    size_t holdBytes = 1u << 20;  // per direction of a connection
    // Result 20, a full hold and a result 9 whose cause is not a tunnel, an
    // upgrade or the host's own stop verdict close instead of forwarding.
    bool failClosed = false;
    // Connections whose first bytes QuorIsSupport calls not HTTP are closed
    // instead of relayed uninspected.
    bool requireHttp = false;
    std::chrono::milliseconds idleTimeout{60000};
    std::chrono::milliseconds headTimeout{10000};
    std::chrono::milliseconds grace{10000};
    uint32_t maxConnections = 10000;
    Format format = Format::kText;
    bool showEvents = true;
    // At the end, what the event and access log outputs have not taken within this is lost.
    std::chrono::milliseconds logSettle{2000};
    size_t logQueueBytes = EventWriter::kDefaultQueueBytes;  // per output
};

// Runs until SIGTERM or SIGINT and the drain that follows; returns the exit
// status (kExitContract when the module left blocks or broke the contract).
// The report writes through writer's output events; access, when given,
// writes a line per transaction through the same writer.
ExitStatus RunRelay(const RelayOptions& options, ModuleLibrary& module, const Policy& policy, Report& report,
                    EventWriter& writer, EventWriter::Output events, const AccessLog* access);

}  // namespace quorhost
