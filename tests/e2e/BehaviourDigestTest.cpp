// Everything a host observes while it drives the module over whole corpora,
// folded into one digest per corpus and host configuration and checked
// against tests/e2e/behaviour-digests.txt: every Scan call (the request, the
// record's bytes except the wall-clock requestTime, the item chain), every
// QuorScanData result, every output callback call, OpenContext and
// CloseContext, and the host memory calls. A change in any of them is a
// change of behaviour; the counts printed with each run show where it is.
//
// The host answers each scan by a fixed rule of the connection, the scan's
// number in it and the scan point, so that every verdict and action runs:
// mostly verdict 0, on a subset every other verdict or no record, and now and
// then it sets host flags, hostPending and the carried text, edits the items
// or hands back a copy of the record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/DigestCorpus.h"
#include "support/ExportHarness.h"

namespace quortest {
namespace {

// ---- Host configurations ---------------------------------------------------------

struct HostConfiguration {
    const char* name;
    ConfigBlock block;
    // A host that stops feeding a connection once QuorScanData returned 9, or
    // one that goes on, which reaches the module's paths after a stop.
    bool feedAfterStop;
};

HostConfiguration PlainConfiguration() {
    HostConfiguration configuration{"plain", {}, false};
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

enum class CorpusId { kHeadHeavy, kBodyHeavy, kYardstickHeads, kYardstickMixed, kEdge };

const char* CorpusName(CorpusId id) {
    switch (id) {
        case CorpusId::kHeadHeavy:
            return "head-heavy";
        case CorpusId::kBodyHeavy:
            return "body-heavy";
        case CorpusId::kYardstickHeads:
            return "yardstick-heads";
        case CorpusId::kYardstickMixed:
            return "yardstick-mixed";
        case CorpusId::kEdge:
            return "edge";
    }
    return "?";
}

#ifdef QUORTEST_YARDSTICK_GENERATOR
const char* const kYardstickGenerator = QUORTEST_YARDSTICK_GENERATOR;
#else
const char* const kYardstickGenerator = "../shared/bench/gen_corpus.py beside the source tree";
#endif

// The corpus, built or loaded once per process; null with the reason to skip
// (skip true) or to fail in why.
const DigestCorpus* CorpusFor(CorpusId id, bool* skip, std::string* why) {
    static std::map<CorpusId, std::unique_ptr<DigestCorpus>> cache;
    if (auto found = cache.find(id); found != cache.end()) return found->second.get();
    *skip = false;
    auto corpus = std::make_unique<DigestCorpus>();
    switch (id) {
        case CorpusId::kHeadHeavy:
            *corpus = HeadHeavyCorpus();
            break;
        case CorpusId::kBodyHeavy:
            *corpus = BodyHeavyCorpus();
            break;
        case CorpusId::kEdge:
            *corpus = EdgeCorpus();
            break;
        case CorpusId::kYardstickHeads:
        case CorpusId::kYardstickMixed: {
#ifdef QUORTEST_YARDSTICK_CORPORA
            const std::string file = std::string(QUORTEST_YARDSTICK_CORPORA) +
                                     (id == CorpusId::kYardstickHeads ? "/heads.bin" : "/mixed.bin");
            if (!LoadYardstickCorpus(file, CorpusName(id), corpus.get(), why)) {
                *why += " (the build generates it with " + std::string(kYardstickGenerator) + ")";
                return nullptr;
            }
            break;
#else
            *skip = true;
            *why = std::string("the yardstick corpora were not generated: python3 or the generator ") +
                   kYardstickGenerator + " was missing when the build was configured";
            return nullptr;
#endif
        }
    }
    return cache.emplace(id, std::move(corpus)).first->second.get();
}

// ---- Expected digests --------------------------------------------------------------

#ifdef QUORTEST_DIGEST_FILE
const char* const kDigestFile = QUORTEST_DIGEST_FILE;
#else
const char* const kDigestFile = "tests/e2e/behaviour-digests.txt";
#endif

// One line of the file: corpus configuration fingerprint digest, then the
// digests of the four parts, which say what changed.
struct DigestLine {
    std::string corpus;
    std::string configuration;
    uint64_t fingerprint = 0;
    uint64_t digest = 0;
    uint64_t parts[4] = {};
};

const char* const kPartNames[4] = {"scans", "results", "outputs", "host"};

std::string FormatLine(const DigestLine& line) {
    std::ostringstream text;
    text << line.corpus << ' ' << line.configuration << ' ' << Hex64(line.fingerprint) << ' ' << Hex64(line.digest);
    for (uint64_t part : line.parts) text << ' ' << Hex64(part);
    return text.str();
}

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
    value += 0x9e3779b97f4a7c15ULL;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

constexpr int32_t kNoRecord = -1000;  // the host hands no record back
const int32_t kVerdictCycle[] = {
    VERDICT_PASS,  VERDICT_REWRITE_HEAD, VERDICT_REPLACE_MESSAGE,   VERDICT_BLOCK, VERDICT_STOP_INSPECTION, 7,
    VERDICT_RESET, VERDICT_HANDLED,      VERDICT_RESET_AND_REPLACE, kNoRecord};
const uint32_t kCarryFlags[] = {SCAN_FLAG_CARRY_4000, SCAN_FLAG_CARRY_20000, SCAN_FLAG_CARRY_40000,
                                SCAN_FLAG_CARRY_80000, SCAN_FLAG_CARRY_100000};
const int32_t kPendingValues[] = {1, 2, -1, 0};
const uint32_t kHostBodyLengths[] = {0, 5, 31576, 40000, 70000};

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

// ---- One run -------------------------------------------------------------------------

class DigestRun;
DigestRun* g_run = nullptr;
AllocMemoryFn g_hostAllocMemory = nullptr;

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
        g_hostAllocMemory = host_.Table()->AllocMemory;
        host_.MutableTable()->AllocMemory = &DigestRun::AllocMemory;
        host_.SetScanHook([this](ScanRequest* request) { return Answer(request); });
        // QUORTEST_DIGEST_TRACE=dir writes the running digests after every chunk
        // to dir/<corpus>-<configuration>.txt: a diff of two such files from
        // two modules points at the first chunk that they answer differently.
        if (const char* dir = std::getenv("QUORTEST_DIGEST_TRACE"); dir != nullptr && *dir != '\0') {
            trace_.open(HostPath(std::string(dir) + "/" + corpus_.name + "-" + configuration_.name + ".txt"));
            if (!trace_) ADD_FAILURE() << "cannot write the digest trace into " << dir;
        }
        for (size_t n = 0; n < corpus_.connections.size(); ++n) Connection(n);
        host_.MutableTable()->AllocMemory = g_hostAllocMemory;
        g_run = nullptr;
        EXPECT_EQ(host_.ReservedSlotCalls(), 0U);
        EXPECT_TRUE(host_.NotifyErrors().empty());
        EXPECT_EQ(host_.Allocations().LiveBlocks(), 0U) << "host blocks outstanding after every context was freed";
        EXPECT_EQ(timeViolations_, 0U) << "requestTime was zero or went back, first at " << firstTimeViolation_;
        return true;
    }

