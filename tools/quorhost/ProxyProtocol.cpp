// SPDX-License-Identifier: MIT
#include "ProxyProtocol.h"

#include <algorithm>
#include <array>
#include <vector>

namespace quorhost {

namespace {

using asio::ip::tcp;

// The twelve bytes that open a version 2 header. Its first byte, 0x0D, differs from the 'P' of
// kV1Prefix, so Feed can choose the version from a single byte.
constexpr std::array<uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                  0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr uint8_t kV2Version = 0x2;
constexpr uint8_t kCommandLocal = 0x0;
constexpr uint8_t kCommandProxy = 0x1;
constexpr uint8_t kFamilyTcp4 = 0x11;
constexpr uint8_t kFamilyTcp6 = 0x21;
// Two 4-byte addresses and two 2-byte ports: 4 + 4 + 2 + 2 = 12. For IPv6 it is 16 + 16 + 2 + 2 =
// 36, which is the room kMaxV2Kept leaves after the fixed part.
constexpr size_t kTcp4Block = 12;
constexpr size_t kTcp6Block = 36;
constexpr std::string_view kV1Prefix = "PROXY ";

// An IPv4-mapped IPv6 address is the IPv4 one it maps.
asio::ip::address Plain(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

asio::ip::address_v6 AsV6(const asio::ip::address& address) {
    if (address.is_v6()) return address.to_v6();
    return asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4());
}

// High byte first: port 443 is 0x01BB and goes out as 0x01, 0xBB. The version 2 length field has
// the same form and is written with this too.
void AppendPort(std::string& out, uint16_t port) {
    out.push_back(static_cast<char>(port >> 8));
    out.push_back(static_cast<char>(port & 0xFF));
}

template <size_t N>
void AppendBytes(std::string& out, const std::array<unsigned char, N>& bytes) {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The reverse of AppendPort. Without the casts to uint8_t a byte such as 0xBB would widen to a
// negative int where char is signed and spoil the other half. The caller sees to it that at + 1
// lies inside bytes.
uint16_t PortAt(const std::string& bytes, size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(bytes[at]) << 8) | static_cast<uint8_t>(bytes[at + 1]));
}

// Copies as many bytes as the address type holds, 4 or 16, with no bounds check of its own;
// ParseV2 compares v2Length_ with the family's block before it comes here.
template <typename Bytes>
Bytes BytesAt(const std::string& kept, size_t at) {
    Bytes bytes{};
    std::copy_n(kept.begin() + static_cast<std::ptrdiff_t>(at), bytes.size(), bytes.begin());
    return bytes;
}

// A version 1 port: 1 to 5 digits, at most 65535.
std::optional<uint16_t> V1Port(const std::string& text) {
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // At most five digits, so std::stoul can neither throw nor overflow. "99999" gets this far and
    // falls to the next check.
    const unsigned long value = std::stoul(text);
    if (value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

}  // namespace

std::string ProxyHeader(ProxyVersion version, const tcp::endpoint& source, const tcp::endpoint& destination) {
    const asio::ip::address from = Plain(source.address());
    const asio::ip::address to = Plain(destination.address());
    const bool v4 = from.is_v4() && to.is_v4();
    std::string out;
    if (version == ProxyVersion::kV1) {
        const std::string fromText = v4 ? from.to_string() : AsV6(from).to_string();
        const std::string toText = v4 ? to.to_string() : AsV6(to).to_string();
        return std::string(kV1Prefix) + (v4 ? "TCP4 " : "TCP6 ") + fromText + " " + toText + " " +
               std::to_string(source.port()) + " " + std::to_string(destination.port()) + "\r\n";
    }
    if (version != ProxyVersion::kV2) return out;
    out.assign(reinterpret_cast<const char*>(kV2Signature.data()), kV2Signature.size());
    // Version in the high half, command in the low one: 2 << 4 | 1 = 0x21.
    out.push_back(static_cast<char>(kV2Version << 4 | kCommandProxy));
    out.push_back(static_cast<char>(v4 ? kFamilyTcp4 : kFamilyTcp6));
    // Counts only what follows the 16 fixed bytes. No TLVs are written, so it is the block alone:
    // 28 bytes in all for IPv4, 52 for IPv6.
    AppendPort(out, static_cast<uint16_t>(v4 ? kTcp4Block : kTcp6Block));
    if (v4) {
        AppendBytes(out, from.to_v4().to_bytes());
        AppendBytes(out, to.to_v4().to_bytes());
    } else {
        AppendBytes(out, AsV6(from).to_bytes());
        AppendBytes(out, AsV6(to).to_bytes());
    }
    AppendPort(out, source.port());
    AppendPort(out, destination.port());
    return out;
}

// Takes nothing once the reader is done or has failed, so the bytes stay with the caller. The
// version and kept_ last across calls, and a header cut at any byte goes on where it stopped.
size_t ProxyHeaderReader::Feed(const uint8_t* data, size_t length) {
    if (status_ != Status::kMore || length == 0) return 0;
    if (version_ == ProxyVersion::kNone) {
        if (data[0] == static_cast<uint8_t>(kV1Prefix[0])) {
            version_ = ProxyVersion::kV1;
        } else if (data[0] == kV2Signature[0]) {
            version_ = ProxyVersion::kV2;
        } else {
            return Fail("the stream does not begin with a PROXY header", 0);
        }
    }
    return version_ == ProxyVersion::kV1 ? FeedV1(data, length) : FeedV2(data, length);
}

// Ends the reading for good, since Feed answers 0 from here on. The swap gives the buffer's memory
// back, which clear() need not do.
size_t ProxyHeaderReader::Fail(const std::string& why, size_t consumed) {
    status_ = Status::kBad;
    error_ = why;
    std::string().swap(kept_);
    return consumed;
}

size_t ProxyHeaderReader::FeedV1(const uint8_t* data, size_t length) {
    // Byte by byte, because what follows the LF belongs to the client and must not be counted as
    // header.
    for (size_t used = 0; used < length;) {
        const char c = static_cast<char>(data[used++]);
        kept_.push_back(c);
        // Checked as each byte comes, so a stream that is no header fails at its first wrong byte:
        // "POST" at the 'O', where an 'R' is due.
        if (kept_.size() <= kV1Prefix.size() && c != kV1Prefix[kept_.size() - 1])
            return Fail("the stream does not begin with a PROXY header", used);
        if (c == '\n') {
            if (kept_.size() < 2 || kept_[kept_.size() - 2] != '\r')
                return Fail("version 1 header ends in a bare LF", used);
            ParseV1();
            return used;
        }
        // Tested after the LF, so a line whose 107th byte is the LF still passes, while 107 bytes
        // without one fail.
        if (kept_.size() >= kMaxV1) return Fail("version 1 header longer than 107 bytes", used);
    }
    return length;
}

void ProxyHeaderReader::ParseV1() {
    // Cuts off the prefix and the CRLF. FeedV1 has checked both, so kept_ has at least 8 bytes and
    // the subtraction cannot wrap.
    const std::string line = kept_.substr(kV1Prefix.size(), kept_.size() - kV1Prefix.size() - 2);
    std::vector<std::string> words;
    for (size_t start = 0;;) {
        const size_t space = line.find(' ', start);
        words.push_back(line.substr(start, space - start));
        // A sixth word already proves too many fields, so the splitting stops there. Two spaces in
        // a row make an empty word, which counts as a field.
        if (space == std::string::npos || words.size() > 5) break;
        start = space + 1;
    }
    std::string().swap(kept_);
    // UNKNOWN may carry anything up to the line's end; the socket's addresses stand.
    if (words[0] == "UNKNOWN") {
        status_ = Status::kDone;
        return;
    }
    if (words[0] != "TCP4" && words[0] != "TCP6") {
        Fail("version 1 header names protocol \"" + words[0] + "\"", 0);
        return;
    }
    if (words.size() != 5) {
        Fail("version 1 header does not have five fields", 0);
        return;
    }
    const bool v4 = words[0] == "TCP4";
    asio::error_code bad;
    asio::ip::address addresses[2];
    for (int i = 0; i < 2; ++i) {
        const std::string& text = words[1 + i];
        // Zone indexes name an interface of the sender, not an address.
        if (v4) {
            addresses[i] = asio::ip::make_address_v4(text, bad);
        } else if (text.find('%') == std::string::npos) {
            addresses[i] = asio::ip::make_address_v6(text, bad);
        } else {
            bad = asio::error::invalid_argument;
        }
        if (bad) {
            Fail("version 1 header: \"" + text + "\" is no " + words[0] + " address", 0);
            return;
        }
    }
    const auto sourcePort = V1Port(words[3]);
    const auto destinationPort = V1Port(words[4]);
    if (!sourcePort || !destinationPort) {
        Fail("version 1 header: a port is not a number up to 65535", 0);
        return;
    }
    source_ = tcp::endpoint(addresses[0], *sourcePort);
    destination_ = tcp::endpoint(addresses[1], *destinationPort);
    status_ = Status::kDone;
}

size_t ProxyHeaderReader::FeedV2(const uint8_t* data, size_t length) {
    size_t used = 0;
    while (used < length && kept_.size() < kV2Fixed) {
        const uint8_t c = data[used++];
        kept_.push_back(static_cast<char>(c));
        const size_t at = kept_.size() - 1;
        if (at < kV2Signature.size() && c != kV2Signature[at])
            return Fail("the stream does not begin with a PROXY header", used);
        if (at == 12 && (c >> 4 != kV2Version || (c & 0x0F) > kCommandProxy))
            return Fail(
                "version 2 header with version " + std::to_string(c >> 4) + ", command " + std::to_string(c & 0x0F),
                used);
        if (at == 13 && ((c >> 4) > 3 || (c & 0x0F) > 2))
            return Fail("version 2 header with address family " + std::to_string(c), used);
        if (at == 15) v2Length_ = PortAt(kept_, 14);
    }
    if (kept_.size() < kV2Fixed) return used;
    // What earlier calls took after the fixed part, kept or only counted. With a v2Length_ of 100,
    // 36 bytes end up in kept_ and 64 in v2Skipped_.
    const size_t read = kept_.size() - kV2Fixed + v2Skipped_;
    const size_t take = std::min(v2Length_ - read, length - used);
    const size_t keep = std::min(take, kMaxV2Kept - kept_.size());
    kept_.append(reinterpret_cast<const char*>(data + used), keep);
    v2Skipped_ += take - keep;
    used += take;
    // With a length of 0 this holds as soon as the fixed part is complete, and the header ends
    // without waiting for another byte.
    if (read + take == v2Length_) ParseV2();
    return used;
}

void ProxyHeaderReader::ParseV2() {
    const uint8_t command = static_cast<uint8_t>(kept_[12]) & 0x0F;
    const uint8_t family = static_cast<uint8_t>(kept_[13]);
    // Set first, for each return below; Fail overwrites it with kBad.
    status_ = Status::kDone;
    // LOCAL: the balancer's own connection (a health check); UNSPEC, UDP and
    // UNIX families name nothing the relay could carry on.
    if (command == kCommandLocal || (family != kFamilyTcp4 && family != kFamilyTcp6)) {
        std::string().swap(kept_);
        return;
    }
    const bool v4 = family == kFamilyTcp4;
    // A longer block is fine, as TLVs may follow the addresses; a shorter one would make the reads
    // below run past kept_.
    if (v2Length_ < (v4 ? kTcp4Block : kTcp6Block)) {
        Fail("version 2 header's address block is shorter than its family's", 0);
        return;
    }
    const size_t at = kV2Fixed;
    if (v4) {
        using Bytes = asio::ip::address_v4::bytes_type;
        // Offsets after the fixed part: source at 0, destination at 4, then the ports at 8 and 10.
        // For IPv6 they are 0, 16, 32 and 34.
        source_ = tcp::endpoint(asio::ip::address_v4(BytesAt<Bytes>(kept_, at)), PortAt(kept_, at + 8));
        destination_ = tcp::endpoint(asio::ip::address_v4(BytesAt<Bytes>(kept_, at + 4)), PortAt(kept_, at + 10));
    } else {
        using Bytes = asio::ip::address_v6::bytes_type;
        source_ = tcp::endpoint(asio::ip::address_v6(BytesAt<Bytes>(kept_, at)), PortAt(kept_, at + 32));
        destination_ = tcp::endpoint(asio::ip::address_v6(BytesAt<Bytes>(kept_, at + 16)), PortAt(kept_, at + 34));
    }
    std::string().swap(kept_);
}

}  // namespace quorhost
