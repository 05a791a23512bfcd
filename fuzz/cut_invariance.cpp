// SPDX-License-Identifier: MIT
// Cut invariance across messages: a connection from Conversation.h is fed to
// one fresh session a run a call and to another with each run cut at the
// input's cut points. For every run the host must see the same: each scan
// record (point, direction, flags, URL and the other texts, hostPending,
// digest, every item with its bytes), each write of the output callback, and
// the result, the pieces' results combined as results combine within one
// call. The one difference the design allows: once a connection leaves HTTP
// (tunnel, upgrade) or stops inside a run, the run's later pieces answer 9
// (when no later run shows that the whole feed stopped too, a probe does).
// Like a host, the feeds end at a block or an action (17, 18). With partial
// response scans, the scans of a body still arriving depend on the cuts by
// design: they are passed and not compared.
// On a difference both transcripts and the input in its text form go to
// stderr and the target traps; QUOR_FUZZ_VERBOSE in the environment prints
// the transcripts of every input.
//
// Host policy (byte 1): bit 0 verdicts by the URL (/blocked 3, /stop 4,
// /replace 2, /rewrite 1, /handled 104, /reset 103), bit 5 at response scans
// instead of request scans; bit 1 digests of responses, bit 2 of requests;
// bit 3 hostPending 1 after each request head (pre-head scans); bit 4 an
// HTTPS connection whose output context marks it.
// Configuration (byte 0): bits 0-1 header lines (256, 8, 64, 1024), bits 2-3
// request body KiB (65536, 1, 0, unlimited), bits 4-5 the same for
// responses, bit 6 partial response scans, bit 7 unframed response scans.
#include <gtest/gtest.h>
#include <quorhttp/quorhttp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Conversation.h"
#include "support/ExportHarness.h"
#include "support/Failure.h"
#include "support/Sha1.h"

namespace {

using convfuzz::Connection;
using convfuzz::Escaped;
using convfuzz::Run;
using quortest::FakeHost;

ConfigBlock ConfigFrom(uint8_t selector) {
    static constexpr uint32_t kHeaderLines[4] = {256, 8, 64, 1024};
    static constexpr uint32_t kBodyKiB[4] = {65536, 1, 0, 0xFFFFFFFF};
    ConfigBlock block{};
    block.maxHeaderLines = kHeaderLines[selector & 3];
    block.maxRequestBodyKiB = kBodyKiB[(selector >> 2) & 3];
    block.maxResponseBodyKiB = kBodyKiB[(selector >> 4) & 3];
    block.partialResponseScan = (selector >> 6) & 1;
    block.unframedResponseScan = (selector >> 7) & 1;
    return block;
}

enum Policy : uint8_t {
    kVerdicts = 0x01,
    kDigestResponses = 0x02,
    kDigestRequests = 0x04,
    kPendingAfterRequests = 0x08,
    kSecure = 0x10,
    kVerdictsOnResponses = 0x20,
};

// With partial response scans a body is also scanned while it arrives (its
// record lacks the body-scan flag): as often as the cuts make it, so such
// scans are passed and left out of the comparison.
bool IsEarlyBodyScan(uint32_t scanPoint, uint32_t flags) {
    return scanPoint == SCAN_RESPONSE_BODY && (flags & SCAN_FLAG_BODY_SCAN) == 0;
}

int32_t Answer(uint8_t policy, ScanRequest* request) {
    ScanRecord* record = request->record;
    if (record == nullptr || IsEarlyBodyScan(record->scanPoint, record->flags)) return VERDICT_PASS;
    const bool response = record->direction == QUOR_DIRECTION_RESPONSE;
    if ((policy & kDigestResponses) && record->scanPoint == SCAN_RESPONSE_HEAD) record->flags |= SCAN_FLAG_WANT_DIGEST;
    if ((policy & kDigestRequests) && record->scanPoint == SCAN_REQUEST_HEAD) record->flags |= SCAN_FLAG_WANT_DIGEST;
    if ((policy & kPendingAfterRequests) && record->scanPoint == SCAN_REQUEST_HEAD) quortest::SetHostPending(record, 1);
    if (!(policy & kVerdicts) || response != ((policy & kVerdictsOnResponses) != 0)) return VERDICT_PASS;
    static const struct {
        const char* word;
        int32_t verdict;
    } kWords[] = {{"/blocked", VERDICT_BLOCK},           {"/stop", VERDICT_STOP_INSPECTION},
                  {"/replace", VERDICT_REPLACE_MESSAGE}, {"/rewrite", VERDICT_REWRITE_HEAD},
                  {"/handled", VERDICT_HANDLED},         {"/reset", VERDICT_RESET}};
    const std::string_view url(record->url, strnlen(record->url, sizeof(record->url)));
    for (const auto& word : kWords) {
        if (url.find(word.word) != std::string_view::npos) return word.verdict;
    }
    return VERDICT_PASS;
}

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "%x", value);
    return text;
}