    DigestLine Line() const {
        DigestLine line;
        line.corpus = corpus_.name;
        line.configuration = configuration_.name;
        line.fingerprint = corpus_.Fingerprint();
        const DigestHash* parts[4] = {&scans_, &results_, &outputs_, &hostCalls_};
        DigestHash total;
        for (int i = 0; i < 4; ++i) {
            line.parts[i] = parts[i]->value();
            total.Word(line.parts[i]);
        }
        line.digest = total.value();
        return line;
    }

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

    void Connection(size_t index) {
        const auto n = static_cast<uint32_t>(index);
        connection_ = n;
        connectionScans_ = 0;
        lastRequestTime_[0] = lastRequestTime_[1] = 0;
        sawRequestHead_ = false;
        ++tally_.connections;
        hostCalls_.Word('C');
        hostCalls_.Word(n);

        std::string localText;
        std::string remoteText;
        const ConnectionInfo info = InfoFor(n, &localText, &remoteText);
        output_.SetMarkByte(n % 10 == 9 ? 1 : 0);
        void* ctx = TestedModule().QuorCreateCtx(&info, output_.Callback(), output_.Context());
        const auto opened = host_.OpenContextCalls();
        hostCalls_.Word(ctx != nullptr);
        hostCalls_.Word(opened.size());
        uint64_t context = 0;
        for (const OpenContextCall& call : opened) {
            hostCalls_.Word(call.moduleId);
            hostCalls_.Word(call.hasInfo && std::memcmp(&call.info, &info, sizeof(info)) == 0);
            hostCalls_.Word(call.localAddressText == localText && call.remoteAddressText == remoteText);
            hostCalls_.Word(call.result);
            context = call.result;
        }
        host_.ClearCalls();
        if (ctx == nullptr) {
            ADD_FAILURE() << "QuorCreateCtx failed for connection " << n;
            return;
        }

        const DigestConnection& connection = corpus_.connections[index];
        for (size_t k = 0; k < connection.chunks.size(); ++k) {
            const DigestChunk& chunk = connection.chunks[k];
            const int32_t result = TestedModule().QuorScanData(ctx, corpus_.Data(chunk), chunk.length, chunk.direction);
            ++tally_.chunks;
            const size_t scans = host_.ScanCount();
            FoldScans();
            FoldOutputs();
            results_.Signed(result);
            ++tally_.results[result];
            hostCalls_.Word(host_.Allocations().LiveBlocks());
            hostCalls_.Word(host_.Allocations().FreeCalls());
            host_.ClearCalls();
            if (trace_.is_open()) {
                trace_ << "connection " << n << " chunk " << k << " direction " << chunk.direction << " length "
                       << chunk.length << " result " << result << " scans " << scans << ' ' << Hex64(scans_.value())
                       << ' ' << Hex64(results_.value()) << ' ' << Hex64(outputs_.value()) << ' '
                       << Hex64(hostCalls_.value()) << '\n';
            }
            if (result == QUOR_STOP_INSPECTION && !configuration_.feedAfterStop) break;
        }

        TestedModule().QuorFreeContext(ctx);
        const auto closed = host_.CloseContextCalls();
        hostCalls_.Word('F');
        hostCalls_.Word(closed.size());
        for (uint64_t value : closed) hostCalls_.Word(value == context);
        EXPECT_EQ(closed.size(), 1U) << "connection " << n;
        const size_t live = host_.Allocations().LiveBlocks();
        hostCalls_.Word(live);
        EXPECT_EQ(live, 0U) << "host blocks still held after connection " << n << " was freed";
        host_.ClearCalls();
    }

