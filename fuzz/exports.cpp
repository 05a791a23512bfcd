// SPDX-License-Identifier: MIT
// libFuzzer target over the module's exports: the input scripts a
// configuration, a connection, chunks in both directions and what the host
// does in each Scan (verdicts, records handed back or withheld, items dropped
// or added, hostPending and flag changes). Afterwards the session is freed and
// no host block may be outstanding. Any FakeHost complaint aborts.
//
// Input layout (read from the front; missing bytes read as 0):
//   byte 0  configuration: bits 0-1 partialResponseScan (0, 1, 2, 1), bit 2
//           unframedResponseScan, bits 3-4 maxHeaderLines (0, 8, 64, 1024),
//           bits 5-6 body limits (0, 1 KiB, 64 KiB, unlimited)
//   byte 1  connection: bits 0-1 none / IPv4 / IPv6 / family 7, bit 2 secure,
//           bit 3 no output callback, bit 4 output context marks HTTPS
//   byte 2-3 local port (little-endian)
//   then operations, each starting with a byte op:
//     op & 3 == 0, 1: a chunk in direction 1 (bit 2 set), 2 (bit 3 set) or 0;
//                     a 16-bit length (low 12 bits used), then that many bytes
//     op & 3 == 2:    ((op >> 2) & 7) + 1 host answers for the next scans,
//                     3 bytes each: verdict selector, action bits, parameter
//     op & 3 == 3:    a protocol detection probe: 1 length byte, then bytes
#include <gtest/gtest.h>
#include <quorhttp/quorhttp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/ByteSource.h"
#include "support/ExportHarness.h"
#include "support/Failure.h"

namespace {

using quortest::FakeHost;
using Script = quortest::ByteSource;

// What the host does in one Scan call.
struct HostAnswer {
    uint8_t verdict;
    uint8_t actions;
    uint8_t parameter;
};

enum Action : uint8_t {
    kWithholdRecord = 0x01,
    kDropItem = 0x02,
    kAddHeader = 0x04,
    kAddBody = 0x08,
    kSetPending = 0x10,
    kSetFlags = 0x20,
    kReplaceRecord = 0x40,
    kAddFileItemAndText = 0x80,
};

constexpr int32_t kVerdicts[16] = {0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 103, 104, 105, 7, -1, 0};
constexpr uint32_t kHostFlags[8] = {SCAN_FLAG_HOST_SUBMIT, SCAN_FLAG_WANT_DIGEST, SCAN_FLAG_NO_BODY_SCAN,
                                    SCAN_FLAG_CARRY_4000,  SCAN_FLAG_CARRY_20000, SCAN_FLAG_CARRY_40000,
                                    SCAN_FLAG_CARRY_80000, SCAN_FLAG_CARRY_100000};

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "exports fuzzer: %s\n", what);
    std::abort();
}

int32_t Answer(FakeHost& host, ScanRequest* request, const HostAnswer& answer) {
    ScanRecord* record = request->record;
    if (record == nullptr) return kVerdicts[answer.verdict & 15];
    if (answer.actions & kWithholdRecord) {
        host.DropRecord(request);
        return kVerdicts[answer.verdict & 15];
    }
    std::vector<ScanItem*> items = FakeHost::ItemsOf(record);
    if ((answer.actions & kDropItem) && !items.empty()) {
        const size_t victim = answer.parameter % items.size();
        host.FreeItem(items[victim]);
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(victim));
    }
    if (answer.actions & kAddHeader) {
        const size_t at = items.empty() ? 0 : answer.parameter % (items.size() + 1);
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(at),
                     host.NewItem(SCAN_ITEM_HEADER_LINE, "X-Fuzz: " + std::to_string(answer.parameter)));
    }
    if (answer.actions & kAddBody) items.push_back(host.NewItem(SCAN_ITEM_BODY, std::string(answer.parameter, 'b')));
    if (answer.actions & kAddFileItemAndText) {
        // A path that never exists: releasing the item tries to delete it.
        items.push_back(host.NewFileItem(SCAN_ITEM_BODY, "/nonexistent/quorhttp-fuzz-item"));
        std::memset(record->carriedText, 'a' + answer.parameter % 26, SCAN_CARRIED_TEXT_SIZE);
    }
    quortest::LinkItems(record, items);
    if (answer.actions & kSetPending) quortest::SetHostPending(record, answer.parameter % 5 - 1);
    if (answer.actions & kSetFlags) {
        for (int bit = 0; bit < 8; ++bit) {
            if (answer.parameter & (1 << bit)) record->flags ^= kHostFlags[bit];
        }
    }
    if (answer.actions & kReplaceRecord) {
        ScanRecord* replacement = host.NewRecord();
        std::memcpy(replacement, record, sizeof(ScanRecord));
        host.Allocations().Free(record);  // the chain moves to the replacement
        request->record = replacement;
    }
    return kVerdicts[answer.verdict & 15];
}

