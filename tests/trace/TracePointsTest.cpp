// SPDX-License-Identifier: MIT
// The module's trace points, seen from a controller: which messages a level
// and a set of flags let through while connections are driven through the
// exports, that every point of the table can fire, and that no message
// carries what a connection must keep to itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/HttpHandler.h"
#include "message/HttpRequestFieldManager.h"
#include "message/KeywordMatcher.h"
#include "message/ProtocolDetection.h"
#include "platform/LibraryEntry.h"
#include "session/HttpScanData.h"
#include "stream/HttpStreamProcessor.h"
#include "stream/HttpTransactionTable.h"
#include "stream/Sha1Digest.h"
#include "support/ExportHarness.h"
#include "trace/TraceCapture.h"

namespace {

using quortest::ByScanPoint;
using quortest::FakeHost;
using quortest::GenerousConfig;
using quortest::Ipv4Info;
using quortest::ModuleSession;
using quortest::OutputRecorder;
using tracetest::Definition;
using tracetest::TraceCapture;

// One scenario's host: a started module with its FakeHost and output recorder.
struct Host {
    // The configuration has to be set before QuorInit, which fetches it from the host. A failed
    // start is recorded but does not stop the scenario, since ASSERT cannot be used in a
    // constructor.
    explicit Host(const ConfigBlock& config = GenerousConfig()) {
        fake.SetConfig(config);
        EXPECT_EQ(QuorInit(fake.Table(), fake.Registration()), QUOR_OK);
    }
    // The session works with this host's output recorder, so it must not outlive the Host.
    // Declaring sessions after their Host gives that order of destruction.
    ModuleSession Open(const ConnectionInfo& info = Ipv4Info()) {
        return ModuleSession(&info, output.Callback(), output.Context());
    }
    // The number of the next host allocation, counted from 1: after 10 calls it is 11.
    // FailAllocation takes such a number.
    size_t NextAllocation() { return fake.Allocations().AllocationCalls() + 1; }

