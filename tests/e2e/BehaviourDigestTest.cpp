// SPDX-License-Identifier: MIT
// Everything a host observes while it drives the module over whole corpora,
// folded into one digest per corpus and host configuration and checked
// against tests/e2e/behaviour-digests.txt: every Scan call (the request, the
// record's bytes except the wall-clock requestTime, the item chain), every
// QuorScanData result, every output callback call, OpenContext and
// CloseContext, and the host memory calls. A change in any of them is a
// change of behaviour; the counts printed with each run show roughly where it
// is, and the transcript exactly: one line for each connection's start and
// end and for each QuorScanData call, with what the host saw in it and the
// hashes of what it folded into the digest. A run whose digest matches keeps
// its transcript in the build tree; when a digest differs, the test prints
// the first line where the new transcript leaves the kept one.
//
// The host answers each scan by a fixed rule of the connection, the scan's
// number in it and the scan point, so that every verdict and action runs:
// mostly verdict 0, on a subset every other verdict or no record, and now and
// then it sets host flags, hostPending and the carried text, edits the items
// or hands back a copy of the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/CorpusGenerator.h"
#include "e2e/DigestCorpus.h"
#include "support/ExportHarness.h"

namespace quortest {
namespace {

// ---- Host configurations ---------------------------------------------------------

struct HostConfiguration {
    // Also the second column of the digest file and part of the transcript file names. It may hold
    // no space, since ReadExpected splits the line at white space.
    const char* name;
    ConfigBlock block;
    // A host that stops feeding a connection once QuorScanData returned 9, or
    // one that goes on, which reaches the module's paths after a stop.
    bool feedAfterStop;
};

HostConfiguration PlainConfiguration() {
    HostConfiguration configuration{"plain", {}, false};
    // 0x3FFFFF KiB is 4194303 * 1024 = 0xFFFFFC00 bytes, the largest whole number of KiB that
    // still fits in 32 bits. The scan switches stay zero from the empty initialiser.
    configuration.block.maxRequestBodyKiB = 0x3FFFFF;
    configuration.block.maxResponseBodyKiB = 0x3FFFFF;
    configuration.block.maxHeaderLines = 1000;
    return configuration;
}

// Partial and unframed response bodies scanned, limits that corpora exceed.
HostConfiguration PartialConfiguration() {
    HostConfiguration configuration{"partial", {}, true};
    configuration.block.maxRequestBodyKiB = 1;
    configuration.block.maxResponseBodyKiB = 64;
    configuration.block.maxHeaderLines = 16;
    configuration.block.partialResponseScan = 1;
    configuration.block.unframedResponseScan = 1;
    return configuration;
}

// ---- Corpora -----------------------------------------------------------------------

enum class CorpusId { kHeadHeavy, kBodyHeavy, kGeneratedHeads, kGeneratedMixed, kEdge };

// The names are keys: they select the line in the digest file and name the transcripts, so a
// renamed corpus no longer finds its recorded digest.
const char* CorpusName(CorpusId id) {
    switch (id) {
        case CorpusId::kHeadHeavy:
            return "head-heavy";
        case CorpusId::kBodyHeavy:
            return "body-heavy";
        case CorpusId::kGeneratedHeads:
            return HeadsProfile().name;
        case CorpusId::kGeneratedMixed:
            return MixedProfile().name;
        case CorpusId::kEdge:
            return "edge";
    }
    return "?";
}

// The corpus, built once per process.
const DigestCorpus& CorpusFor(CorpusId id) {
    // The plain and the partial case of a corpus share one entry. The returned reference stays
    // valid until the process ends, because entries are never replaced. Nothing here locks, so
    // calls must come from one thread.
    static std::map<CorpusId, std::unique_ptr<DigestCorpus>> cache;
    std::unique_ptr<DigestCorpus>& corpus = cache[id];
    if (corpus) return *corpus;
    // Each enumerator needs a case here. Without one the pointer stays null and the dereference
    // below is undefined.
    switch (id) {
        case CorpusId::kHeadHeavy:
            corpus = std::make_unique<DigestCorpus>(HeadHeavyCorpus());
            break;
        case CorpusId::kBodyHeavy:
            corpus = std::make_unique<DigestCorpus>(BodyHeavyCorpus());
            break;
        case CorpusId::kGeneratedHeads:
            corpus = std::make_unique<DigestCorpus>(GenerateCorpus(HeadsProfile()));
            break;
        case CorpusId::kGeneratedMixed:
            corpus = std::make_unique<DigestCorpus>(GenerateCorpus(MixedProfile()));
            break;
        case CorpusId::kEdge:
            corpus = std::make_unique<DigestCorpus>(EdgeCorpus());
            break;
    }
    return *corpus;
}

// ---- Expected digests --------------------------------------------------------------

#ifdef QUORTEST_DIGEST_FILE
const char* const kDigestFile = QUORTEST_DIGEST_FILE;
#else
// Used when the build defines no path; it is then relative to the working directory.
const char* const kDigestFile = "tests/e2e/behaviour-digests.txt";
#endif

// One line of the file: corpus configuration fingerprint digest, then the
// digests of the four parts, which say what changed.
struct DigestLine {
    std::string corpus;
    std::string configuration;
    // Identifies the input corpus rather than the module's behaviour. Digests may be compared only
    // when the fingerprints are equal.
    uint64_t fingerprint = 0;
    uint64_t digest = 0;
    uint64_t parts[4] = {};
};

// In the order in which DigestRun::Line fills parts; the failure message pairs the two by index.
const char* const kPartNames[4] = {"scans", "results", "outputs", "host"};

// The field order must match the extraction in ReadExpected. The whole line is also the first line
// of a transcript and is compared as text, so a change of format makes kept transcripts unusable.
std::string FormatLine(const DigestLine& line) {
    std::ostringstream text;
    text << line.corpus << ' ' << line.configuration << ' ' << Hex64(line.fingerprint) << ' ' << Hex64(line.digest);
    for (uint64_t part : line.parts) text << ' ' << Hex64(part);
    return text.str();
}

// Takes the first line whose two names match. On failure it returns false with the reason in why
// and leaves line untouched.
bool ReadExpected(const std::string& corpus, const std::string& configuration, DigestLine* line, std::string* why) {
    std::ifstream file(HostPath(kDigestFile));
    if (!file) {
        *why = std::string("cannot read ") + kDigestFile;
        return false;
    }
    std::string text;
    while (std::getline(file, text)) {
        if (text.empty() || text[0] == '#') continue;
        std::istringstream fields(text);
        DigestLine found;
        std::string fingerprint, digest, parts[4];
        fields >> found.corpus >> found.configuration >> fingerprint >> digest >> parts[0] >> parts[1] >> parts[2] >>
            parts[3];
        // The names are compared before the stream state, so a malformed line that belongs to
        // another case does not fail this one.
        if (found.corpus != corpus || found.configuration != configuration) continue;
        if (!fields) {
            *why = std::string("malformed line in ") + kDigestFile + ": " + text;
            return false;
        }
        found.fingerprint = std::stoull(fingerprint, nullptr, 16);
        found.digest = std::stoull(digest, nullptr, 16);
        for (int i = 0; i < 4; ++i) found.parts[i] = std::stoull(parts[i], nullptr, 16);
        *line = found;
        return true;
    }
    *why = std::string("no line for ") + corpus + " " + configuration + " in " + kDigestFile;
    return false;
}

// ---- The host's rule ---------------------------------------------------------------

uint64_t Mix(uint64_t value) {
    // This is the SplitMix64 mixing step. Unsigned arithmetic wraps by definition, and the result
    // depends on the argument alone, so the host takes the same decisions in each run and on each
    // platform.
    value += 0x9e3779b97f4a7c15ULL;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

constexpr int32_t kNoRecord = -1000;  // the host hands no record back
// The sizes of this table and the three below are repeated as moduli in Answer and EditItems: 10,
// 5, 4 and 5. An added entry is not reached until its modulus grows, and a removed one would cause
// a read past the end. Reordering entries changes the host's answers and so the digests.
const int32_t kVerdictCycle[] = {
    VERDICT_PASS,  VERDICT_REWRITE_HEAD, VERDICT_REPLACE_MESSAGE,   VERDICT_BLOCK, VERDICT_STOP_INSPECTION, 7,
    VERDICT_RESET, VERDICT_HANDLED,      VERDICT_RESET_AND_REPLACE, kNoRecord};
const uint32_t kCarryFlags[] = {SCAN_FLAG_CARRY_4000, SCAN_FLAG_CARRY_20000, SCAN_FLAG_CARRY_40000,
                                SCAN_FLAG_CARRY_80000, SCAN_FLAG_CARRY_100000};
const int32_t kPendingValues[] = {1, 2, -1, 0};
const uint32_t kHostBodyLengths[] = {0, 5, 31576, 40000, 70000};

// Looks at header lines held in memory and skips items of other kinds or storage. The search is
// case-sensitive and bounded by the item's length, so it needs no terminating NUL.
bool MentionsExecutable(const ScanRecord* record) {
    for (const ScanItem* item : FakeHost::ItemsOf(record)) {
        if (item->kind != SCAN_ITEM_HEADER_LINE || item->storage != SCAN_STORAGE_MEMORY || item->data == nullptr)
            continue;
        const std::string_view line(static_cast<const char*>(item->data), item->length);
        if (line.find("x-msdownload") != std::string_view::npos || line.find("octet-stream") != std::string_view::npos)
            return true;
    }
    return false;
}

// What the counts of one run look like; printed with every run.
struct Tally {
    // These counts are for the reader and never enter a hash, so a counter can be added without
    // recording new digests. The maps are ordered, which keeps the printout comparable between
    // runs.
    uint64_t connections = 0;
    uint64_t chunks = 0;
    uint64_t nullRecordScans = 0;
    uint64_t outputs = 0;
    uint64_t outputBytes = 0;
    uint64_t allocations = 0;
    uint64_t digests = 0;  // records with a body digest
    std::map<uint32_t, uint64_t> scansByPoint;
    std::map<uint32_t, uint64_t> moduleFlags;  // records with each flag that the module sets
    std::map<int32_t, uint64_t> results;
    std::map<int32_t, uint64_t> verdicts;
};

// One part of the digest, and the same words hashed again since the last
// transcript line: each word goes into exactly one line's hash.
class PartHash {
public:
    void Word(uint64_t value) {
        total_.Word(value);
        line_.Word(value);
    }
    // Negative values are widened by sign before the cast, so -1 is hashed as 0xFFFFFFFFFFFFFFFF.
    void Signed(int64_t value) { Word(static_cast<uint64_t>(value)); }
    void Bytes(const void* data, size_t length) {
        total_.Bytes(data, length);
        line_.Bytes(data, length);
    }
    void Text(std::string_view text) { Bytes(text.data(), text.size()); }
    uint64_t value() const { return total_.value(); }
    // The hash since the last call.
    std::string TakeLine() {
        const std::string text = Hex64(line_.value());
        // Only the line's hash starts afresh; the total goes on over the whole run.
        line_ = DigestHash();
        return text;
    }

private:
    DigestHash total_;
    DigestHash line_;
};

// ---- Transcripts ---------------------------------------------------------------------

#ifdef QUORTEST_TRANSCRIPT_DIR
const char* const kTranscriptDir = QUORTEST_TRANSCRIPT_DIR;
#else
const char* const kTranscriptDir = "behaviour-transcripts";
#endif

// QUORTEST_DIGEST_REFERENCE names another directory of kept transcripts, as
// of a build of the previous module, for a tree that has kept none yet.
std::string TranscriptDir() {
    // An unset or empty variable selects the build's own directory. The choice affects only where
    // a recorded transcript is read from: new transcripts are written to kTranscriptDir.
    const char* reference = std::getenv("QUORTEST_DIGEST_REFERENCE");
    return reference != nullptr && *reference != '\0' ? reference : kTranscriptDir;
}

std::string TranscriptPath(const std::string& dir, const std::string& corpus, const std::string& configuration,
                           const char* suffix) {
    // For example, "edge" and "plain" with ".now.txt" give <dir>/edge-plain.now.txt.
    return dir + "/" + corpus + "-" + configuration + suffix;
}

// The first line of a transcript file is the digest line its run gave.
bool WriteTranscript(const std::string& path, const std::string& header, const std::vector<std::string>& lines) {
    // The lines go to a side file that is renamed at the end, so an interrupted run does not leave
    // half a transcript under the final name.
    const std::string part = path + ".part";
    {
        // Binary mode keeps each line end a single byte, so the lines read back equal the ones
        // written on Windows too.
        std::ofstream file(HostPath(part), std::ios::binary | std::ios::trunc);
        file << header << '\n';
        for (const std::string& line : lines) file << line << '\n';
        if (!file) return false;
    }
    // On Windows, rename does not replace an existing file. The result is ignored because there
    // may be nothing to remove.
    std::remove(HostPath(path).c_str());
    return std::rename(HostPath(part).c_str(), HostPath(path).c_str()) == 0;
}

// A missing file gives an empty string, which equals no digest line, so the caller then writes a
// transcript.
std::string FirstLineOf(const std::string& path) {
    std::ifstream file(HostPath(path), std::ios::binary);
    std::string line;
    std::getline(file, line);
    return line;
}

// Where actual leaves the kept transcript of the recorded behaviour, or why
// there is none to compare with.
std::string FirstDifference(const std::string& path, const std::string& expectedHeader,
                            const std::vector<std::string>& actual) {
    std::ifstream file(HostPath(path), std::ios::binary);
    std::string line;
    // The header has to be the recorded digest line. A transcript of any other behaviour would
    // point to a difference that has nothing to do with this failure.
    if (!file || !std::getline(file, line) || line != expectedHeader) {
        return "no transcript of the recorded behaviour in " + path +
               " (a run of a module with the recorded digests keeps one; QUORTEST_DIGEST_REFERENCE=<dir> names "
               "the behaviour-transcripts directory of another build tree, such as one of the previous commit)";
    }
    std::string previous = "(the start)";
    for (size_t n = 0;; ++n) {
        const bool more = static_cast<bool>(std::getline(file, line));
        if (!more && n == actual.size()) return "the transcripts are equal (a hash collision in the digest?)";
        if (more && n < actual.size() && line == actual[n]) {
            previous = line;
            continue;
        }
        return "first difference at transcript line " + std::to_string(n + 1) + ", after\n  " + previous +
               "\nrecorded: " + (more ? line : std::string("(the end)")) +
               "\nnow:      " + (n < actual.size() ? actual[n] : std::string("(the end)"));
    }
}

// ---- One run -------------------------------------------------------------------------

class DigestRun;
// The host table holds a plain function pointer without a context argument, so the static
// AllocMemory finds its run through this pointer. Only one run can be active at a time.
DigestRun* g_run = nullptr;
AllocMemoryFn g_hostAllocMemory = nullptr;

// Drives a corpus through the module and folds what the host sees into four hashes. Run installs
// the hooks and calls Connection for each entry; during QuorScanData the module calls back into
// Answer and AllocMemory, and after each chunk the recorded calls are folded and cleared. The
// corpus and the configuration are held by reference and must outlive the object.
class DigestRun {
public:
    DigestRun(const DigestCorpus& corpus, const HostConfiguration& configuration)
        : corpus_(corpus), configuration_(configuration) {}

    // Drives every connection; false when the module could not be started.
    bool Run() {
        host_.SetConfig(configuration_.block);
        if (TestedModule().QuorInit(host_.Table(), host_.Registration()) != QUOR_OK) {
            ADD_FAILURE() << "QuorInit failed";
            return false;
        }
        // Observes the sizes the module asks for; blocks still come from the tracker.
        g_run = this;
        // Saved before the entry is replaced; otherwise the hook would end up forwarding to
        // itself. QuorInit has already run, so its allocations are not folded.
        g_hostAllocMemory = host_.Table()->AllocMemory;
        host_.MutableTable()->AllocMemory = &DigestRun::AllocMemory;
        host_.SetScanHook([this](ScanRequest* request) { return Answer(request); });
        for (size_t n = 0; n < corpus_.connections.size(); ++n) Connection(n);
        // The original entry goes back before the run pointer is cleared and before the checks, so
        // the global state is restored even when one of them fails.
        host_.MutableTable()->AllocMemory = g_hostAllocMemory;
        g_run = nullptr;
        EXPECT_EQ(host_.ReservedSlotCalls(), 0U);
        EXPECT_TRUE(host_.NotifyErrors().empty());
        EXPECT_EQ(host_.Allocations().LiveBlocks(), 0U) << "host blocks outstanding after every context was freed";
        EXPECT_EQ(timeViolations_, 0U) << "requestTime was zero or went back, first at " << firstTimeViolation_;
        return true;
    }

    // The total hashes the four part values in a fixed order: scans, results, outputs, host.
    // Swapping two of them would change each recorded digest although the module behaves the same.
    DigestLine Line() const {
        DigestLine line;
        line.corpus = corpus_.name;
        line.configuration = configuration_.name;
        line.fingerprint = corpus_.Fingerprint();
        const PartHash* parts[4] = {&scans_, &results_, &outputs_, &hostCalls_};
        DigestHash total;
        for (int i = 0; i < 4; ++i) {
            line.parts[i] = parts[i]->value();
            total.Word(line.parts[i]);
        }
        line.digest = total.value();
        return line;
    }

    const std::vector<std::string>& Transcript() const { return transcript_; }

    std::string Counts() const {
        std::ostringstream text;
        text << corpus_.name << '/' << configuration_.name << ": " << tally_.connections << " connections, "
             << tally_.chunks << " chunks, " << corpus_.payloadBytes << " bytes, " << tally_.allocations
             << " AllocMemory calls, " << tally_.outputs << " output calls (" << tally_.outputBytes << " bytes)\n";
        text << "  scans:";
        for (const auto& [point, count] : tally_.scansByPoint) text << ' ' << ScanPointName(point) << '=' << count;
        text << " null-record=" << tally_.nullRecordScans << "\n  records with: digest=" << tally_.digests;
        for (const auto& [flag, count] : tally_.moduleFlags) text << " flag-" << Hex64(flag).substr(10) << '=' << count;
        text << "\n  verdicts:";
        for (const auto& [verdict, count] : tally_.verdicts)
            text << ' ' << (verdict == kNoRecord ? std::string("no-record") : std::to_string(verdict)) << '=' << count;
        text << "\n  results:";
        for (const auto& [code, count] : tally_.results) text << ' ' << code << '=' << count;
        return text.str();
    }

private:
    // Folds the size of each request in the order made. A call during QuorScanData lands in the
    // host hash of that chunk's transcript line.
    static void* AllocMemory(size_t bytes) {
        if (g_run != nullptr) {
            g_run->hostCalls_.Word('A');
            g_run->hostCalls_.Word(bytes);
            ++g_run->tally_.allocations;
        }
        return g_hostAllocMemory(bytes);
    }

    static ConnectionInfo InfoFor(uint32_t n, std::string* localText, std::string* remoteText) {
        ConnectionInfo info{};
        info.hostValue1 = n;
        info.hostValue2 = n * 2654435761u;
        // Now and then a local port above 16 bits: the stream key keeps it whole.
        info.localPort = n % 50 == 49 ? 0x10000u + n : 49152u + n % 16000u;
        info.remotePort = n % 5 == 4 ? 443 : 80;
        // Documentation addresses: a reset finds no socket.
        const uint8_t local[4] = {192, 0, 2, static_cast<uint8_t>(1 + n % 254)};
        // The remote byte moves on once per 254 connections, so an address pair repeats only after
        // 254 * 254 = 64516 of them. Both bytes stay within 1 to 254. Connection 300 gets 47 and
        // 2.
        const uint8_t remote[4] = {198, 51, 100, static_cast<uint8_t>(1 + n / 254 % 254)};
        *localText = "192.0.2." + std::to_string(local[3]);
        *remoteText = "198.51.100." + std::to_string(remote[3]);
        info.localAddressText = localText->c_str();
        info.remoteAddressText = remoteText->c_str();
        info.addressFamily = QUOR_AF_INET;
        std::memcpy(info.localAddress, local, sizeof(local));
        std::memcpy(info.remoteAddress, remote, sizeof(remote));
        info.hostTag1 = (uint64_t{n} << 40) | 0xC0FFEE00u | (n & 0xFF);
        info.hostTag2 = ~uint64_t{n};
        info.secure = info.remotePort == 443 ? 1 : 0;
        return info;
    }

    // Opens one context, feeds its chunks in order and frees it. The letters 'C' and 'F' mark the
    // start and the end in the host hash, so calls cannot move across these borders unnoticed.
    void Connection(size_t index) {
        const auto n = static_cast<uint32_t>(index);
        connection_ = n;
        connectionScans_ = 0;
        // Request times are compared within one connection only, so their history starts again
        // here.
        lastRequestTime_[0] = lastRequestTime_[1] = 0;
        sawRequestHead_ = false;
        ++tally_.connections;
        hostCalls_.Word('C');
        hostCalls_.Word(n);

        std::string localText;
        std::string remoteText;
        const ConnectionInfo info = InfoFor(n, &localText, &remoteText);
        // Connections 9, 19, 29 and so on get 1. It is set for each connection because they all
        // share one recorder.
        output_.SetMarkByte(n % 10 == 9 ? 1 : 0);
        void* ctx = TestedModule().QuorCreateCtx(&info, output_.Callback(), output_.Context());
        const auto opened = host_.OpenContextCalls();
        hostCalls_.Word(ctx != nullptr);
        hostCalls_.Word(opened.size());
        uint64_t context = 0;
        for (const OpenContextCall& call : opened) {
            hostCalls_.Word(call.moduleId);
            // The outcome of the comparison is folded, not the bytes: the info holds pointers,
            // which differ from run to run.
            hostCalls_.Word(call.hasInfo && std::memcmp(&call.info, &info, sizeof(info)) == 0);
            hostCalls_.Word(call.localAddressText == localText && call.remoteAddressText == remoteText);
            hostCalls_.Word(call.result);
            // Kept so that the close call at the end can be matched with this open.
            context = call.result;
        }
        host_.ClearCalls();
        transcript_.push_back("connection " + std::to_string(n) + " open" + (ctx != nullptr ? "" : " failed") +
                              ", contexts " + std::to_string(opened.size()) + " | host " + hostCalls_.TakeLine());
        if (ctx == nullptr) {
            ADD_FAILURE() << "QuorCreateCtx failed for connection " << n;
            return;
        }

        const DigestConnection& connection = corpus_.connections[index];
        for (size_t k = 0; k < connection.chunks.size(); ++k) {
            const DigestChunk& chunk = connection.chunks[k];
            const int32_t result = TestedModule().QuorScanData(ctx, corpus_.Data(chunk), chunk.length, chunk.direction);
            ++tally_.chunks;
            std::string line = "connection " + std::to_string(n) + " chunk " + std::to_string(k) +
                               (chunk.direction == 1 ? " request " : " response ") + std::to_string(chunk.length) +
                               " bytes -> " + std::to_string(result) + " | scans";
            for (const ScanCall& call : host_.ScanCalls()) {
                line += ' ' + (call.record ? ScanPointName(call.record->scanPoint) : std::string("no-record")) + ':' +
                        std::to_string(call.verdict);
            }
            // Has to be read before FoldOutputs, which clears the recorder.
            line += " | outputs " + std::to_string(output_.CallCount());
            FoldScans();
            FoldOutputs();
            results_.Signed(result);
            ++tally_.results[result];
            // Taken after each chunk, so a block that is held longer than before changes the
            // digest even if it is freed in the end.
            hostCalls_.Word(host_.Allocations().LiveBlocks());
            hostCalls_.Word(host_.Allocations().FreeCalls());
            host_.ClearCalls();
            // The line already shows the result as a number. The hash is taken only to start the
            // next one afresh.
            results_.TakeLine();
            transcript_.push_back(line + " | " + scans_.TakeLine() + ' ' + outputs_.TakeLine() + ' ' +
                                  hostCalls_.TakeLine());
            // The plain host stops feeding here, while the partial host sends the remaining
            // chunks. The context is freed below in both cases.
            if (result == QUOR_STOP_INSPECTION && !configuration_.feedAfterStop) break;
        }

        TestedModule().QuorFreeContext(ctx);
        const auto closed = host_.CloseContextCalls();
        hostCalls_.Word('F');
        hostCalls_.Word(closed.size());
        // Folds whether the closed context is the one opened above.
        for (uint64_t value : closed) hostCalls_.Word(value == context);
        EXPECT_EQ(closed.size(), 1U) << "connection " << n;
        const size_t live = host_.Allocations().LiveBlocks();
        hostCalls_.Word(live);
        EXPECT_EQ(live, 0U) << "host blocks still held after connection " << n << " was freed";
        host_.ClearCalls();
        transcript_.push_back("connection " + std::to_string(n) + " freed, closes " + std::to_string(closed.size()) +
                              ", blocks left " + std::to_string(live) + " | host " + hostCalls_.TakeLine());
    }

    // The host's answer; the module's record was already recorded as it came.
    int32_t Answer(ScanRequest* request) {
        const uint64_t ordinal = connectionScans_++;
        // Noted before the test for a null record, so entry i belongs to scan call i even when
        // some scans carry no record.
        outputsAtScan_.push_back(output_.CallCount());
        ScanRecord* record = request->record;
        if (record == nullptr) return VERDICT_PASS;
        const uint32_t point = record->scanPoint;
        // The connection fills the upper 32 bits and the scan's number the lower ones, then the
        // scan point is mixed in. Nothing else enters, neither time nor earlier answers, so one
        // changed scan does not disturb the answers to other connections.
        const uint64_t key = Mix(Mix((uint64_t{connection_} << 32) | ordinal) ^ point);
        // A second number, so that edits and verdicts vary independently. Shifts pick out its
        // bits: (e >> 8) % 8 reads bits 8 to 10 and is zero for about one scan in eight.
        const uint64_t e = Mix(key ^ 0x5ca1ab1eULL);
        const bool responseHead = point == SCAN_RESPONSE_HEAD || point == SCAN_RESPONSE_PRE_HEAD;
        const bool head = responseHead || point == SCAN_REQUEST_HEAD;

        // About one response head in four asks for a digest, and so does any head that names one
        // of the two content types.
        if (head && ((responseHead && e % 4 == 0) || MentionsExecutable(record)))
            record->flags |= SCAN_FLAG_WANT_DIGEST;
        if ((e >> 8) % 8 == 0) {
            record->flags |= SCAN_FLAG_NO_BODY_SCAN;
            // Half of the scans that suppress the body scan set this as well, about one in sixteen
            // overall.
            if ((e >> 11) & 1) record->flags |= SCAN_FLAG_HOST_SUBMIT;
        }
        if ((e >> 12) % 8 == 0) record->flags |= kCarryFlags[(e >> 15) % 5];
        if ((e >> 18) % 16 == 0) {
            // Up to the whole field: 256 characters and the NUL.
            const std::string text = (e >> 40) % 4 == 0
                                         ? std::string(SCAN_CARRIED_TEXT_SIZE - 1, 'c')
                                         : "carried/" + std::to_string(connection_) + "/" + std::to_string(ordinal);
            std::memcpy(record->carriedText, text.c_str(), text.size() + 1);
        }
        if ((e >> 22) % 8 == 0) SetHostPending(record, kPendingValues[(e >> 25) % 4]);
        if ((e >> 27) % 16 == 0) EditItems(record, (e >> 31) % 4, e);

        // The host lets /pass/ through, so that long edge cases run to their end.
        const bool allowed =
            std::string_view(record->url, strnlen(record->url, SCAN_URL_SIZE)).find("/pass/") != std::string_view::npos;
        // About 12 scans in 100 take an entry from the cycle. One of its ten entries is itself a
        // pass, so about 10.8 in 100 get something else. A /pass/ URL affects the verdict only;
        // the flags and item edits above still apply. The URL search uses strnlen, so it stays
        // inside the field even without a NUL.
        const int32_t verdict = !allowed && key % 100 < 12 ? kVerdictCycle[(key >> 16) % 10] : VERDICT_PASS;
        ++tally_.verdicts[verdict];
        if (verdict == kNoRecord) {
            // The record is gone after this, so the code must return before the copy below. The
            // module sees verdict 0, while the tally keeps the case apart under kNoRecord.
            host_.DropRecord(request);
            return VERDICT_PASS;
        }
        if ((e >> 35) % 32 == 0) {
            // Another record, with the same contents and chain.
            ScanRecord* copy = host_.NewRecord();
            std::memcpy(copy, record, sizeof(ScanRecord));
            // Frees the old record block alone. The memcpy carried over the pointer to the item
            // chain, which now belongs to the copy.
            host_.Allocations().Free(record);
            request->record = copy;
        }
        return verdict;
    }

    // The modes remove all items, replace the body, append a file body or keep just the first
    // item. A freed item must leave the vector before LinkItems rebuilds the chain, or the record
    // would point to released memory.
    void EditItems(ScanRecord* record, uint64_t mode, uint64_t e) {
        std::vector<ScanItem*> items = FakeHost::ItemsOf(record);
        switch (mode) {
            case 0:
                host_.ReplaceItems(record, {});
                return;
            case 1: {
                // A body of the host's own, in place of the module's.
                if (!items.empty() && items.back()->kind == SCAN_ITEM_BODY) {
                    host_.FreeItem(items.back());
                    items.pop_back();
                }
                // Zero is among the lengths, so an empty host body occurs too. The fill letter
                // runs from 'A' to 'Z', as e % 26 is at most 25.
                const uint32_t length = kHostBodyLengths[(e >> 40) % 5];
                items.push_back(host_.NewItem(SCAN_ITEM_BODY, std::string(length, static_cast<char>('A' + e % 26))));
                LinkItems(record, items);
                return;
            }
            case 2:
                // Releasing it deletes a file that does not exist.
                items.push_back(host_.NewFileItem(SCAN_ITEM_BODY, "quor-digest-missing/body-" + Hex64(e) + ".bin"));
                LinkItems(record, items);
                return;
            default:
                // A record with no item or a single one keeps its chain as it is.
                while (items.size() > 1) {
                    host_.FreeItem(items.back());
                    items.pop_back();
                }
                LinkItems(record, items);
                return;
        }
    }

    // Folds the chunk's scans in call order. It has to run before the host's calls are cleared,
    // and it empties outputsAtScan_ so that both lists start again together.
    void FoldScans() {
        const auto calls = host_.ScanCalls();
        for (size_t i = 0; i < calls.size(); ++i) {
            const ScanCall& call = calls[i];
            scans_.Word('S');
            // Ties scans to outputs. If an output moved from after the first scan to before it,
            // this word would change from 0 to 1, although each list by itself stayed the same.
            // All ones stands for a scan without a noted count.
            scans_.Word(i < outputsAtScan_.size() ? outputsAtScan_[i] : ~uint64_t{0});
            scans_.Word(call.context);
            scans_.Word(call.requestKind);
            scans_.Word(call.requestVariant);
            scans_.Word(call.recordSize);
            scans_.Word(call.reserved12);
            scans_.Word(call.reserved24Zero);
            scans_.Signed(call.verdict);
            if (!call.record) {
                ++tally_.nullRecordScans;
                scans_.Word(0);
                continue;
            }
            const RecordSnapshot& record = *call.record;
            ++tally_.scansByPoint[record.scanPoint];
            for (uint32_t flag : {SCAN_FLAG_TEXT_CUT, SCAN_FLAG_READ_TO_CLOSE, SCAN_FLAG_SECURE_MARKED})
                if (record.HasFlag(flag)) ++tally_.moduleFlags[flag];
            if (std::any_of(record.bodyDigest.begin(), record.bodyDigest.end(), [](uint8_t b) { return b != 0; }))
                ++tally_.digests;
            // Tells apart no record back (1), the same record (2) and another one (3); the 0 above
            // means that none was sent. The addresses themselves change between runs and cannot be
            // hashed.
            scans_.Word(call.returned == nullptr ? 1 : call.returned == record.address ? 2 : 3);
            CheckRequestTime(record);
            std::vector<uint8_t> raw = record.raw;
            // Addresses and the wall clock do not repeat from run to run.
            std::fill_n(raw.begin() + offsetof(ScanRecord, itemList), sizeof(ScanItem*), 0);
            // Only the values are blanked, in a copy. The length stays, so a record of another
            // size still changes the digest.
            std::fill_n(raw.begin() + offsetof(ScanRecord, requestTime), sizeof(uint64_t), 0);
            scans_.Word(record.blockSize);
            scans_.Bytes(raw.data(), raw.size());
            scans_.Word(record.chainTooLong);
            // The count comes first, so the words of an item cannot be taken for the start of the
            // next scan.
            scans_.Word(record.items.size());
            for (const ItemSnapshot& item : record.items) {
                scans_.Word(item.kind);
                scans_.Word(item.storage);
                scans_.Word(item.length);
                scans_.Word(item.reserved28);
                scans_.Word(item.hasData);
                scans_.Text(item.bytes);
                scans_.Word(item.itemBlockSize);
                scans_.Word(item.dataBlockSize);
                scans_.Word(item.nulAfterBytes);
            }
        }
        outputsAtScan_.clear();
    }

    // requestTime is wall clock: it only has to be set once a request head
    // was complete, and never go back.
    // A response carries the time of the request it answers, so the times
    // grow per direction: pipelined requests are answered in order.
    void CheckRequestTime(const RecordSnapshot& record) {
        const uint64_t time = record.requestTime;
        uint64_t& last = lastRequestTime_[record.direction == 1 ? 0 : 1];
        if (record.scanPoint == SCAN_REQUEST_HEAD) sawRequestHead_ = true;
        // Equal times are allowed. Zero is accepted only in a record that is not for a request,
        // and only until the connection's first request head has been scanned.
        const bool bad = time < last || (time == 0 && (record.direction == 1 || sawRequestHead_));
        // Each violation is counted, but only the first is described.
        if (bad && timeViolations_++ == 0) {
            firstTimeViolation_ = "connection " + std::to_string(connection_) + ", " + ScanPointName(record.scanPoint) +
                                  ": " + std::to_string(time) + " after " + std::to_string(last);
        }
        // Keeps the highest time seen. After 100 and then 90, a following 95 is also a violation.
        last = std::max(last, time);
    }

    void FoldOutputs() {
        for (const OutputCall& call : output_.Calls()) {
            outputs_.Word('O');
            // Folded as a yes or no, since the address of the context differs between runs.
            outputs_.Word(call.outputContext == output_.Context());
            outputs_.Word(call.direction);
            outputs_.Word(call.more);
            outputs_.Word(call.kind);
            outputs_.Text(call.bytes);
            ++tally_.outputs;
            tally_.outputBytes += call.bytes.size();
        }
        // Starts the next chunk at zero calls, which is where the counts noted in Answer begin.
        output_.Clear();
    }

    const DigestCorpus& corpus_;
    const HostConfiguration& configuration_;
    FakeHost host_;
    OutputRecorder output_;
    PartHash scans_;
    PartHash results_;
    PartHash outputs_;
    PartHash hostCalls_;
    std::vector<std::string> transcript_;
    Tally tally_;
    uint32_t connection_ = 0;
    uint64_t connectionScans_ = 0;
    std::vector<uint64_t> outputsAtScan_;  // output calls before each scan of the current chunk
    uint64_t lastRequestTime_[2] = {0, 0};
    bool sawRequestHead_ = false;
    uint64_t timeViolations_ = 0;
    std::string firstTimeViolation_;
};

// ---- The test ------------------------------------------------------------------------

struct DigestCase {
    CorpusId corpus;
    bool partial;

    // GoogleTest finds this friend through its argument type and uses it to name the case in
    // messages, instead of dumping the bytes of the struct.
    friend void PrintTo(const DigestCase& c, std::ostream* out) {
        *out << CorpusName(c.corpus) << (c.partial ? " with the partial host" : " with the plain host");
    }
};

std::string CaseName(const ::testing::TestParamInfo<DigestCase>& info) {
    // GoogleTest accepts only letters, digits and underscores in these names, so "head-heavy" with
    // the partial host becomes head_heavy_partial.
    std::string name = CorpusName(info.param.corpus);
    name += info.param.partial ? "_partial" : "_plain";
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

class BehaviourDigestTest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(BehaviourDigestTest, MatchesTheRecordedDigest) {
    ASSERT_TRUE(TestedModuleError().empty()) << TestedModuleError();
    std::string why;
    const DigestCorpus* corpus = &CorpusFor(GetParam().corpus);
    // An empty corpus would give a digest that says nothing about the module.
    ASSERT_FALSE(corpus->connections.empty());

    // A named local, declared before the run, because DigestRun keeps a reference to it.
    const HostConfiguration configuration = GetParam().partial ? PartialConfiguration() : PlainConfiguration();
    DigestRun run(*corpus, configuration);
    ASSERT_TRUE(run.Run());
    const DigestLine actual = run.Line();
    // Printed before the expected line is looked up, so a case that has no recorded line yet still
    // shows the one to add.
    std::cout << run.Counts() << "\n[digest] " << FormatLine(actual) << std::endl;

    DigestLine expected;
    const std::string howToUpdate =
        std::string("\nOnly when this change of behaviour is intended, put this line into ") + kDigestFile +
        " in place of the old one (every run prints its line after \"[digest]\"; run test_e2e with "
        "--gtest_filter='*BehaviourDigest*' to collect them all):\n" +
        FormatLine(actual) + "\n";
    ASSERT_TRUE(ReadExpected(actual.corpus, actual.configuration, &expected, &why)) << why << howToUpdate;
    const std::string kept = TranscriptPath(kTranscriptDir, actual.corpus, actual.configuration, ".txt");
    if (actual.digest == expected.digest && actual.fingerprint == expected.fingerprint) {
        // Removes what an earlier failing run left, so a .now.txt file exists only while the
        // digest differs.
        std::remove(HostPath(TranscriptPath(kTranscriptDir, actual.corpus, actual.configuration, ".now.txt")).c_str());
        // Kept once for each recorded line: later runs give the same.
        if (FirstLineOf(kept) != FormatLine(actual)) {
            EXPECT_TRUE(WriteTranscript(kept, FormatLine(actual), run.Transcript())) << "cannot write " << kept;
        }
        return;
    }
    // Stops here when the input differs, because the module would then have been fed other bytes.
    // Past this point the fingerprints agree, so it must be the digest that differs.
    ASSERT_EQ(Hex64(actual.fingerprint), Hex64(expected.fingerprint))
        << "the corpus itself differs from the one the digest was recorded with (a changed generator, or a "
           "different std::exp for the bench corpora), so "
           "the digests cannot be compared. Record them again from a module whose behaviour is known to be "
           "unchanged."
        << howToUpdate;
    if (actual.digest != expected.digest) {
        // For a diff of the whole transcripts.
        const std::string current = TranscriptPath(kTranscriptDir, actual.corpus, actual.configuration, ".now.txt");
        // Written beside the kept transcript, not over it, so the recorded behaviour stays
        // available for the comparison below.
        EXPECT_TRUE(WriteTranscript(current, FormatLine(actual), run.Transcript())) << "cannot write " << current;
        std::string parts;
        // Lists the parts by name, for example "scans, host" when indexes 0 and 3 differ.
        for (int i = 0; i < 4; ++i)
            if (actual.parts[i] != expected.parts[i]) parts += std::string(parts.empty() ? "" : ", ") + kPartNames[i];
        ADD_FAILURE() << "the module's behaviour on " << actual.corpus << " with the " << actual.configuration
                      << " host changed: digest " << Hex64(actual.digest) << ", recorded " << Hex64(expected.digest)
                      << ". Parts that differ: " << parts
                      << " (scans: Scan requests, records and items; results: QuorScanData results; outputs: "
                         "output callback calls; host: OpenContext, CloseContext and host memory calls).\n"
                      << FirstDifference(TranscriptPath(TranscriptDir(), actual.corpus, actual.configuration, ".txt"),
                                         FormatLine(expected), run.Transcript())
                      << "\nThis run's transcript: " << current << howToUpdate;
    }
}

// Five corpora, each with both hosts, make ten cases. Each needs its own line in the digest file,
// or ReadExpected fails the case.
INSTANTIATE_TEST_SUITE_P(
    Corpora, BehaviourDigestTest,
    ::testing::Values(DigestCase{CorpusId::kHeadHeavy, false}, DigestCase{CorpusId::kHeadHeavy, true},
                      DigestCase{CorpusId::kBodyHeavy, false}, DigestCase{CorpusId::kBodyHeavy, true},
                      DigestCase{CorpusId::kGeneratedHeads, false}, DigestCase{CorpusId::kGeneratedHeads, true},
                      DigestCase{CorpusId::kGeneratedMixed, false}, DigestCase{CorpusId::kGeneratedMixed, true},
                      DigestCase{CorpusId::kEdge, false}, DigestCase{CorpusId::kEdge, true}),
    CaseName);

}  // namespace
}  // namespace quortest