// Long texts keep their ends: a difference sits at a message's start or end.
std::string Shown(std::string_view bytes) {
    if (bytes.size() <= 240) return Escaped(bytes);
    return Escaped(bytes.substr(0, 160)) + "\"...(" + std::to_string(bytes.size()) + " bytes)...\"" +
           Escaped(bytes.substr(bytes.size() - 60));
}

std::string Describe(const quortest::RecordSnapshot& r) {
    std::string text = quortest::ScanPointName(r.scanPoint) + " dir " + std::to_string(r.direction) + " flags " +
                       Hex(r.flags) + " url \"" + Escaped(r.url) + "\"";
    if (!r.referer.empty()) text += " referer \"" + Escaped(r.referer) + "\"";
    if (!r.location.empty()) text += " location \"" + Escaped(r.location) + "\"";
    if (!r.userAgent.empty()) text += " ua \"" + Escaped(r.userAgent) + "\"";
    if (!r.carriedText.empty()) text += " carried \"" + Escaped(r.carriedText) + "\"";
    text += " isGet " + std::to_string(r.isGet) + " pending " + std::to_string(r.hostPending) + " secure " +
            std::to_string(r.secure);
    if (r.bodyDigest != quortest::Digest{}) {
        text += " sha1 " + quortest::HexOf(r.bodyDigest);
    }
    for (const quortest::ItemSnapshot& item : r.items) {
        text += "\n      item " + std::to_string(item.kind) + "/" + std::to_string(item.storage) + " \"" +
                Shown(item.bytes) + "\"";
    }
    return text;
}

int32_t Weight(int32_t result) {
    return result == QUOR_STOP_INSPECTION || result == QUOR_BLOCKED || result == QUOR_HANDLED ? 2
           : result == QUOR_FAILED                                                            ? 1
                                                                                              : 0;
}

// Results of several calls as one call's slot would hold them: the strongest,
// the last of equals; a call that set nothing (1) changes nothing.
int32_t Combine(const std::vector<int32_t>& results) {
    int32_t slot = QUOR_NO_VERDICT_CALL;
    for (const int32_t result : results) {
        if (result != QUOR_NO_VERDICT_CALL && Weight(result) >= Weight(slot)) slot = result;
    }
    return slot;
}

struct Piece {
    size_t from = 0;
    size_t length = 0;
    int32_t result = 0;
    std::vector<std::string> scans;
    std::vector<std::string> outputs;
};

struct RunOutcome {
    bool fed = false;
    std::vector<Piece> pieces;

    std::vector<int32_t> Results(size_t count) const {
        std::vector<int32_t> results;
        for (size_t i = 0; i < count && i < pieces.size(); ++i) results.push_back(pieces[i].result);
        return results;
    }
    std::vector<std::string> Scans() const {
        std::vector<std::string> all;
        for (const Piece& p : pieces) all.insert(all.end(), p.scans.begin(), p.scans.end());
        return all;
    }
    std::vector<std::string> Outputs() const {
        std::vector<std::string> all;
        for (const Piece& p : pieces) all.insert(all.end(), p.outputs.begin(), p.outputs.end());
        return all;
    }
};