    FakeHost fake;
    OutputRecorder output;
};

const std::string kGet = "GET /a HTTP/1.1\r\nHost: h.example\r\n\r\n";
const std::string kEmptyOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// Body limits are in KiB. Everything not named here is zero, and both optional response scans are
// off unless asked for.
ConfigBlock Config(uint32_t requestKiB, uint32_t responseKiB, uint32_t headerLines, uint32_t partial = 0,
                   uint32_t unframed = 0) {
    ConfigBlock block{};
    block.maxRequestBodyKiB = requestKiB;
    block.maxResponseBodyKiB = responseKiB;
    block.maxHeaderLines = headerLines;
    block.partialResponseScan = partial;
    block.unframedResponseScan = unframed;
    return block;
}

// ---- Scenarios ----------------------------------------------------------------------

// The connection the level and flag checks watch: two keep-alive
// transactions, bodies by length and by chunks, headers of every kind.
void KeepAliveConnection(TraceCapture&) {
    Host host;
    ConnectionInfo info = Ipv4Info();
    info.auxText = reinterpret_cast<const uint16_t*>(u"inspection host");
    ModuleSession session = host.Open(info);
    // Leaves just this scenario when the session did not open; the caller's loop goes on with the
    // next one.
    ASSERT_TRUE(session.ok());
    const auto& exchange = quortest::KeepAliveExchange();
    for (size_t i = 0; i < exchange.size(); ++i) {
        // Each chunk has its own expected result at the same index, so the exchange and the result
        // table must change together.
        EXPECT_EQ(session.Send(exchange[i].direction, exchange[i].bytes), quortest::kKeepAliveResults[i]) << i;
    }
    session.Free();
}

// Uses a bare FakeHost, because Host expects a successful start and this scenario needs starts
// that fail.
void OtherExports(TraceCapture&) {
    FakeHost fake;
    const uint8_t get[] = {'G', 'E', 'T', ' '};
    EXPECT_EQ(QuorIsSupport(0, 0, get, sizeof(get)), QUOR_OK);
    const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    EXPECT_EQ(QuorIsSupport(0, 0, reinterpret_cast<const uint8_t*>(preface.data()), preface.size()), QUOR_NOT_HTTP);
    EXPECT_EQ(QuorMain(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(QuorMainEx(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(QuorDisconnectAllSessions(), 0);
    EXPECT_EQ(QuorInit(fake.Table(), nullptr), QUOR_OK) << "no registration: a null name";
    // Two ways for the configuration to be unavailable: the host's callback returns an error, then
    // the table has no such callback at all. Both give the same status.
    fake.SetGetConfigResult(-1);
    EXPECT_EQ(QuorInit(fake.Table(), fake.Registration()), QUOR_CONFIG_FAILED);
    fake.MutableTable()->GetConfig = nullptr;
    EXPECT_EQ(QuorInit(fake.Table(), fake.Registration()), QUOR_CONFIG_FAILED);
    fake.SetGetConfigResult(0);
    EXPECT_EQ(QuorExit(), QUOR_OK);
}

void HandlerEdges(TraceCapture&) {
    const ConnectionInfo info = Ipv4Info();
    // Never started, so it has no host table: a session cannot be created and a configuration
    // cannot be loaded.
    CHttpHandler unstarted;
    EXPECT_EQ(unstarted.CreateSession(&info, nullptr, nullptr), nullptr);
    EXPECT_EQ(unstarted.LoadConfig(), QUOR_CONFIG_FAILED) << "no host table to fetch it from";

    // The base operations of a handler without HTTP's overrides, and an
    // unload hook that fails.
    struct FailingUnload : CProtocolHandler {
        int32_t UnloadConfig() override { return 5; }
    } base;
    EXPECT_EQ(base.CreateCtx(&info, nullptr, nullptr), nullptr);
    EXPECT_EQ(base.ScanData(nullptr, nullptr, 0, 1), 0);
    base.FreeContext(nullptr);
    EXPECT_EQ(base.IsSupport(0, nullptr, 0), QUOR_NOT_HTTP);
    EXPECT_EQ(base.LoadConfig(), 0);
    EXPECT_EQ(base.ReloadConfig(), 0);
    // The qualified name bypasses the override and reaches the base hook. Exit below goes through
    // the override and passes its 5 on.
    EXPECT_EQ(base.CProtocolHandler::UnloadConfig(), 0);
    EXPECT_EQ(base.Exit(), 5);

    {
        Host host;
        // The host refuses to open a context, and the module must then hand out no session.
        host.fake.SetOpenContextResult(0);
        EXPECT_FALSE(host.Open().ok());
    }
    Host host;
    // Set before the session opens but felt only when it is freed, where closing the host's
    // context reports 5.
    host.fake.SetCloseContextResult(5);
    EXPECT_EQ(QuorScanData(nullptr, nullptr, 0, 1), QUOR_NULL_CONTEXT);
    ConnectionInfo empty = Ipv4Info();
    // An empty text instead of a null one, which is a separate case for the code that traces it.
    empty.auxText = reinterpret_cast<const uint16_t*>(u"");
    ModuleSession session = host.Open(empty);
    EXPECT_EQ(session.Request(""), QUOR_NO_VERDICT_CALL);
    session.Free();
}

void HostThrows(TraceCapture&) {
    Host host;
    // The return type is spelled out because the body only throws; deduced as void it would not
    // fit the hook. The record is dropped before the throw, while the request is still at hand.
    host.fake.SetScanHook([&host](ScanRequest* request) -> int32_t {
        host.fake.DropRecord(request);
        throw std::runtime_error("host fault");
    });
    ModuleSession session = host.Open();
    // The host's exception has to end inside the export and come back as a status.
    EXPECT_EQ(session.Request(kGet), QUOR_FAILED);
}

void Verdicts(TraceCapture&) {
    const int32_t verdicts[] = {VERDICT_REWRITE_HEAD,
                                VERDICT_REPLACE_MESSAGE,
                                VERDICT_BLOCK,
                                VERDICT_STOP_INSPECTION,
                                VERDICT_RESET,
                                VERDICT_HANDLED,
                                VERDICT_RESET_AND_REPLACE,
                                77};
    for (int32_t verdict : verdicts) {
        // Eight verdicts with three kinds of output make 24 runs. Each has a fresh Host, so a
        // verdict that stops or resets a connection cannot affect the next run.
        for (int output = 0; output < 3; ++output) {  // recorded, failing, none
            Host host;
            host.fake.QueueVerdicts({verdict});
            if (output == 1) host.output.SetResult(5);
            const ConnectionInfo info = Ipv4Info();
            // The third kind of output has neither callback nor context, so a verdict that wants
            // to write to the connection finds nowhere to do it.
            ModuleSession session = output < 2 ? host.Open(info) : ModuleSession(&info, nullptr, nullptr);
            session.Request(kGet);
        }
    }
    Host host;
    host.fake.SetScanHook([&host](ScanRequest* request) {
        host.fake.DropRecord(request);
        return VERDICT_PASS;
    });
    ModuleSession session = host.Open();
    // No record handed back fails the head, and the empty body that completes
    // in the same call does not cover that.
    EXPECT_EQ(session.Request(kGet), QUOR_FAILED);
}

void HostMemoryRunsOut(TraceCapture&) {
    for (size_t failing = 1; failing <= 3; ++failing) {  // the record, an item, an item's bytes
        Host host;
        ModuleSession session = host.Open();
        // Counted after the session is open, so that the failure falls into the request. With 10
        // allocations made so far, the three rounds fail numbers 11, 12 and 13.
        host.fake.Allocations().FailAllocation(host.NextAllocation() + failing - 1);
        session.Request(kGet);
    }
    Host host;
    ModuleSession session = host.Open();
    session.Request(kGet);
    session.Response("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    // The response head has been handled by now, so the failing allocation is the first one made
    // for the body scan.
    host.fake.Allocations().FailAllocation(host.NextAllocation());
    session.Response("hello");
}

void HostDrivenScans(TraceCapture&) {
    {
        Host host;
        // Hooks are chosen by scan point, so the request head and the response head of one
        // transaction can be answered differently.
        host.fake.SetScanHook(ByScanPoint({
            {SCAN_REQUEST_HEAD,
             [&host](ScanRequest* request) {
                 quortest::SetHostPending(request->record, 1);
                 // A file item of the host's, removed when the container lets it go.
                 host.fake.ReplaceItems(request->record,
                                        {host.fake.NewFileItem(SCAN_ITEM_BODY, "quor-trace-test-no-such-file")});
                 return VERDICT_PASS;
             }},
            {SCAN_RESPONSE_HEAD,
             [](ScanRequest* request) {
                 // Added while the head is scanned, so that it is in force when the four body
                 // bytes, sent in the same call, are complete. The bits already in the record are
                 // kept.
                 request->record->flags |= SCAN_FLAG_WANT_DIGEST;
                 return VERDICT_PASS;
             }},
        }));
        ModuleSession session = host.Open();
        session.Request(kGet);
        EXPECT_EQ(session.Response("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nMZab"), QUOR_PASS);
    }
    Host host;
    // The opposite wish: the host asks at the head that the body not be scanned, and the response
    // still has to end with a pass.
    host.fake.SetScanHook(ByScanPoint({{SCAN_RESPONSE_HEAD, [](ScanRequest* request) {
                                            request->record->flags |= SCAN_FLAG_NO_BODY_SCAN;
                                            return VERDICT_PASS;
                                        }}}));
    ModuleSession session = host.Open();
    session.Request(kGet);
    EXPECT_EQ(session.Response("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), QUOR_PASS);
}

void ResponseBodies(TraceCapture&) {
    {
        Host host;
        ModuleSession head = host.Open();
        // A response to HEAD has no body whatever its Content-Length says, so the 10 announced
        // bytes are not waited for.
        head.Request("HEAD / HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(head.Response("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"), QUOR_PASS);
        ModuleSession unframed = host.Open();
        unframed.Request(kGet);
        EXPECT_EQ(unframed.Response("HTTP/1.1 200 OK\r\n\r\n"), QUOR_FAILED) << "length undeterminable";
        ModuleSession noContent = host.Open();
        noContent.Request(kGet);
        EXPECT_EQ(noContent.Response("HTTP/1.1 204 No Content\r\n\r\n"), QUOR_FAILED);
    }
    {
        // Partial scanning is on, and 3 of 10 body bytes arrive: the response is still unfinished,
        // so the result is pending.
        Host host(Config(64, 64, 64, 1));
        ModuleSession session = host.Open();
        session.Request(kGet);
        EXPECT_EQ(session.Response("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), QUOR_PENDING);
    }
    // A response limit of 1 KiB with both optional scans on. Unlike the unframed response above,
    // this one is accepted, and its body has no end the module could see. The 3 and 2000 bytes
    // together pass the 1024 allowed.
    Host host(Config(64, 1, 64, 1, 1));
    ModuleSession session = host.Open();
    session.Request(kGet);
    session.Response("HTTP/1.1 200 OK\r\n\r\nabc");
    EXPECT_EQ(session.Response(std::string(2000, 'x')), QUOR_PENDING) << "over the 1 KiB limit: read, not kept";
}

void LimitsAndRejectedLines(TraceCapture&) {
    // Bounds keep less; they stop nothing.
    {
        // A request body limit of 1 KiB and no header lines at all, so that nearly any request
        // goes over one of them.
        Host host(Config(1, 64, 0));
        ModuleSession lines = host.Open();
        // The chunk ends inside the name Accept, so the header line has to be put together from
        // two calls.
        EXPECT_EQ(lines.Request("GET / HTTP/1.1\r\nHost: h\r\nA"), QUOR_PENDING);
        EXPECT_EQ(lines.Request("ccept: x\r\n\r\n"), QUOR_PASS);
        ModuleSession lengthBody = host.Open();
        EXPECT_EQ(lengthBody.Request("POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n"), QUOR_PENDING);
        // Nearly five times the limit, yet the request completes and passes, because the body is
        // still read to its end.
        EXPECT_EQ(lengthBody.Request(std::string(5000, 'b')), QUOR_PASS);
        ModuleSession chunkedBody = host.Open();
        // The chunk size 800 is hexadecimal, 2048 bytes. The 1500 sent are over the 1024 byte
        // limit but short of the chunk, hence pending.
        EXPECT_EQ(chunkedBody.Request("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
                                      std::string(1500, 'b')),
                  QUOR_PENDING);
    }
    Host host;
    ModuleSession longHead = host.Open();
    // The field value alone fills the bound for a head, so the whole head is over it before its
    // end is seen.
    EXPECT_EQ(longHead.Request("GET / HTTP/1.1\r\nX-Long: " + std::string(CHttpStreamProcessor::kMaxHeadBytes, 'a')),
              QUOR_PENDING);
    EXPECT_EQ(longHead.Request("more"), QUOR_PENDING) << "read on, not kept";
    EXPECT_EQ(longHead.Request("\r\n\r\n"), QUOR_PASS);
    ModuleSession badLine = host.Open();
    badLine.Request("GET / HTTP/1.1\r\nbadline");
    EXPECT_EQ(badLine.Request("\r\n\r\n"), QUOR_PASS) << "a line without a colon is dropped";
    ModuleSession ambiguous = host.Open();
    // Two different lengths leave the end of the body open to two readings, so the request is
    // refused instead of one being picked.
    EXPECT_EQ(ambiguous.Request("POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"), QUOR_FAILED);
    ModuleSession longSizeLine = host.Open();
    // Leading zeros push the size line one digit past its bound while its value stays 1, so the
    // single byte x is the whole chunk.
    EXPECT_EQ(longSizeLine.Request("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                   std::string(CHttpStreamProcessor::kMaxSizeLine, '0') + "1\r\nx\r\n0\r\n\r\n"),
              QUOR_PASS);

    // Direction 1 is a request and 2 a response. Results are not checked, since the scenario is
    // run for the messages these start lines leave.
    const std::vector<std::pair<int32_t, std::string>> rejected = {
        {1, "HTTP/1.1 200 OK\r\n\r\n"},  // a status line as request
        {1, "GET /nothing\r\n\r\n"},     // no version
        {1, "GET /\r\n\r\n"},            // too short for a version
        {2, "GET / HTTP/1.1\r\n\r\n"},   // a request line as response
        {2, "HTTP/1.1 abc\r\n\r\n"},     // no status code
        {2, "HTTP/x.y 200\r\n\r\n"},     // no version
        {2, "HTTP/\r\n\r\n"},            // nothing after the keyword
    };
    for (const auto& [direction, text] : rejected) {
        ModuleSession session = host.Open();
        // A response is matched to a request, so one has to come first for the status line to be
        // reached.
        if (direction == 2) session.Request(kGet);
        session.Send(direction, text);
    }
}

void RequestBodiesAndLongTexts(TraceCapture&) {
    Host host;
    ModuleSession session = host.Open();
    // Chunk sizes are hexadecimal: 5 bytes, then 10 for the 16 bytes that follow, then the empty
    // chunk that ends the body.
    EXPECT_EQ(session.Request("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "5\r\nhello\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n"),
              QUOR_PASS);
    session.Response(kEmptyOk);
    // A target of 3001 characters on the same connection, after the response has closed the first
    // transaction.
    EXPECT_EQ(session.Request("GET /" + std::string(3000, 'u') + " HTTP/1.1\r\nHost: h\r\n\r\n"), QUOR_PASS);
}

void TransactionLimit(TraceCapture& capture) {
    Host host;
    ModuleSession session = host.Open();
    capture.Disable();  // a thousand transactions need no record of theirs
    // No response is sent, so no transaction is finished and removed, and the loop fills the
    // connection to its bound.
    for (uint32_t i = 0; i < CHttpTransactionTable::kMaxTransactionsPerKey; ++i)
        session.Request("GET / HTTP/1.1\r\n\r\n");
    // Sets level 5 and flags 0x38 whatever the caller had enabled, so this scenario suits only
    // tests that run with that setting.
    capture.Enable(5, 0x38);
    EXPECT_EQ(session.Request("GET / HTTP/1.1\r\n\r\n"), QUOR_PASS) << "scanned, not kept";
    // The HTTP/2 preface behind a request stops the inspection, for good.
    EXPECT_EQ(session.Request("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"), QUOR_STOP_INSPECTION);
    EXPECT_EQ(session.Request("GET / HTTP/1.1\r\n\r\n"), QUOR_STOP_INSPECTION) << "stopped stays stopped";
}

// The host's mistakes the module survives: a context freed twice or never
// made, a table with empty slots, a Scan that calls back into its session,
// and a connection text that points nowhere.
void HostMistakes(TraceCapture&) {
    Host host;
    ModuleSession session = host.Open();
    session.Free();
    int notAContext = 0;
    // The address of a plain int stands for a context the module never made; the call has to
    // return without using it as one.
    QuorFreeContext(&notAContext);
    // A copy, so that clearing a slot leaves the fake host's own table whole for the sessions
    // below.
    HostCallbackTable partial = *host.fake.Table();
    partial.Scan = nullptr;
    // The refused table must not undo the start made by Host: the next session opens without
    // another QuorInit and is expected to work.
    EXPECT_EQ(QuorInit(&partial, host.fake.Registration()), QUOR_CONFIG_FAILED);
    ConnectionInfo info = Ipv4Info();
    // Not null, so a null check does not catch it, yet nothing can be read there.
    info.auxText = reinterpret_cast<const uint16_t*>(uintptr_t{16});
    ModuleSession reentered = host.Open(info);
    void* ctx = reentered.context();
    // The inner call on the same session is refused while the outer one is running, and the outer
    // one still ends with a pass.
    host.fake.SetScanHook([ctx](ScanRequest*) {
        EXPECT_EQ(QuorScanData(ctx, reinterpret_cast<const uint8_t*>(kGet.data()), kGet.size(), 1), QUOR_FAILED);
        return VERDICT_PASS;
    });
    EXPECT_EQ(reentered.Request(kGet), QUOR_PASS);
    // A Scan that frees its own context: the session goes once the call returns.
    ModuleSession freed = host.Open();
    void* freedCtx = freed.context();
    host.fake.SetScanHook([freedCtx](ScanRequest*) {
        QuorFreeContext(freedCtx);
        return VERDICT_PASS;
    });
    EXPECT_EQ(freed.Request(kGet), QUOR_PASS);
    // The hook holds a context that no longer exists, so it is taken away before anything else can
    // scan.
    host.fake.SetScanHook(nullptr);
}

// Hostile shapes inside one message: blanks before a colon, folded and
// blank-led lines, long trailers and size lines, heads that pile up.
void HostileShapes(TraceCapture&) {
    Host host;
    {
        ModuleSession session = host.Open();
        EXPECT_EQ(session.Request("GET / HTTP/1.1\r\n Ignored: x\r\nHost : h.example\r\nX-A: 1\r\n folded\r\n\r\n"),
                  QUOR_PASS);
        // The zero chunk ends the body and a trailer begins that never ends and is one byte longer
        // than a head may be.
        session.Response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" +
                         std::string(CHttpStreamProcessor::kMaxHeadBytes + 1, 'T'));
    }
    {
        ModuleSession session = host.Open();
        session.Request(kGet);
        EXPECT_EQ(session.Response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                   std::string(CHttpStreamProcessor::kMaxSizeLine + 1, '0')),
                  QUOR_PENDING)
            << "a size line of any length is read";
    }
    ModuleSession piled = host.Open();
    // With its fixed text this head comes to 37 bytes under the bound for one head. Each is
    // acceptable alone, so what is tested is the bound on all heads held together.
    const std::string big =
        "GET / HTTP/1.1\r\nX-Big: " + std::string(CHttpStreamProcessor::kMaxHeadBytes - 64, 'b') + "\r\n\r\n";
    int32_t result = QUOR_PASS;
    // Stops at the first result that is not a pass, so that a later pass cannot hide it.
    for (int i = 0; i < 8 && result == QUOR_PASS; ++i) result = piled.Request(big);
    EXPECT_EQ(result, QUOR_PASS) << "past the held heads' bound, heads are scanned, not kept";
}

// Several messages in a chunk, interim responses, early answers and tunnels.
void PipelinesAndTunnels(TraceCapture&) {
    Host host;
    {
        ModuleSession session = host.Open();
        // Blank space before the first request line is skipped, and two requests complete in one
        // call. The second is a HEAD, so the 200 below ends without the 9 bytes it announces.
        EXPECT_EQ(session.Request("\r\n" + kGet + "HEAD /h HTTP/1.1\r\nHost: h.example\r\n\r\n"), QUOR_PASS);
        // A 304 fails as ever, and a later pass in the same call does not cover that.
        EXPECT_EQ(session.Response("HTTP/1.1 304 Not Modified\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n"),
                  QUOR_FAILED);
    }
    {
        ModuleSession session = host.Open();
        session.Request("POST /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
        // An interim response does not answer the request: the transaction stays open, and the 413
        // that follows is its real response.
        EXPECT_EQ(session.Response("HTTP/1.1 100 Continue\r\n\r\n"), QUOR_PENDING);
        EXPECT_EQ(session.Response("HTTP/1.1 413 Too Large\r\nContent-Length: 0\r\n\r\n"), QUOR_PASS);
        // The four announced body bytes arrive after the answer has closed the transaction.
        EXPECT_EQ(session.Request("body"), QUOR_PASS) << "scanned in a request record of its own";
    }
    ModuleSession tunnel = host.Open();
    tunnel.Request("CONNECT h.example:443 HTTP/1.1\r\nHost: h.example:443\r\n\r\n");
    // No length is given, which fails an ordinary 200, but a successful CONNECT has no body and
    // turns the connection into a tunnel.
    EXPECT_EQ(tunnel.Response("HTTP/1.1 200 Connection established\r\n\r\n"), QUOR_PASS);
    // The first bytes in the tunnel decide: these do not begin an HTTP message, so inspection ends
    // for the rest of the connection.
    EXPECT_EQ(tunnel.Request("\x16\x03\x01"), QUOR_STOP_INSPECTION);
    EXPECT_EQ(tunnel.Request("\x16\x03\x01"), QUOR_STOP_INSPECTION) << "stopped stays stopped";
    ModuleSession inner = host.Open();
    inner.Request("CONNECT h.example:80 HTTP/1.1\r\nHost: h.example:80\r\n\r\n");
    EXPECT_EQ(inner.Response("HTTP/1.1 200 Connection established\r\n\r\n"), QUOR_PASS);
    EXPECT_EQ(inner.Request(kGet), QUOR_PASS) << "HTTP inside the tunnel is inspected";
    ModuleSession upgrade = host.Open();
    upgrade.Request("GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    upgrade.Response("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
    // After a 101 the client's bytes belong to the other protocol, with the same outcome as in the
    // tunnel.
    EXPECT_EQ(upgrade.Request("\x81\x05hello"), QUOR_STOP_INSPECTION);
}

// What a connection must keep to itself, each text marked with SECRET.
void PrivateConnection(TraceCapture&) {
    Host host;
    ModuleSession session = host.Open();
    // One marked text in each place a request can hold private data: query, cookie, credentials,
    // referrer and a header the module has no reason to know. A new text needs the SECRET mark
    // too, since that is what the check searches for.
    session.Request(
        "GET /account?token=SECRETQUERY HTTP/1.1\r\nHost: bank.example\r\n"
        "Cookie: session=SECRETCOOKIE\r\nAuthorization: Basic SECRETCREDENTIAL\r\n"
        "Referer: http://bank.example/?from=SECRETREFERER\r\nX-Api-Key: SECRETKEY\r\n\r\n");
    // Content-Length has to match the body text, here 12 bytes and in the login below 16; a
    // changed text with an old length would shift where the next message starts.
    session.Response(
        "HTTP/1.1 302 Found\r\nLocation: /next?code=SECRETLOCATION\r\n"
        "Set-Cookie: id=SECRETSETCOOKIE\r\nContent-Length: 12\r\n\r\nSECRETBODY..");
    session.Request("POST /login HTTP/1.1\r\nHost: bank.example\r\nContent-Length: 16\r\n\r\npw=SECRETPASSWD!");
    session.Response(kEmptyOk);
}

// Module parts that only a direct call reaches, and the entry point.
void DirectCalls(TraceCapture& capture) {
    CHttpRequestFieldManager fields;
    const uint32_t zero = 0;
    // A size of zero is rejected. The object stays usable, as the one-byte allocation right after
    // it shows.
    EXPECT_EQ(fields.AllocateBody(&zero), FIELD_REJECTED);
    const uint32_t one = 1;
    ASSERT_EQ(fields.AllocateBody(&one), FIELD_OK);
    const uint8_t byte = 'x';
    ASSERT_EQ(fields.AppendBody(&byte, 1), FIELD_OK);
    const uint32_t huge = 0xFFFFFFFF;
    // One byte is stored already, so this asks for growth to a size that cannot be had, and gets
    // an error status.
    EXPECT_EQ(fields.ReserveBody(&huge), FIELD_NO_MEMORY);

    Sha1Digest digest;
    uint8_t out[Sha1Digest::kDigestSize];
    EXPECT_EQ(Sha1Reset(nullptr), SHA1_NULL);
    EXPECT_EQ(Sha1Update(nullptr, &byte, 1), SHA1_NULL);
    EXPECT_EQ(Sha1Finish(nullptr, out), SHA1_NULL);
    Sha1Reset(&digest);
    // SHA-1 works on blocks of 64 bytes, so an index of 70 cannot come from normal use and must be
    // refused before it is used to write.
    digest.blockIndex = 70;
    EXPECT_EQ(Sha1Update(&digest, &byte, 1), SHA1_STATE_ERROR);
    Sha1Reset(&digest);
    // With both halves of the length at their maximum, one more byte wraps the counter. The error
    // then sticks until the next reset.
    digest.lengthLow = 0xFFFFFFFF;
    digest.lengthHigh = 0xFFFFFFFF;
    EXPECT_EQ(Sha1Update(&digest, &byte, 1), SHA1_NULL) << "the length overflowed";
    EXPECT_EQ(Sha1Update(&digest, &byte, 1), SHA1_NULL) << "and the context stays corrupted";
    Sha1Reset(&digest);
    EXPECT_EQ(Sha1Finish(&digest, out), SHA1_OK);
    // After a finish the digest takes no more data and gives no second result until it is reset.
    EXPECT_EQ(Sha1Update(&digest, &byte, 1), SHA1_STATE_ERROR);
    EXPECT_EQ(Sha1Finish(&digest, out), SHA1_STATE_ERROR);

    {
        FakeHost fake;
        // Works directly on the fake host's allocation functions, without a session, so that null
        // arguments reach each method.
        CHttpScanData data(fake.Table()->AllocMemory, fake.Table()->FreeMemory);
        EXPECT_EQ(data.AddRequestLine(nullptr), SCAN_DATA_NULL);
        EXPECT_EQ(data.AddStatusLine(nullptr), SCAN_DATA_NULL);
        EXPECT_EQ(data.AddHeaderLine(nullptr), SCAN_DATA_NULL);
        EXPECT_EQ(data.AddRequestLine(nullptr, 0), SCAN_DATA_NULL);
        EXPECT_EQ(data.AddStatusLine(nullptr, 0), SCAN_DATA_NULL);
        EXPECT_EQ(data.AddHeaderLine(nullptr, 0), SCAN_DATA_NULL);
        EXPECT_EQ(data.CopyBody(nullptr, 0), SCAN_DATA_NULL);
        // A null body alone is not the complaint here: no item has been added yet that a body
        // could be set on, and the status says so.
        EXPECT_EQ(data.SetBody(nullptr, SCAN_STORAGE_MEMORY, 0), SCAN_DATA_NO_ITEM);
    }

    // The shared matchers are built in SetUp before tracing is enabled, so a matcher built here is
    // what makes the build messages appear.
    KeywordMatcher matcher;
    matcher.Build({{"GET ", HTTP_METHOD_GET}, {"HTTP/", HTTP_KW_VERSION}});

    OnLibraryOtherEvent(7);
    // Fires the detach message while tracing is still on. The attach that follows clears level and
    // flags.
    OnLibraryDetach();
    OnLibraryAttach();
    // Needed because the attach left everything disabled; without it any scenario run after this
    // one would be silent.
    capture.Enable(5, 0x38);
}

// The capture is passed along for the scenarios that switch tracing themselves; the others leave
// the parameter unnamed.
struct Scenario {
    const char* name;
    void (*run)(TraceCapture&);
};

// The tests at full level walk this whole list, so a scenario for a new trace point has to be
// entered here. Names must differ, since the lookup by name returns the first match.
const Scenario kScenarios[] = {
    {"keep-alive connection", &KeepAliveConnection},
    {"other exports", &OtherExports},
    {"handler edges", &HandlerEdges},
    {"host throws", &HostThrows},
    {"verdicts", &Verdicts},
    {"host memory runs out", &HostMemoryRunsOut},
    {"host-driven scans", &HostDrivenScans},
    {"response bodies", &ResponseBodies},
    {"limits and rejected lines", &LimitsAndRejectedLines},
    {"request bodies and long texts", &RequestBodiesAndLongTexts},
    {"transaction limit", &TransactionLimit},
    {"pipelines and tunnels", &PipelinesAndTunnels},
    {"hostile shapes", &HostileShapes},
    {"host mistakes", &HostMistakes},
    {"private connection", &PrivateConnection},
    {"direct calls", &DirectCalls},
};

// Points that only a failure of the C++ heap or a corrupted internal state
// reaches; the module's other tests inject those where it matters.
const std::set<TraceMessageId> kUnreachable = {
    TRACE_MSG_HANDLER_CREATE_SESSION_NO_MEMORY,  // operator new
    TRACE_MSG_HANDLER_CREATE_SESSION_EXCEPTION,  // std::bad_alloc while registering
    TRACE_MSG_SESSION_INIT_NO_SCAN_DATA,         // operator new
    TRACE_MSG_SESSION_STAYS_FAILED,              // operator new or malloc
    TRACE_MSG_SESSION_NO_SCAN_DATA,              // follows from the one above
    TRACE_MSG_SCAN_DATA_ATTACH_NO_MEMORY,        // std::bad_alloc tracking a returned chain
    TRACE_MSG_TABLE_NO_MEMORY,                   // operator new
    TRACE_MSG_STREAM_BODY_NOT_STORED,            // the C heap refusing a body buffer
    TRACE_MSG_TABLE_INCONSISTENT,                // a key list without its first node
    TRACE_MSG_STREAM_CHUNK_NO_TRANSACTION,       // follows from the one above, or the table's bound
    // The processor stops one transaction after its bound, before the table
    // refuses one; TransactionTableTest shows the refusal.
    TRACE_MSG_TABLE_LIMIT,
    // The head parser drops a second start line before the store sees it;
    // the store tests show the refusals.
    TRACE_MSG_REQUEST_STATUS_LINE,
    TRACE_MSG_RESPONSE_REQUEST_LINE,
    TRACE_MSG_STREAM_DIGEST_FAILED,  // the digest is reset after every body
    // Fires only when a controller is already enabled as the provider
    // registers; LinuxControllerTest shows it with the Linux controller.
    TRACE_MSG_ENTRY_ATTACH,
};

class TracePointsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Built once per process on first use, which traces: before any run
        // here, so that every run sees the same messages.
        GetHeaderKeywordMatcher();
        GetDetectionMatcher();
        OnLibraryAttach();
    }
    void TearDown() override {
        // Keeps the detach from adding a message after a test has made its checks.
        capture_.Disable();
        OnLibraryDetach();
    }

    // The messages of the scenarios under one setting.
    std::vector<TraceMessageId> Run(std::initializer_list<const Scenario*> scenarios, uint8_t level, uint32_t flags) {
        // Cleared before enabling, so the enable message belongs to the result whenever the
        // setting lets it through.
        capture_.Clear();
        // Level 0 stands for no controller: the provider stays registered, but no enable request
        // is made.
        if (level != 0) capture_.Enable(level, flags);
        for (const Scenario* s : scenarios) {
            SCOPED_TRACE(s->name);
            s->run(capture_);
        }
        // Disabled before the ids are read, so that one run's setting cannot carry over into the
        // next run on the same fixture.
        capture_.Disable();
        return capture_.Ids();
    }

    TraceCapture capture_;
};

const Scenario* Named(const char* name) {
    for (const Scenario& s : kScenarios) {
        if (std::string(s.name) == name) return &s;
    }
    // The failure is recorded and the first scenario returned, so callers can use the pointer
    // without a null check.
    ADD_FAILURE() << "no scenario " << name;
    return &kScenarios[0];
}

// States the expected selection separately from the module: one shared flag is enough, and the
// level must not exceed the setting. With level 4 and the HTTP flag, an HTTP message of level 5
// and a framework message of level 2 are both dropped.
std::vector<TraceMessageId> Filtered(const std::vector<TraceMessageId>& ids, uint8_t level, uint32_t flags) {
    std::vector<TraceMessageId> kept;
    for (TraceMessageId id : ids) {
        if ((Definition(id).flag & flags) != 0 && Definition(id).level <= level) kept.push_back(id);
    }
    return kept;
}

std::string Names(const std::set<TraceMessageId>& ids) {
    std::string text;
    for (TraceMessageId id : ids) text += std::string(text.empty() ? "" : ", ") + Definition(id).name;
    return text;
}

TEST_F(TracePointsTest, WithoutAControllerNothingReachesTheBackEnd) {
    // Verdicts is included because it reaches the error paths, which must be just as silent as a
    // normal connection.
    EXPECT_TRUE(Run({Named("keep-alive connection"), Named("verdicts")}, 0, 0).empty());
}

TEST_F(TracePointsTest, LevelFourHttpFlagShowsTheHttpOperationsOnly) {
    const std::vector<TraceMessageId> ids = Run({Named("keep-alive connection")}, 4, TRACE_FLAG_HTTP);
    // Reduced to a set, so repetition and order do not count here; the test after this one
    // compares those.
    const std::set<TraceMessageId> seen(ids.begin(), ids.end());
    for (TraceMessageId id : seen) {
        SCOPED_TRACE(Definition(id).name);
        EXPECT_EQ(Definition(id).flag, uint32_t{TRACE_FLAG_HTTP}) << "a framework or digest message";
        EXPECT_LE(Definition(id).level, 4) << "a per-chunk message";
    }
    const TraceMessageId expected[] = {
        TRACE_MSG_ENTRY_TRACE_ENABLED,
        TRACE_MSG_HANDLER_LOAD_CONFIG_ENTER,
        TRACE_MSG_CONFIG_LIMITS,
        TRACE_MSG_HANDLER_LOAD_CONFIG_EXIT,
        TRACE_MSG_HANDLER_CREATE_SESSION_ENTER,
        TRACE_MSG_SESSION_INIT_ENTER,
        TRACE_MSG_SESSION_INIT_EXIT,
        TRACE_MSG_HANDLER_CREATE_SESSION_EXIT,
        TRACE_MSG_TABLE_CREATED,
        TRACE_MSG_REQUEST_METHOD,
        TRACE_MSG_REQUEST_LINE_PARSED,
        TRACE_MSG_REQUEST_CONTENT_LENGTH,
        TRACE_MSG_STREAM_HEAD_COMPLETE,
        TRACE_MSG_SESSION_BUILD_RECORD_ENTER,
        TRACE_MSG_STREAM_BUILD_URL,
        TRACE_MSG_SESSION_BUILD_RECORD_EXIT,
        TRACE_MSG_SESSION_SCAN_REQUEST,
        TRACE_MSG_SESSION_SCAN_VERDICT,
        TRACE_MSG_FIELD_BODY_ALLOCATED,
        TRACE_MSG_STREAM_BODY_COMPLETE,
        TRACE_MSG_RESPONSE_STATUS,
        TRACE_MSG_RESPONSE_CHUNKED,
        TRACE_MSG_FIELD_CONTENT_KIND,
        TRACE_MSG_TABLE_REMOVED,
        TRACE_MSG_SESSION_RESPONSE_DONE,
        TRACE_MSG_RESPONSE_CONTENT_LENGTH,
        TRACE_MSG_HANDLER_FREE_CONTEXT,
        TRACE_MSG_SESSION_CLOSE,
    };
    // The list is a minimum: other HTTP messages up to level 4 may appear, but none of these may
    // be absent.
    for (TraceMessageId id : expected) EXPECT_TRUE(seen.count(id) == 1) << Definition(id).name << " missing";
}

// A controller setting filters the very messages that level 5 with every
// flag shows, no more and no fewer, in the same order.
TEST_F(TracePointsTest, EachSettingShowsExactlyTheMessagesItsLevelAndFlagsSelect) {
    // These three leave the controller's setting alone, which the comparison depends on. A
    // scenario that enables level 5 itself would put unselected messages into every run. The list
    // is a named variable because its array lives only as long as it does.
    const std::initializer_list<const Scenario*> scenarios = {Named("keep-alive connection"), Named("verdicts"),
                                                              Named("limits and rejected lines")};
    // The reference run. Comparing against it requires that the scenarios trace the same messages
    // in the same order each time.
    const std::vector<TraceMessageId> everything = Run(scenarios, 5, 0x38);
    struct Setting {
        uint8_t level;
        uint32_t flags;
    };
    const Setting settings[] = {{4, TRACE_FLAG_HTTP},
                                {5, TRACE_FLAG_FRAMEWORK},
                                {3, 0x38},
                                {2, TRACE_FLAG_HTTP},
                                {5, TRACE_FLAG_COMMON | TRACE_FLAG_HTTP}};
    for (const Setting& s : settings) {
        SCOPED_TRACE("level " + std::to_string(s.level) + " flags " + std::to_string(s.flags));
        std::vector<TraceMessageId> expected = Filtered(everything, s.level, s.flags);
        // The enable message itself is the entry point's, level 4.
        expected.erase(std::remove(expected.begin(), expected.end(), TRACE_MSG_ENTRY_TRACE_ENABLED), expected.end());
        std::vector<TraceMessageId> got = Run(scenarios, s.level, s.flags);
        // Removed on both sides, so that what is compared comes from the scenarios alone.
        got.erase(std::remove(got.begin(), got.end(), TRACE_MSG_ENTRY_TRACE_ENABLED), got.end());
        EXPECT_EQ(got, expected);
    }
}

TEST_F(TracePointsTest, LevelFiveWithEveryFlagFiresEveryPointAndEachFitsItsDefinition) {
    capture_.Clear();
    capture_.Enable(5, 0x38);
    for (const Scenario& s : kScenarios) {
        SCOPED_TRACE(s.name);
        s.run(capture_);
    }
    const std::set<TraceMessageId> seen = capture_.IdSet();
    std::set<TraceMessageId> missing;
    for (const auto& d : tracetest::Definitions()) {
        // A point counts as missing when the table defines it, no scenario fired it and it is not
        // excused by the list of unreachable points.
        if (seen.count(d.id) == 0 && kUnreachable.count(d.id) == 0) missing.insert(d.id);
    }
    // Where resetting a connection cannot fail (wine's SetTcpEntry accepts
    // any row), its failure is not traced either.
    bool resetFailed = false;
    for (const tracetest::CapturedMessage& m : capture_.Messages()) {
        const tracetest::MessageDefinition* d = tracetest::FindDefinition(m.guid, m.number);
        // The argument count is checked before the third one is read. Four zero bytes there mean
        // that the reset succeeded; any other value means that a failure message must have been
        // traced too.
        if (d != nullptr && d->id == TRACE_MSG_SESSION_RESET && m.arguments.size() == 3 &&
            m.arguments[2].bytes != std::string(4, '\0')) {
            resetFailed = true;
        }
    }
    // Erasing an id that is not in the set does nothing, so this is also right when the message
    // did fire.
    if (!resetFailed) missing.erase(TRACE_MSG_SESSION_RESET_FAILED);
    EXPECT_TRUE(missing.empty()) << "never fired: " << Names(missing);
    std::set<TraceMessageId> reached;
    for (TraceMessageId id : kUnreachable) {
        // The reverse check keeps the list of exceptions true: once a scenario reaches a listed
        // point, its entry has to go.
        if (seen.count(id) != 0) reached.insert(id);
    }
    EXPECT_TRUE(reached.empty()) << "listed as unreachable but fired: " << Names(reached);

    // Grouped by error text with a count, so a point that fires a thousand times with the same
    // misfit gives one failure and not a thousand.
    std::map<std::string, size_t> misfits;
    for (const tracetest::CapturedMessage& m : capture_.Messages()) {
        std::string error;
        tracetest::Render(m, &error);
        if (!error.empty()) ++misfits[error];
    }
    for (const auto& [error, count] : misfits) ADD_FAILURE() << count << " x " << error;
}

TEST_F(TracePointsTest, NoMessageCarriesHeaderValuesBodiesOrQueries) {
    capture_.Enable(5, 0x38);
    for (const Scenario& s : kScenarios) {
        SCOPED_TRACE(s.name);
        s.run(capture_);
    }
    size_t texts = 0;
    for (const tracetest::CapturedMessage& m : capture_.Messages()) {
        for (const tracetest::CapturedArgument& a : m.arguments) {
            std::string text;
            if (a.kind == platform::TRACE_ARG_STRING) text = a.bytes;
            if (a.kind == platform::TRACE_ARG_WSTRING) {
                // Takes the low byte of each UTF-16 unit, which is enough for the ASCII texts
                // searched for. In the raw bytes a zero follows each letter, and the search would
                // find nothing.
                for (size_t i = 0; i < a.bytes.size(); i += 2) text += a.bytes[i];
            }
            // Numbers and pointers leave the text empty and are skipped. An empty byte string
            // still counts, because its terminator is part of the bytes.
            if (text.empty()) continue;
            ++texts;
            // Bodies, header values, queries and host names of the scenarios.
            for (const char* secret : {"SECRET", "q=1", "a=b", "hello", "world", "example"}) {
                // A case-sensitive search for any part of the text, so a secret inside a longer
                // text is found as well.
                EXPECT_EQ(text.find(secret), std::string::npos)
                    << tracetest::FindDefinition(m.guid, m.number)->name << " carries " << secret;
            }
        }
    }
    // Without this the test would pass even if no text had been recorded at all.
    EXPECT_GT(texts, 0U) << "some texts were checked";
}

}  // namespace
