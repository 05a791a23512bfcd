// SPDX-License-Identifier: MIT
// One connection's session through the exports: what it keeps of the
// ConnectionInfo, how it opens and closes, and how chunks reach it.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "support/ExportHarness.h"

namespace quortest {
namespace {

using Address = std::array<uint8_t, 16>;

// All 16 bytes are taken whatever the family, so comparing two results also checks the bytes past
// an IPv4 address's first four, which the tests expect to be zero.
Address AddressOf(const EndpointAddress& address) {
    Address bytes{};
    std::memcpy(bytes.data(), address.bytes, bytes.size());
    return bytes;
}

class SessionTest : public ModuleFixture {};

TEST_F(SessionTest, RecordsCarryTheConnectionAsTheHostDescribedIt) {
    struct Case {
        const char* name;
        uint32_t family;
        size_t addressBytes;  // how many of the 16 the session keeps
        uint32_t localPort;
        uint16_t recordLocalPort;
        uint32_t secure;
        const char* urlPrefix;
    };
    const Case cases[] = {
        {"IPv4", QUOR_AF_INET, 4, 50000, 50000, 0, "http://"},
        {"IPv6", QUOR_AF_INET6, 16, 443, 443, 1, "https://"},
        {"unknown family 7", 7, 0, 8080, 8080, 0, "http://"},
        {"secure other than 1 is plain", QUOR_AF_INET, 4, 1, 1, 2, "http://"},
        {"port above 65535 keeps its low 16 bits", QUOR_AF_INET, 4, 0x7A1234, 0x1234, 0, "http://"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The remote port is wider than 16 bits in every case: 0x10050 keeps only 0x0050 in the
        // record, which is the value expected below.
        ConnectionInfo info = Ipv4Info(c.localPort, 0x10050);
        info.addressFamily = c.family;
        // Both addresses get 16 distinct nonzero bytes even for IPv4, so a copy that ran too far
        // would show. For IPv4 the expected local address is A0 A1 A2 A3 followed by twelve zeros.
        for (size_t i = 0; i < 16; ++i) {
            info.localAddress[i] = static_cast<uint8_t>(0xA0 + i);
            info.remoteAddress[i] = static_cast<uint8_t>(0x10 + i);
        }
        info.secure = c.secure;
        // The host object is shared by all the cases, so its calls are cleared to make the single
        // open and scan 0 below belong to this case.
        host_.ClearCalls();
        {
            ModuleSession session = Open(info);
            ASSERT_TRUE(session.ok());
            EXPECT_EQ(session.Request(kGetHead), QUOR_PASS);
        }

        const auto opens = host_.OpenContextCalls();
        ASSERT_EQ(opens.size(), 1U);
        EXPECT_EQ(opens[0].moduleId, host_.ModuleId());
        EXPECT_NE(opens[0].handler, nullptr);
        ASSERT_TRUE(opens[0].hasInfo);
        // The context callback sees the port at full width, 0x7A1234 in the last case, while the
        // record holds 0x1234. The cut to 16 bits therefore applies to the record and not to what
        // the host is told on opening.
        EXPECT_EQ(opens[0].info.localPort, c.localPort);
        EXPECT_EQ(opens[0].localAddressText, std::string("192.0.2.10"));

        const RecordSnapshot record = Scanned(0);
        EXPECT_EQ(record.localAddress.family, c.family);
        EXPECT_EQ(record.remoteAddress.family, c.family);
        Address local{};
        Address remote{};
        // With family 7 the loop copies nothing, so both addresses must be all zero although the
        // record still carries the family number 7.
        for (size_t i = 0; i < c.addressBytes; ++i) {
            local[i] = info.localAddress[i];
            remote[i] = info.remoteAddress[i];
        }
        EXPECT_EQ(AddressOf(record.localAddress), local);
        EXPECT_EQ(AddressOf(record.remoteAddress), remote);
        EXPECT_EQ(record.localPort, c.recordLocalPort);
        EXPECT_EQ(record.remotePort, 0x0050);
        EXPECT_EQ(record.hostValue1, info.hostValue1);
        EXPECT_EQ(record.hostValue2, info.hostValue2);
        EXPECT_EQ(record.hostTag1, 0x05060708U);  // the low 32 bits
        EXPECT_EQ(record.hostTag2, info.hostTag2);
        EXPECT_EQ(record.secure, c.secure);
        EXPECT_EQ(record.url, std::string(c.urlPrefix) + "example.com/index.html?q=1");
    }
}

TEST_F(SessionTest, NullConnectionInfoOpensAnEmptyConnection) {
    // The session is built directly so that the info pointer itself is null. The output callback
    // is still supplied, which leaves the absent connection data as the one unusual thing here.
    ModuleSession session(nullptr, output_.Callback(), output_.Context());
    ASSERT_TRUE(session.ok());
    const auto opens = host_.OpenContextCalls();
    ASSERT_EQ(opens.size(), 1U);
    EXPECT_FALSE(opens[0].hasInfo);

    EXPECT_EQ(session.Request(kGetHead), QUOR_PASS);
    const RecordSnapshot record = Scanned(0);
    EXPECT_EQ(record.localPort, 0);
    EXPECT_EQ(record.remotePort, 0);
    EXPECT_EQ(record.localAddress.family, 0U);
    EXPECT_EQ(AddressOf(record.localAddress), Address{});
    EXPECT_EQ(AddressOf(record.remoteAddress), Address{});
    EXPECT_EQ(record.secure, 0U);
    EXPECT_EQ(record.hostTag2, 0U);
    // Verdict 103 has no addresses to reset; the result is the same.
    host_.QueueVerdicts({VERDICT_RESET});
    EXPECT_EQ(session.Response(kEmptyOk), QUOR_HANDLED);
}

TEST_F(SessionTest, RefusedHostContextMakesNoSession) {
    // A context of 0 is the host's refusal. The checks below require that nothing was allocated by
    // then and that no close is sent for a context that was never opened.
    host_.SetOpenContextResult(0);
    ModuleSession session = Open();
    EXPECT_FALSE(session.ok());
    EXPECT_EQ(host_.OpenContextCalls().size(), 1U);
    EXPECT_TRUE(host_.CloseContextCalls().empty());
    EXPECT_EQ(host_.Allocations().AllocationCalls(), 0U);
    EXPECT_EQ(host_.ScanCount(), 0U);
}

TEST_F(SessionTest, FreeClosesTheHostContextOnceAndReturnsEveryBlock) {
    // Both 32-bit halves of this value are nonzero and differ, so cutting it short anywhere
    // between open, scan and close would fail a comparison.
    host_.SetOpenContextResult(0xFEDCBA9876543210ULL);
    ModuleSession session = Open();
    ASSERT_TRUE(session.ok());
    // A whole exchange followed by a second request makes the final release cover a connection
    // that has been reused, not just one message.
    EXPECT_EQ(session.Request(kPostHead + kPostBody), QUOR_PASS);
    EXPECT_EQ(session.Response(kOkHead + kOkBody), QUOR_PASS);
    EXPECT_EQ(session.Request(kGetHead), QUOR_PASS);
    for (const ScanCall& call : host_.ScanCalls()) EXPECT_EQ(call.context, 0xFEDCBA9876543210ULL);
    // The container keeps the last record and its items until the session ends.
    EXPECT_GT(host_.Allocations().LiveBlocks(), 0U);
    EXPECT_TRUE(host_.CloseContextCalls().empty());

    // Freeing explicitly, instead of leaving it to the end of the scope, lets the checks below
    // look at the host after the session is gone.
    session.Free();
    EXPECT_EQ(host_.CloseContextCalls(), std::vector<uint64_t>{0xFEDCBA9876543210ULL});
    EXPECT_EQ(host_.Allocations().LiveBlocks(), 0U);
    EXPECT_TRUE(host_.Allocations().Errors().empty());
    // Freeing null must be a no-op: the close count stays at the 1 reached above.
    Module().QuorFreeContext(nullptr);
    EXPECT_EQ(host_.CloseContextCalls().size(), 1U);
}

TEST_F(SessionTest, AnIdleConnectionKeepsNoBodyOnceItsScanIsDone) {
    ModuleSession session = Open();
    ASSERT_TRUE(session.ok());
    // The length, 64 * 1024 = 65536, must match the Content-Length written in the response below,
    // or the body would not end with this chunk.
    const std::string body(64 * 1024, 'b');
    EXPECT_EQ(session.Request(kGetHead), QUOR_PASS);
    EXPECT_EQ(session.Response("HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n" + body), QUOR_PASS);
    // Head and body arrive in one chunk, so the last scan made is the one that holds the body.
    const RecordSnapshot scanned = Scanned(host_.ScanCount() - 1);
    ASSERT_FALSE(scanned.items.empty());
    EXPECT_EQ(scanned.items.back().kind, uint32_t{SCAN_ITEM_BODY});
    EXPECT_EQ(scanned.items.back().bytes, body) << "the body scan saw the body";
    // Between exchanges only the head's record is held, not the body.
    EXPECT_LT(host_.Allocations().LiveBytes(), body.size() / 4);
    EXPECT_EQ(session.Request(kGetHead), QUOR_PASS);
    session.Free();
    EXPECT_EQ(host_.Allocations().LiveBlocks(), 0U);
}

TEST_F(SessionTest, ChunkWithoutBytesReachesNoCallback) {
    ModuleSession session = Open();
    ASSERT_TRUE(session.ok());
    const uint8_t byte = 'G';
    // Either a zero length or a null pointer is enough to make the chunk empty: this call has a
    // valid pointer with length 0, the next a null pointer with length 5. The last argument is the
    // direction.
    EXPECT_EQ(Module().QuorScanData(session.context(), &byte, 0, 1), QUOR_NO_VERDICT_CALL);
    EXPECT_EQ(Module().QuorScanData(session.context(), nullptr, 5, 2), QUOR_NO_VERDICT_CALL);
    EXPECT_EQ(host_.ScanCount(), 0U);
    EXPECT_EQ(session.Request(kGetHead), QUOR_PASS);
}

TEST_F(SessionTest, OnlyDirectionOneIsTheRequestStream) {
    for (int32_t direction : {1, 0, 2, 3, -1, 0x7FFFFFFF}) {
        SCOPED_TRACE(direction);
        host_.ClearCalls();
        ModuleSession session = Open();
        ASSERT_TRUE(session.ok());
        // Any value but 1, including 0 and negative ones, is expected to be read as a response and
        // recorded as direction 2. The data sent has to match, since the stream decides how the
        // head is parsed.
        const bool request = direction == 1;
        EXPECT_EQ(session.Send(direction, request ? kGetHead : kEmptyOk), QUOR_PASS);
        const RecordSnapshot record = Scanned(0);
        EXPECT_EQ(record.direction, request ? 1U : 2U);
        EXPECT_EQ(record.scanPoint, request ? uint32_t{SCAN_REQUEST_HEAD} : uint32_t{SCAN_RESPONSE_HEAD});
    }
}

// A response whose body arrives in two chunks: an early scan shows up as a
// response-body scan before the body is complete.
size_t EarlyBodyScans(const FakeHost& host) {
    size_t count = 0;
    // The record is tested first because a call may have none. The scan of the complete body
    // carries SCAN_FLAG_BODY_SCAN, so leaving out flagged scans counts just the early ones.
    for (const ScanCall& call : host.ScanCalls())
        if (call.record && call.record->scanPoint == SCAN_RESPONSE_BODY && !call.record->HasFlag(SCAN_FLAG_BODY_SCAN))
            ++count;
    return count;
}

// The body is split after "wo" so that an early scan has something to see before "rld" arrives.
// Only the last chunk's result is returned; those of the first two calls are dropped.
int32_t SendSplitResponse(const ModuleSession& session) {
    session.Request(kGetHead);
    session.Response(kOkHead + "wo");
    return session.Response("rld");
}

TEST_F(SessionTest, EarlyResponseBodyScanIsFixedWhenTheSessionIsCreated) {
    struct Case {
        uint32_t partialResponseScan;
        size_t earlyScans;
    };
    // The value 2 shows that the setting is not a plain nonzero test: only 1 gives an early scan.
    for (const Case& c : {Case{1, 1}, Case{2, 0}, Case{0, 0}}) {
        SCOPED_TRACE(c.partialResponseScan);
        ConfigBlock block = GenerousConfig();
        block.partialResponseScan = c.partialResponseScan;
        ASSERT_EQ(Start(block), QUOR_OK);
        ModuleSession early = Open();
        ASSERT_TRUE(early.ok());

        // A later configuration reaches only sessions created after it.
        ConfigBlock flipped = GenerousConfig();
        // The flip maps 1 to 0, and both 2 and 0 to 1, so the late session must always behave
        // opposite to the early one.
        flipped.partialResponseScan = c.partialResponseScan == 1 ? 0 : 1;
        ASSERT_EQ(Start(flipped), QUOR_OK);
        ModuleSession late = Open();
        ASSERT_TRUE(late.ok());

        // Both sessions are open and the flipped configuration is in force before any data is
        // sent. Sending through the early session sooner would not show that it keeps its original
        // setting.
        host_.ClearCalls();
        EXPECT_EQ(SendSplitResponse(early), QUOR_PASS);
        EXPECT_EQ(EarlyBodyScans(host_), c.earlyScans);
        host_.ClearCalls();
        EXPECT_EQ(SendSplitResponse(late), QUOR_PASS);
        EXPECT_EQ(EarlyBodyScans(host_), c.partialResponseScan == 1 ? 0U : 1U);
    }
}

}  // namespace
}  // namespace quortest
