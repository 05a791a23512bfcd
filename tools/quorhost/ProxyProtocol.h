// SPDX-License-Identifier: MIT
// The PROXY protocol of load balancers, versions 1 (text) and 2 (binary):
// the header a relay writes first on a connection to say whose connection it
// carries, and the reader of such a header at the start of a client's stream.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace quorhost {

enum class ProxyVersion { kNone, kV1, kV2 };

// The header that announces a connection from source to destination. Version
// 1 names both as TCP4 when both are IPv4 (or IPv4-mapped), else as TCP6.
std::string ProxyHeader(ProxyVersion version, const asio::ip::tcp::endpoint& source,
                        const asio::ip::tcp::endpoint& destination);

// Reads a header from the first bytes of a stream, fed as they arrive. It
// keeps at most kMaxV1 bytes whatever the header's length: the TLVs past a
// version 2 address block (up to 64 KiB) are counted off, not stored.
class ProxyHeaderReader {
public:
    enum class Status {
        kMore,  // every byte so far may begin a header
        kDone,  // a whole header was read; the bytes after it are the client's
        kBad,   // not a header, or a broken one: error() says why
    };
    static constexpr size_t kMaxV1 = 107;  // "PROXY " to CRLF, both included
    static constexpr size_t kV2Fixed = 16;
    // A version 2 header's fixed part and the largest address block read (two IPv6 addresses and ports).
    static constexpr size_t kMaxV2Kept = kV2Fixed + 36;

    // Takes bytes of the stream; answers how many of them belong to the header
    // (all of them unless it is done with this call).
    size_t Feed(const uint8_t* data, size_t length);
    Status status() const { return status_; }
    const std::string& error() const { return error_; }
    ProxyVersion version() const { return version_; }
    // Done and naming the client's connection; without (LOCAL, UNKNOWN or an
    // address family other than TCP over IPv4 or IPv6), the socket's own addresses stand.
    const std::optional<asio::ip::tcp::endpoint>& source() const { return source_; }
    const std::optional<asio::ip::tcp::endpoint>& destination() const { return destination_; }

private:
    size_t FeedV1(const uint8_t* data, size_t length);
    size_t FeedV2(const uint8_t* data, size_t length);
    void ParseV1();
    void ParseV2();
    size_t Fail(const std::string& why, size_t consumed);

    Status status_ = Status::kMore;
    ProxyVersion version_ = ProxyVersion::kNone;
    std::string kept_;
    size_t v2Length_ = 0;   // of the address block and TLVs, once the fixed part is read
    size_t v2Skipped_ = 0;  // of them, read and not kept
    std::string error_;
    std::optional<asio::ip::tcp::endpoint> source_;
    std::optional<asio::ip::tcp::endpoint> destination_;
};

}  // namespace quorhost