ConfigBlock ConfigFrom(uint8_t selector) {
    static constexpr uint32_t kPartial[4] = {0, 1, 2, 1};
    static constexpr uint32_t kHeaderLines[4] = {0, 8, 64, 1024};
    static constexpr uint32_t kBodyKiB[4] = {0, 1, 64, 0xFFFFFFFF};
    ConfigBlock block{};
    block.partialResponseScan = kPartial[selector & 3];
    block.unframedResponseScan = (selector >> 2) & 1;
    block.maxHeaderLines = kHeaderLines[(selector >> 3) & 3];
    block.maxRequestBodyKiB = kBodyKiB[(selector >> 5) & 3];
    block.maxResponseBodyKiB = block.maxRequestBodyKiB;
    return block;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Any FakeHost or OutputRecorder complaint (leak, double free, bad call) ends the run.
    quortest::AbortOnTestFailures();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Script script(data, size);
    FakeHost host;
    quortest::OutputRecorder output;
    host.SetConfig(ConfigFrom(script.Byte()));
    if (QuorInit(host.Table(), host.Registration()) != QUOR_OK) Fail("QuorInit failed");

    const uint8_t connection = script.Byte();
    const uint16_t port = script.Word();
    ConnectionInfo info = quortest::Ipv4Info(port, 80);
    // No address texts: a reset verdict must not reach a real connection.
    info.localAddressText = nullptr;
    info.remoteAddressText = nullptr;
    static constexpr uint32_t kFamilies[4] = {0, QUOR_AF_INET, QUOR_AF_INET6, 7};
    info.addressFamily = kFamilies[connection & 3];
    info.secure = (connection >> 2) & 1;
    output.SetMarkByte((connection >> 4) & 1);
    const bool withOutput = ((connection >> 3) & 1) == 0;
    void* ctx = QuorCreateCtx((connection & 3) == 0 ? nullptr : &info, withOutput ? output.Callback() : nullptr,
                              withOutput ? output.Context() : nullptr);
    if (ctx == nullptr) Fail("QuorCreateCtx failed");

    std::deque<HostAnswer> answers;
    host.SetScanHook([&](ScanRequest* request) {
        if (answers.empty()) return static_cast<int32_t>(VERDICT_PASS);
        const HostAnswer answer = answers.front();
        answers.pop_front();
        return Answer(host, request, answer);
    });

    while (!script.empty()) {
        const uint8_t op = script.Byte();
        switch (op & 3) {
            case 0:
            case 1: {
                const int32_t direction = (op & 4) ? 1 : (op & 8) ? 2 : 0;
                const std::string_view chunk = script.Take(script.Word() & 0x0FFF);
                const int32_t result =
                    QuorScanData(ctx, reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size(), direction);
                if (!quortest::IsScanDataResult(result) || result == QUOR_NULL_CONTEXT) Fail("unknown result");
                break;
            }
            case 2:
                for (int n = ((op >> 2) & 7) + 1; n > 0; --n) {
                    const uint8_t verdict = script.Byte();
                    const uint8_t actions = script.Byte();
                    answers.push_back({verdict, actions, script.Byte()});
                }
                break;
            default: {
                const std::string_view probe = script.Take(script.Byte());
                const int32_t result =
                    QuorIsSupport(0, 0, reinterpret_cast<const uint8_t*>(probe.data()), probe.size());
                if (result != QUOR_OK && result != QUOR_NOT_HTTP && result != QUOR_NEED_MORE_DATA)
                    Fail("unknown detection result");
                break;
            }
        }
        for (const quortest::ScanCall& call : host.ScanCalls()) {
            if (call.record && call.record->chainTooLong) Fail("runaway item chain");
        }
        host.ClearCalls();
    }

    QuorFreeContext(ctx);
    if (host.CloseContextCalls().size() != 1) Fail("the host context was not closed exactly once");
    if (host.Allocations().LiveBlocks() != 0 || !host.Allocations().Errors().empty()) {
        host.ExpectNoLeaks();  // names the blocks, then aborts through the listener
        Fail("host memory outstanding");
    }
    return 0;
}
