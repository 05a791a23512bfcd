// SPDX-License-Identifier: MIT
// Drives the module through its nine exports, as a host does: a configuration
// block, connection descriptions, a session handle that frees itself and a
// fixture holding the FakeHost. Shared by the end-to-end, session, trace,
// concurrency and fuzz programs; each links one of support/module/Linked.cpp
// and Loaded.cpp, which define TestedModule() for the way it reaches the module.
#pragma once

#include <gtest/gtest.h>
#include <quorhttp/quorhttp.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/FakeHost.h"
#include "support/ModuleLoader.h"
#include "support/OutputRecorder.h"

namespace quortest {

// The module under test, and why it is not usable (empty when it is).
const ModuleExports& TestedModule();
std::string TestedModuleError();

// Limits far above anything a test sends.
inline ConfigBlock GenerousConfig() {
    ConfigBlock block{};
    block.maxRequestBodyKiB = 64 * 1024;
    block.maxResponseBodyKiB = 64 * 1024;
    block.maxHeaderLines = 256;
    return block;
}

// The codes QuorScanData may return.
inline bool IsScanDataResult(int32_t result) {
    switch (result) {
        case QUOR_NULL_CONTEXT:
        case QUOR_NO_VERDICT_CALL:
        case QUOR_STOP_INSPECTION:
        case QUOR_PASS:
        case QUOR_BLOCKED:
        case QUOR_HANDLED:
        case QUOR_PENDING:
        case QUOR_FAILED:
            return true;
        default:
            return false;
    }
}

// An IPv4 connection between two documentation addresses (a reset of it finds
// no socket). The texts are literals, so the record may be copied freely.
inline ConnectionInfo Ipv4Info(uint32_t localPort = 50000, uint32_t remotePort = 80) {
    ConnectionInfo info{};
    info.hostValue1 = 0x11111111;
    info.hostValue2 = 0x22222222;
    info.localPort = localPort;
    info.remotePort = remotePort;
    info.localAddressText = "192.0.2.10";
    info.remoteAddressText = "198.51.100.20";
    info.addressFamily = QUOR_AF_INET;
    const uint8_t local[4] = {192, 0, 2, 10};
    const uint8_t remote[4] = {198, 51, 100, 20};
    std::memcpy(info.localAddress, local, sizeof(local));
    std::memcpy(info.remoteAddress, remote, sizeof(remote));
    info.hostTag1 = 0x0102030405060708ULL;
    info.hostTag2 = 0x1112131415161718ULL;
    return info;
}

// System time in the record's unit: 100 ns since 1601-01-01 UTC.
inline uint64_t FileTimeNow() {
    using HundredNs = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
    const auto sinceUnixEpoch =
        std::chrono::duration_cast<HundredNs>(std::chrono::system_clock::now().time_since_epoch());
    return static_cast<uint64_t>(sinceUnixEpoch.count()) + 116444736000000000ULL;
}

// One context from QuorCreateCtx; freed by the destructor unless freed before.
class ModuleSession {
public:
    ModuleSession() = default;
    ModuleSession(const ConnectionInfo* info, SessionOutputCallback output, void* outputContext)
        : ctx_(TestedModule().QuorCreateCtx(info, output, outputContext)) {}
    ~ModuleSession() { Free(); }
    ModuleSession(ModuleSession&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
    ModuleSession& operator=(ModuleSession&& other) noexcept {
        if (this != &other) {
            Free();
            ctx_ = std::exchange(other.ctx_, nullptr);
        }
        return *this;
    }
    ModuleSession(const ModuleSession&) = delete;
    ModuleSession& operator=(const ModuleSession&) = delete;

    bool ok() const { return ctx_ != nullptr; }
    void* context() const { return ctx_; }

    int32_t Send(int32_t direction, std::string_view bytes) const {
        return TestedModule().QuorScanData(ctx_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                           direction);
    }
    int32_t Request(std::string_view bytes) const { return Send(1, bytes); }
    int32_t Response(std::string_view bytes) const { return Send(2, bytes); }

    void Free() {
        if (ctx_ != nullptr) TestedModule().QuorFreeContext(std::exchange(ctx_, nullptr));
    }

private:
    void* ctx_ = nullptr;
};

// The name of a scan point, as reports and test traces show it.
inline std::string ScanPointName(uint32_t point) {
    switch (point) {
        case SCAN_REQUEST_HEAD:
            return "request-head";
        case SCAN_REQUEST_BODY:
            return "request-body";
        case SCAN_RESPONSE_PRE_HEAD:
            return "response-pre-head";
        case SCAN_RESPONSE_HEAD:
            return "response-head";
        case SCAN_RESPONSE_BODY:
            return "response-body";
        default:
            return "point-" + std::to_string(point);
    }
}

// Texts and kinds of a snapshot's items, for whole-list comparisons.
inline std::vector<std::string> ItemTexts(const RecordSnapshot& record) {
    std::vector<std::string> texts;
    for (const auto& item : record.items) texts.push_back(item.bytes);
    return texts;
}

inline std::vector<uint32_t> ItemKinds(const RecordSnapshot& record) {
    std::vector<uint32_t> kinds;
    for (const auto& item : record.items) kinds.push_back(item.kind);
    return kinds;
}

// Relinks a record's chain to exactly these items (the host's own editing).
inline void LinkItems(ScanRecord* record, const std::vector<ScanItem*>& items) {
    for (size_t i = 0; i < items.size(); ++i) items[i]->next = i + 1 < items.size() ? items[i + 1] : nullptr;
    record->itemList = items.empty() ? nullptr : items.front();
}

// The host's side of hostPending, which the module reads atomically.
inline void SetHostPending(ScanRecord* record, int32_t value) {
    auto* field = reinterpret_cast<int32_t*>(reinterpret_cast<char*>(record) + offsetof(ScanRecord, hostPending));
    std::atomic_ref<int32_t>(*field).store(value);
}

// A Scan hook answering per scan point; a point without a handler passes, and
// so does a scan that carries no record.
using ScanPointHandler = std::function<int32_t(ScanRequest*)>;
inline FakeHost::ScanHook ByScanPoint(std::map<uint32_t, ScanPointHandler> handlers) {
    return [handlers = std::move(handlers)](ScanRequest* request) -> int32_t {
        if (request->record == nullptr) return VERDICT_PASS;
        auto found = handlers.find(request->record->scanPoint);
        return found != handlers.end() ? found->second(request) : VERDICT_PASS;
    };
}

// A Scan hook that asks for the digest of every response and passes all.
inline FakeHost::ScanHook DigestOfResponses() {
    return ByScanPoint({{SCAN_RESPONSE_HEAD, [](ScanRequest* request) {
                             request->record->flags |= SCAN_FLAG_WANT_DIGEST;
                             return static_cast<int32_t>(VERDICT_PASS);
                         }}});
}

// A started module with a FakeHost and an output recorder. Sessions made by
// Open must be destroyed inside the test body, before the host checks its memory.
class ModuleFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(TestedModuleError().empty()) << TestedModuleError();
        ASSERT_EQ(Start(GenerousConfig()), QUOR_OK);
    }