    // The host's answer; the module's record was already recorded as it came.
    int32_t Answer(ScanRequest* request) {
        const uint64_t ordinal = connectionScans_++;
        outputsAtScan_.push_back(output_.CallCount());
        ScanRecord* record = request->record;
        if (record == nullptr) return VERDICT_PASS;
        const uint32_t point = record->scanPoint;
        const uint64_t key = Mix(Mix((uint64_t{connection_} << 32) | ordinal) ^ point);
        const uint64_t e = Mix(key ^ 0x5ca1ab1eULL);
        const bool responseHead = point == SCAN_RESPONSE_HEAD || point == SCAN_RESPONSE_PRE_HEAD;
        const bool head = responseHead || point == SCAN_REQUEST_HEAD;

        if (head && ((responseHead && e % 4 == 0) || MentionsExecutable(record)))
            record->flags |= SCAN_FLAG_WANT_DIGEST;
        if ((e >> 8) % 8 == 0) {
            record->flags |= SCAN_FLAG_NO_BODY_SCAN;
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
        const int32_t verdict = !allowed && key % 100 < 12 ? kVerdictCycle[(key >> 16) % 10] : VERDICT_PASS;
        ++tally_.verdicts[verdict];
        if (verdict == kNoRecord) {
            host_.DropRecord(request);
            return VERDICT_PASS;
        }
        if ((e >> 35) % 32 == 0) {
            // Another record, with the same contents and chain.
            ScanRecord* copy = host_.NewRecord();
            std::memcpy(copy, record, sizeof(ScanRecord));
            host_.Allocations().Free(record);
            request->record = copy;
        }
        return verdict;
    }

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
                while (items.size() > 1) {
                    host_.FreeItem(items.back());
                    items.pop_back();
                }
                LinkItems(record, items);
                return;
        }
    }

    void FoldScans() {
        const auto calls = host_.ScanCalls();
        for (size_t i = 0; i < calls.size(); ++i) {
            const ScanCall& call = calls[i];
            scans_.Word('S');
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
            scans_.Word(call.returned == nullptr ? 1 : call.returned == record.address ? 2 : 3);
            CheckRequestTime(record);
            std::vector<uint8_t> raw = record.raw;
            // Addresses and the wall clock do not repeat from run to run.
            std::fill_n(raw.begin() + offsetof(ScanRecord, itemList), sizeof(ScanItem*), 0);
            std::fill_n(raw.begin() + offsetof(ScanRecord, requestTime), sizeof(uint64_t), 0);
            scans_.Word(record.blockSize);
            scans_.Bytes(raw.data(), raw.size());
            scans_.Word(record.chainTooLong);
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
        const bool bad = time < last || (time == 0 && (record.direction == 1 || sawRequestHead_));
        if (bad && timeViolations_++ == 0) {
            firstTimeViolation_ = "connection " + std::to_string(connection_) + ", " + ScanPointName(record.scanPoint) +
                                  ": " + std::to_string(time) + " after " + std::to_string(last);
        }
        last = std::max(last, time);
    }

    void FoldOutputs() {
        for (const OutputCall& call : output_.Calls()) {
            outputs_.Word('O');
            outputs_.Word(call.outputContext == output_.Context());
            outputs_.Word(call.direction);
            outputs_.Word(call.more);
            outputs_.Word(call.kind);
            outputs_.Text(call.bytes);
            ++tally_.outputs;
            tally_.outputBytes += call.bytes.size();
        }
        output_.Clear();
    }

    const DigestCorpus& corpus_;
    const HostConfiguration& configuration_;
    FakeHost host_;
    OutputRecorder output_;
    DigestHash scans_;
    DigestHash results_;
    DigestHash outputs_;
    DigestHash hostCalls_;
    Tally tally_;
    uint32_t connection_ = 0;
    uint64_t connectionScans_ = 0;
    std::vector<uint64_t> outputsAtScan_;  // output calls before each scan of the current chunk
    uint64_t lastRequestTime_[2] = {0, 0};
    bool sawRequestHead_ = false;
    uint64_t timeViolations_ = 0;
    std::string firstTimeViolation_;
    std::ofstream trace_;
};

// ---- The test ------------------------------------------------------------------------

struct DigestCase {
    CorpusId corpus;
    bool partial;