class Feeder {
public:
    Feeder(FakeHost& host, quortest::OutputRecorder& output, const Connection& connection)
        : host_(host), output_(output), connection_(connection) {
        info_ = quortest::Ipv4Info(50000, 80);
        // No address texts: a reset verdict must not reach a real connection.
        info_.localAddressText = nullptr;
        info_.remoteAddressText = nullptr;
        info_.secure = (connection.policy & kSecure) ? 1 : 0;
        output_.SetMarkByte((connection.policy & kSecure) ? 1 : 0);
    }

    // Feeds every run, whole or cut, as a host does: after a block or an
    // action the host inspects no more of the connection. The session stays
    // open for Probe.
    std::vector<RunOutcome> Feed(bool cut) {
        session_ = quortest::ModuleSession(&info_, output_.Callback(), output_.Context());
        if (!session_.ok()) Fail("QuorCreateCtx failed");
        host_.ClearCalls();
        output_.Clear();
        std::vector<RunOutcome> outcomes(connection_.runs.size());
        bool ended = false;
        for (size_t i = 0; i < connection_.runs.size() && !ended; ++i) {
            const Run& run = connection_.runs[i];
            outcomes[i].fed = true;
            size_t from = 0;
            for (const std::string_view bytes : convfuzz::Pieces(run, cut)) {
                Piece piece = Send(run.direction, bytes);
                piece.from = from;
                from += bytes.size();
                const int32_t result = piece.result;
                outcomes[i].pieces.push_back(std::move(piece));
                if (result == QUOR_BLOCKED || result == QUOR_HANDLED) {
                    ended = true;
                    break;
                }
            }
        }
        return outcomes;
    }

    Piece Send(int32_t direction, std::string_view bytes) {
        Piece piece;
        piece.length = bytes.size();
        piece.result = session_.Send(direction, bytes);
        if (!quortest::IsScanDataResult(piece.result) || piece.result == QUOR_NULL_CONTEXT) Fail("unknown result");
        for (const quortest::ScanCall& call : host_.ScanCalls()) {
            if (call.record && IsEarlyBodyScan(call.record->scanPoint, call.record->flags)) continue;
            piece.scans.push_back(call.record ? Describe(*call.record) : "scan without a record");
        }
        for (const quortest::OutputCall& call : output_.Calls()) {
            piece.outputs.push_back("output dir " + std::to_string(call.direction) + " kind " +
                                    std::to_string(call.kind) + " more " + std::to_string(call.more) + " \"" +
                                    Shown(call.bytes) + "\"");
        }
        host_.ClearCalls();
        output_.Clear();
        return piece;
    }

    void Close() { session_.Free(); }

    [[noreturn]] static void Fail(const char* what) {
        std::fprintf(stderr, "cut invariance: %s\n", what);
        std::abort();
    }

private:
    FakeHost& host_;
    quortest::OutputRecorder& output_;
    const Connection& connection_;
    ConnectionInfo info_{};
    quortest::ModuleSession session_;
};

void PrintTranscript(const char* name, const Connection& connection, const std::vector<RunOutcome>& outcomes) {
    std::fprintf(stderr, "---- %s\n", name);
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const Run& run = connection.runs[i];
        std::fprintf(stderr, "run %zu %s %zu bytes%s\n", i, run.direction == convfuzz::kClient ? ">" : "<",
                     run.bytes.size(), outcomes[i].fed ? "" : " (not fed)");
        for (const Piece& piece : outcomes[i].pieces) {
            std::fprintf(stderr, "  [%zu, %zu) -> %d\n", piece.from, piece.from + piece.length, piece.result);
            for (const std::string& scan : piece.scans) std::fprintf(stderr, "    scan %s\n", scan.c_str());
            for (const std::string& out : piece.outputs) std::fprintf(stderr, "    %s\n", out.c_str());
        }
    }
}

