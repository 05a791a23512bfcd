// SPDX-License-Identifier: MIT
// The PROXY protocol header as the relay writes it and reads it: every
// version and family, the broken headers a reader must refuse early, and the
// same answer however the stream is cut.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ProxyProtocol.h"
#include "Upstream.h"

namespace quorhost_test {
namespace {

using quorhost::EndpointText;
using quorhost::ProxyHeader;
using quorhost::ProxyHeaderReader;
using quorhost::ProxyVersion;
using Status = ProxyHeaderReader::Status;
using asio::ip::tcp;

// Checks ProxyHeader, which writes PROXY headers, and ProxyHeaderReader, which takes them apart,
// against literal headers and against each other. V2 and Bytes assemble binary headers by hand, so
// a writer and a reader that were wrong in the same way would still be caught. Read drives a new
// reader over a stream in pieces of a chosen size and sums up its end state in an Outcome for the
// tests to compare. No state passes between tests. The signature is built with its length because
// it holds a NUL, at which a plain C string would end after 4 bytes.
const std::string kV2Signature("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: command byte, family byte and the block after the length.
std::string V2(uint8_t command, uint8_t family, const std::string& block) {
    std::string header = kV2Signature;
    header.push_back(static_cast<char>(command));
    header.push_back(static_cast<char>(family));
    // The length goes out high byte first and covers the block alone: 12 address bytes give 00 0C,
    // and 65535, the most that two bytes hold, gives FF FF.
    header.push_back(static_cast<char>(block.size() >> 8));
    header.push_back(static_cast<char>(block.size() & 0xFF));
    return header + block;
}

std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    // The values come in as int because a brace list of char would refuse 192 or 0xBB as
    // narrowing; the cast keeps the bit pattern of the byte.
    for (const int value : values) out.push_back(static_cast<char>(value));
    return out;
}

struct Outcome {
    Status status = Status::kMore;
    // Sum of what Feed took over all pieces, which shows where the reader stopped inside the
    // stream.
    size_t consumed = 0;
    std::string source;  // EndpointText, or "" for none
    std::string destination;
    std::string error;
};

// Feeds stream in pieces of step bytes (0: whole) until the reader is done.
Outcome Read(const std::string& stream, size_t step) {
    ProxyHeaderReader reader;
    Outcome outcome;
    const auto* data = reinterpret_cast<const uint8_t*>(stream.data());
    // The loop ends with the stream or as soon as the reader leaves kMore, whichever is first. A
    // reader still at kMore after the last byte is a valid outcome, which the test of unfinished
    // headers relies on.
    for (size_t at = 0; at < stream.size() && reader.status() == Status::kMore;) {
        const size_t piece = step == 0 ? stream.size() - at : std::min(step, stream.size() - at);
        const size_t used = reader.Feed(data + at, piece);
        EXPECT_LE(used, piece);
        outcome.consumed += used;
        // Short of the piece only when the reader is done with it.
        if (used < piece) {
            EXPECT_NE(reader.status(), Status::kMore);
        }
        // Moves on by the whole piece and not by used: the two differ only once the reader is
        // done, and then the loop ends anyway.
        at += piece;
    }
    outcome.status = reader.status();
    if (reader.source()) outcome.source = EndpointText(*reader.source());
    if (reader.destination()) outcome.destination = EndpointText(*reader.destination());
    outcome.error = reader.error();
    return outcome;
}

TEST(ProxyProtocolTest, ReadsEveryVersionAndFamilyHoweverTheStreamIsCut) {
    // Source address, destination address, source port, destination port, 12 bytes in network
    // order: 0x1092 is 4242 and 0x01BB is 443, the ports of the text headers below.
    const std::string v4Block = Bytes({192, 0, 2, 7, 198, 51, 100, 1, 0x10, 0x92, 0x01, 0xBB});
    std::string v6Block;
    for (const char* address : {"2001:db8::7", "2001:db8::1"}) {
        const auto bytes = asio::ip::make_address_v6(address).to_bytes();
        v6Block.append(bytes.begin(), bytes.end());
    }
    v6Block += Bytes({0x10, 0x92, 0x01, 0xBB});
    struct Case {
        const char* name;
        std::string header;
        std::string source;
        std::string destination;
    };
    // An empty source and destination mean that the reader offers no endpoints, though the header
    // is complete and valid. The longest TCP6 line comes to 104 bytes, still within the 107 that
    // the reader allows a line, and the block of 65535 bytes fills the length field to its
    // maximum.
    const std::vector<Case> cases = {
        {"v1 TCP4", "PROXY TCP4 192.0.2.7 198.51.100.1 4242 443\r\n", "192.0.2.7:4242", "198.51.100.1:443"},
        {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 4242 443\r\n", "[2001:db8::7]:4242", "[2001:db8::1]:443"},
        {"v1 UNKNOWN keeps the socket's", "PROXY UNKNOWN ffff::1 ffff::2 1 2\r\n", "", ""},
        {"v1 of the longest",
         "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
         "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535", "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
        {"v2 TCP4", V2(0x21, 0x11, v4Block), "192.0.2.7:4242", "198.51.100.1:443"},
        {"v2 TCP6", V2(0x21, 0x21, v6Block), "[2001:db8::7]:4242", "[2001:db8::1]:443"},
        {"v2 TCP4 with TLVs", V2(0x21, 0x11, v4Block + Bytes({0x04, 0x00, 0x02, 'a', 'b'})), "192.0.2.7:4242",
         "198.51.100.1:443"},
        {"v2 TCP4 with 64 KiB of TLVs", V2(0x21, 0x11, v4Block + std::string(65535 - 12, 'x')), "192.0.2.7:4242",
         "198.51.100.1:443"},
        {"v2 LOCAL keeps the socket's", V2(0x20, 0x11, v4Block), "", ""},
        {"v2 LOCAL without addresses", V2(0x20, 0x00, ""), "", ""},
        {"v2 UNIX keeps the socket's", V2(0x21, 0x31, std::string(216, '\0')), "", ""},
        {"v2 UDP keeps the socket's", V2(0x21, 0x12, v4Block), "", ""},
    };
    // Bytes of the next protocol follow each header. The reader must leave them alone, so consumed
    // has to equal the header's size even when header and request arrive in one piece.
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    for (const Case& c : cases) {
        // Whole, byte by byte, and in sevens, which fall across the 12-byte signature and the
        // fields behind it at uneven places.
        for (const size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
            const Outcome got = Read(c.header + request, step);
            ASSERT_EQ(got.status, Status::kDone) << got.error;
            EXPECT_EQ(got.consumed, c.header.size());
            EXPECT_EQ(got.source, c.source);
            EXPECT_EQ(got.destination, c.destination);
        }
    }
}

TEST(ProxyProtocolTest, RefusesBrokenHeadersAsSoonAsTheyBreak) {
    struct Case {
        std::string stream;
        const char* error;
        size_t consumedAtMost;  // the reader stops reading where the header broke
    };
    // The limits follow from where each header goes wrong. POST shares its P with PROXY and
    // differs at the second byte, hence 2; a bad command is byte 13 and a bad family byte 14; a
    // block too short for its family may be read whole, 16 fixed bytes plus 8 making 24.
    const std::vector<Case> cases = {
        {"GET / HTTP/1.1\r\n\r\n", "does not begin with a PROXY header", 0},
        {"POST / HTTP/1.1\r\n\r\n", "does not begin with a PROXY header", 2},
        {"PROXY TCP5 1.2.3.4 5.6.7.8 1 2\r\n", "names protocol \"TCP5\"", 64},
        {"PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", "five fields", 64},
        {"PROXY TCP4 1.2.3.4  5.6.7.8 1 2\r\n", "five fields", 64},
        {"PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n", "\"1.2.3.256\" is no TCP4 address", 64},
        {"PROXY TCP4 ::1 ::1 1 2\r\n", "is no TCP4 address", 64},
        {"PROXY TCP6 fe80::1%eth0 ::1 1 2\r\n", "is no TCP6 address", 64},
        {"PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", "port", 64},
        {"PROXY TCP4 1.2.3.4 5.6.7.8 -1 2\r\n", "port", 64},
        {"PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", "bare LF", 64},
        {"PROXY UNKNOWN " + std::string(200, 'x') + "\r\n", "longer than 107 bytes", 107},
        {kV2Signature.substr(0, 11) + "X", "does not begin with a PROXY header", 12},
        {V2(0x11, 0x11, std::string(12, '\0')), "version 1, command 1", 13},
        {V2(0x22, 0x11, std::string(12, '\0')), "version 2, command 2", 13},
        {V2(0x21, 0x41, std::string(12, '\0')), "address family 65", 14},
        {V2(0x21, 0x11, std::string(8, '\0')), "shorter than its family's", 24},
        {V2(0x21, 0x21, std::string(12, '\0')), "shorter than its family's", 28},
    };
    for (const Case& c : cases) {
        for (const size_t step : {size_t{0}, size_t{1}}) {
            SCOPED_TRACE(c.stream.substr(0, 40) + ", pieces of " + std::to_string(step));
            const Outcome got = Read(c.stream, step);
            ASSERT_EQ(got.status, Status::kBad);
            EXPECT_NE(got.error.find(c.error), std::string::npos) << got.error;
            EXPECT_LE(got.consumed, c.consumedAtMost);
        }
    }
    // A header still short of its end waits for more.
    EXPECT_EQ(Read("PROXY TCP4 1.2.3.4", 0).status, Status::kMore);
    // The first 20 of 28 bytes: the fixed 16 and 4 of the 12 address bytes, so the length is known
    // but not yet reached.
    EXPECT_EQ(Read(V2(0x21, 0x11, std::string(12, '\0')).substr(0, 20), 1).status, Status::kMore);
}

TEST(ProxyProtocolTest, WrittenHeadersReadBackAsTheClient) {
    struct Case {
        const char* source;
        const char* destination;
        std::string v1;
        const char* readSource;
        const char* readDestination;
    };
    const std::vector<Case> cases = {
        {"192.0.2.7", "198.51.100.1", "PROXY TCP4 192.0.2.7 198.51.100.1 4242 443\r\n", "192.0.2.7:4242",
         "198.51.100.1:443"},
        {"2001:db8::7", "2001:db8::1", "PROXY TCP6 2001:db8::7 2001:db8::1 4242 443\r\n", "[2001:db8::7]:4242",
         "[2001:db8::1]:443"},
        // A dual-stack listener's IPv4 client is IPv4.
        {"::ffff:192.0.2.7", "::ffff:198.51.100.1", "PROXY TCP4 192.0.2.7 198.51.100.1 4242 443\r\n", "192.0.2.7:4242",
         "198.51.100.1:443"},
        // Two families at once have one form: both as IPv6.
        {"192.0.2.7", "2001:db8::1", "PROXY TCP6 ::ffff:192.0.2.7 2001:db8::1 4242 443\r\n", "192.0.2.7:4242",
         "[2001:db8::1]:443"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.destination);
        const tcp::endpoint source(asio::ip::make_address(c.source), 4242);
        const tcp::endpoint destination(asio::ip::make_address(c.destination), 443);
        // Version 1 is compared as text for every row; version 2 is read back for every row and
        // compared byte by byte once, at the end.
        EXPECT_EQ(ProxyHeader(ProxyVersion::kV1, source, destination), c.v1);
        for (const ProxyVersion version : {ProxyVersion::kV1, ProxyVersion::kV2}) {
            const std::string header = ProxyHeader(version, source, destination);
            const Outcome got = Read(header, 0);
            ASSERT_EQ(got.status, Status::kDone) << got.error;
            EXPECT_EQ(got.consumed, header.size());
            EXPECT_EQ(got.source, c.readSource);
            EXPECT_EQ(got.destination, c.readDestination);
        }
    }
    const std::string v2 = ProxyHeader(ProxyVersion::kV2, tcp::endpoint(asio::ip::make_address("192.0.2.7"), 4242),
                                       tcp::endpoint(asio::ip::make_address("198.51.100.1"), 443));
    EXPECT_EQ(v2, V2(0x21, 0x11, Bytes({192, 0, 2, 7, 198, 51, 100, 1, 0x10, 0x92, 0x01, 0xBB})));
}

}  // namespace
}  // namespace quorhost_test