    friend void PrintTo(const DigestCase& c, std::ostream* out) {
        *out << CorpusName(c.corpus) << (c.partial ? " with the partial host" : " with the plain host");
    }
};

std::string CaseName(const ::testing::TestParamInfo<DigestCase>& info) {
    std::string name = CorpusName(info.param.corpus);
    name += info.param.partial ? "_partial" : "_plain";
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

class BehaviourDigestTest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(BehaviourDigestTest, MatchesTheRecordedDigest) {
    ASSERT_TRUE(TestedModuleError().empty()) << TestedModuleError();
    bool skip = false;
    std::string why;
    const DigestCorpus* corpus = CorpusFor(GetParam().corpus, &skip, &why);
    if (corpus == nullptr && skip) GTEST_SKIP() << why;
    ASSERT_NE(corpus, nullptr) << why;
    ASSERT_FALSE(corpus->connections.empty());

    const HostConfiguration configuration = GetParam().partial ? PartialConfiguration() : PlainConfiguration();
    DigestRun run(*corpus, configuration);
    ASSERT_TRUE(run.Run());
    const DigestLine actual = run.Line();
    std::cout << run.Counts() << "\n[digest] " << FormatLine(actual) << std::endl;

    DigestLine expected;
    const std::string howToUpdate =
        std::string("\nOnly when this change of behaviour is intended, put this line into ") + kDigestFile +
        " in place of the old one (every run prints its line after \"[digest]\"; run test_e2e with "
        "--gtest_filter='*BehaviourDigest*' to collect them all):\n" +
        FormatLine(actual) + "\n";
    ASSERT_TRUE(ReadExpected(actual.corpus, actual.configuration, &expected, &why)) << why << howToUpdate;
    ASSERT_EQ(Hex64(actual.fingerprint), Hex64(expected.fingerprint))
        << "the corpus itself differs from the one the digest was recorded with (a changed generator, a "
           "different zlib for the yardstick's gzip bodies, or a different std::exp for the bench corpora), so "
           "the digests cannot be compared. Record them again from a module whose behaviour is known to be "
           "unchanged."
        << howToUpdate;
    if (actual.digest != expected.digest) {
        std::string parts;
        for (int i = 0; i < 4; ++i)
            if (actual.parts[i] != expected.parts[i]) parts += std::string(parts.empty() ? "" : ", ") + kPartNames[i];
        ADD_FAILURE() << "the module's behaviour on " << actual.corpus << " with the " << actual.configuration
                      << " host changed: digest " << Hex64(actual.digest) << ", recorded " << Hex64(expected.digest)
                      << ". Parts that differ: " << parts
                      << " (scans: Scan requests, records and items; results: QuorScanData results; outputs: "
                         "output callback calls; host: OpenContext, CloseContext and host memory calls). "
                         "The counts above show where; QUORTEST_DIGEST_TRACE=<dir> writes the digests after "
                         "every chunk, and a diff against a run of the previous module finds the first chunk "
                         "answered differently."
                      << howToUpdate;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Corpora, BehaviourDigestTest,
    ::testing::Values(DigestCase{CorpusId::kHeadHeavy, false}, DigestCase{CorpusId::kHeadHeavy, true},
                      DigestCase{CorpusId::kBodyHeavy, false}, DigestCase{CorpusId::kBodyHeavy, true},
                      DigestCase{CorpusId::kYardstickHeads, false}, DigestCase{CorpusId::kYardstickHeads, true},
                      DigestCase{CorpusId::kYardstickMixed, false}, DigestCase{CorpusId::kYardstickMixed, true},
                      DigestCase{CorpusId::kEdge, false}, DigestCase{CorpusId::kEdge, true}),
    CaseName);

}  // namespace
}  // namespace quortest