    static const ModuleExports& Module() { return TestedModule(); }

    int32_t Start(const ConfigBlock& block) {
        host_.SetConfig(block);
        return Module().QuorInit(host_.Table(), host_.Registration());
    }

    ModuleSession Open(const ConnectionInfo& info) {
        return ModuleSession(&info, output_.Callback(), output_.Context());
    }
    ModuleSession Open() { return Open(Ipv4Info()); }

    // The record of the n-th Scan call (0-based); fails the test when absent.
    RecordSnapshot Scanned(size_t n) const {
        const auto calls = host_.ScanCalls();
        if (n >= calls.size() || !calls[n].record) {
            ADD_FAILURE() << "no record in Scan call #" << n << " of " << calls.size();
            return {};
        }
        return *calls[n].record;
    }
    RecordSnapshot LastScanned() const { return Scanned(host_.ScanCount() - 1); }

    FakeHost host_;
    OutputRecorder output_;
};

// ---- Messages ------------------------------------------------------------------

inline const std::string kGetHead =
    "GET /index.html?q=1 HTTP/1.1\r\n"
    "Host: example.com\r\n"
    "User-Agent: quor-test/1.0\r\n"
    "X-Not-Listed: ignored\r\n"
    "Accept: */*\r\n"
    "Referer: http://referrer.example/page\r\n"
    "\r\n";

inline const std::string kPostHead =
    "POST /upload HTTP/1.1\r\n"
    "Host: example.com\r\n"
    "Content-Length: 5\r\n"
    "\r\n";
inline const std::string kPostBody = "hello";

inline const std::string kOkHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 5\r\n"
    "\r\n";
inline const std::string kOkBody = "world";

inline const std::string kEmptyOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// A body that begins like a Windows executable, and its SHA-1 computed apart
// from this program.
inline std::string ExecutableBody() {
    std::string body = "MZ";
    for (int i = 0; i < 998; ++i) body.push_back(static_cast<char>((i * 7 + 3) & 0xFF));
    return body;
}
using Digest = std::array<uint8_t, SCAN_DIGEST_SIZE>;
constexpr Digest kExecutableDigest = {0xdd, 0x31, 0x8c, 0x72, 0xe1, 0x95, 0x15, 0x79, 0x39, 0xc7,
                                      0x1e, 0x3e, 0x1f, 0xee, 0xd6, 0x93, 0x71, 0xdb, 0x2d, 0xf9};

struct Chunk {
    int32_t direction;
    std::string bytes;
};

// Two keep-alive transactions: a request with a body over two chunks, a
// chunked response with headers, then a GET answered with a framed body.
inline const std::vector<Chunk>& KeepAliveExchange() {
    static const std::vector<Chunk> exchange = {
        {1,
         "POST /form HTTP/1.1\r\nHost: shop.example\r\nUser-Agent: agent/2\r\nReferer: http://shop.example/\r\n"
         "Content-Length: 11\r\n\r\nhello"},
        {1, " world"},
        {2,
         "HTTP/1.1 200 OK\r\nServer: s\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n"
         "Location: /next\r\n\r\n5\r\nhel"},
        {2, "lo\r\n6\r\n world\r\n0\r\n\r\n"},
        {1, "GET /next HTTP/1.1\r\nHost: shop.example\r\nCookie: a=b\r\n\r\n"},
        {2, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"},
    };
    return exchange;
}

// What KeepAliveExchange gives chunk by chunk when every verdict is 0.
inline const std::vector<int32_t> kKeepAliveResults = {QUOR_PENDING, QUOR_PASS, QUOR_PENDING,
                                                       QUOR_PASS,    QUOR_PASS, QUOR_PASS};

}  // namespace quortest