// Why the cut feed's run differs from the whole feed's; empty when it does
// not. allowedTail tells that the cut run ends in pieces that answer 9 only,
// as after a tunnel, an upgrade or a stop inside it.
std::string Difference(const RunOutcome& whole, const RunOutcome& cut, bool* allowedTail) {
    *allowedTail = false;
    if (whole.fed != cut.fed) return "one feed reached the run, the other did not";
    if (!whole.fed) return {};
    for (const auto& [what, a, b] :
         {std::tuple{"scan", whole.Scans(), cut.Scans()}, std::tuple{"output", whole.Outputs(), cut.Outputs()}}) {
        for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
            if (i < a.size() && i < b.size() && a[i] == b[i]) continue;
            return std::string(what) + " " + std::to_string(i) + " differs:\n  whole " +
                   (i < a.size() ? a[i] : "(none)") + "\n  cut   " + (i < b.size() ? b[i] : "(none)");
        }
    }
    const int32_t wholeResult = Combine(whole.Results(1));
    const std::vector<int32_t> results = cut.Results(cut.pieces.size());
    if (Combine(results) == wholeResult) return {};
    // The tail of pieces that answered 9 and did nothing else.
    size_t tail = cut.pieces.size();
    while (tail > 0 && cut.pieces[tail - 1].result == QUOR_STOP_INSPECTION && cut.pieces[tail - 1].scans.empty() &&
           cut.pieces[tail - 1].outputs.empty())
        --tail;
    if (tail < cut.pieces.size() && Combine(cut.Results(tail)) == wholeResult) {
        *allowedTail = true;
        return {};
    }
    return "the results differ: whole " + std::to_string(wholeResult) + ", cut " + std::to_string(Combine(results));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quortest::AbortOnTestFailures();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Connection connection = convfuzz::Decode(data, size);
    if (connection.runs.empty()) return 0;
    FakeHost host;
    quortest::OutputRecorder output;
    host.SetConfig(ConfigFrom(connection.config));
    if (QuorInit(host.Table(), host.Registration()) != QUOR_OK) Feeder::Fail("QuorInit failed");
    const uint8_t policy = connection.policy;
    host.SetScanHook([policy](ScanRequest* request) { return Answer(policy, request); });

    Feeder feeder(host, output, connection);
    const std::vector<RunOutcome> whole = feeder.Feed(false);
    // The whole feed's session stays open while the cut one runs: a probe may
    // have to show that it stopped as well.
    Feeder cutFeeder(host, output, connection);
    const std::vector<RunOutcome> cut = cutFeeder.Feed(true);
    cutFeeder.Close();

    std::string difference;
    size_t where = 0;
    for (; where < whole.size() && difference.empty(); ++where) {
        bool allowedTail = false;
        difference = Difference(whole[where], cut[where], &allowedTail);
        const bool lastFed = where + 1 == whole.size() || !whole[where + 1].fed;
        if (difference.empty() && allowedTail && lastFed) {
            // Nothing after this run shows whether the whole feed stopped too.
            const Piece probe = feeder.Send(connection.runs[where].direction, "\n");
            if (probe.result != QUOR_STOP_INSPECTION || !probe.scans.empty())
                difference = "the cut feed's last pieces answer 9, but the whole feed's session goes on";
        }
    }
    feeder.Close();
    if (difference.empty() && std::getenv("QUOR_FUZZ_VERBOSE") != nullptr) {
        PrintTranscript("whole", connection, whole);
        PrintTranscript("cut", connection, cut);
    }
    if (!difference.empty()) {
        std::fprintf(stderr, "cut invariance: run %zu: %s\n", where - 1, difference.c_str());
        PrintTranscript("whole", connection, whole);
        PrintTranscript("cut", connection, cut);
        std::fprintf(stderr, "---- input in text form\n%s", convfuzz::TextForm(connection).c_str());
        __builtin_trap();
    }
    if (host.Allocations().LiveBlocks() != 0) {
        host.ExpectNoLeaks();
        Feeder::Fail("host memory outstanding");
    }
    return 0;
}
