// SPDX-License-Identifier: MIT
#include "CaptureWriter.h"

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <tins/dot1q.h>
#include <tins/ethernetII.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/rawpdu.h>
#include <tins/sll.h>
#include <tins/tcp.h>
#include <algorithm>
#include <memory>
#include <stdexcept>

namespace quorhost_test {
namespace {

// Builds TCP packets with libtins, wraps them in the link layer of the chosen framing and writes
// them through libpcap's dumper. Add plays a whole conversation: it keeps a running sequence
// number for each side, has Frame turn every step into bytes, and passes these to Write, through
// Fragment first where a segment is to be split. The file's link type is set once, in the
// constructor, and must agree with the link header that Frame produces for the same framing.
constexpr uint32_t kSnapLength = 262144;

// One end of a conversation; seq is the next sequence number it will send, and so also what its
// peer acknowledges.
struct Side {
    std::string address;
    uint16_t port;
    uint32_t seq;
};

// The NULL variants share one link type because they differ only in the address family number
// inside the frame. The default takes the framings that begin with an Ethernet header, tagged and
// PPPoE ones included; a new framing without that header needs its own case.
int LinkType(Framing framing) {
    switch (framing) {
        case Framing::kRawIp:
            return DLT_RAW;
        case Framing::kNull:
        case Framing::kNullNetBsd:
        case Framing::kNullFreeBsd:
        case Framing::kNullDarwin:
            return DLT_NULL;
        case Framing::kLoop:
            return DLT_LOOP;
        case Framing::kLinuxCooked:
            return DLT_LINUX_SLL;
        default:
            return DLT_EN10MB;
    }
}

std::vector<uint8_t> Frame(Framing framing, bool ipv6, const Side& from, const Side& to, uint32_t ack, uint16_t flags,
                           const std::string& payload) {
    // libtins takes the destination before the source, here and in the IP constructors below.
    Tins::TCP tcp(to.port, from.port);
    tcp.seq(from.seq);
    tcp.ack_seq(ack);
    tcp.flags(flags);
    tcp.window(65535);
    if (!payload.empty()) tcp /= Tins::RawPDU(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    std::unique_ptr<Tins::PDU> ip;
    if (ipv6)
        ip.reset(new Tins::IPv6(Tins::IPv6(Tins::IPv6Address(to.address), Tins::IPv6Address(from.address)) / tcp));
    else
        ip.reset(new Tins::IP(Tins::IP(Tins::IPv4Address(to.address), Tins::IPv4Address(from.address)) / tcp));
    switch (framing) {
        case Framing::kRawIp:
            return ip->serialize();
        case Framing::kNull:
        case Framing::kNullNetBsd:
        case Framing::kNullFreeBsd:
        case Framing::kNullDarwin:
        case Framing::kLoop: {
            // IPv4 is 2 on all these systems, but IPv6 differs, and LOOP takes the final 30. An
            // IPv6 LOOP frame therefore starts 00 00 00 1e, while kNull on a little-endian machine
            // starts 0a 00 00 00.
            const uint32_t inet6 = framing == Framing::kNull          ? 10
                                   : framing == Framing::kNullNetBsd  ? 24
                                   : framing == Framing::kNullFreeBsd ? 28
                                                                      : 30;
            const uint32_t family = ipv6 ? inet6 : 2;
            // NULL in the writer's byte order (this machine's), LOOP in the network's.
            const uint32_t stored = framing == Framing::kLoop ? htonl(family) : family;
            std::vector<uint8_t> frame(reinterpret_cast<const uint8_t*>(&stored),
                                       reinterpret_cast<const uint8_t*>(&stored) + 4);
            const std::vector<uint8_t> datagram = ip->serialize();
            frame.insert(frame.end(), datagram.begin(), datagram.end());
            return frame;
        }
        case Framing::kPppoe:
        case Framing::kPppoeVlan: {
            // Ethernet (and a tag), the PPPoE session header (version and
            // type 1, code 0, session 0x1234, length), PPP's protocol, the datagram.
            const std::vector<uint8_t> datagram = ip->serialize();
            std::vector<uint8_t> frame{0, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0x66, 0x77, 0x88, 0x99, 0xaa};
            // An 802.1Q tag with VLAN 20 (0x14), placed between the source address and the
            // EtherType.
            if (framing == Framing::kPppoeVlan) frame.insert(frame.end(), {0x81, 0x00, 0x00, 0x14});
            // The PPPoE length also counts the two bytes of PPP's protocol field: a 40-byte
            // datagram gives 42, written 00 2a.
            const size_t length = datagram.size() + 2;
            frame.insert(frame.end(), {0x88, 0x64, 0x11, 0x00, 0x12, 0x34, static_cast<uint8_t>(length >> 8),
                                       static_cast<uint8_t>(length), 0x00, static_cast<uint8_t>(ipv6 ? 0x57 : 0x21)});
            frame.insert(frame.end(), datagram.begin(), datagram.end());
            return frame;
        }
        case Framing::kLinuxCooked: {
            Tins::SLL frame;
            frame.packet_type(0);
            frame.lladdr_type(1);
            frame.inner_pdu(ip.release());
            return frame.serialize();
        }
        case Framing::kEthernetVlan:
        case Framing::kEthernetQinQ: {
            Tins::Dot1Q inner(20);
            inner.inner_pdu(ip.release());
            Tins::EthernetII frame;
            if (framing == Framing::kEthernetQinQ) {
                Tins::Dot1Q outer(10);
                // A parent PDU owns and deletes its inner one, so the tags, being locals, are
                // handed over as clones.
                outer.inner_pdu(inner.clone());
                frame.inner_pdu(outer.clone());
                std::vector<uint8_t> bytes = frame.serialize();
                // Patched in the serialized bytes; offset 12 lies just past the two six-byte MAC
                // addresses.
                bytes[12] = 0x88;  // 802.1ad: the outer tag's EtherType
                bytes[13] = 0xA8;
                return bytes;
            }
            frame.inner_pdu(inner.clone());
            return frame.serialize();
        }
        case Framing::kEthernet:
            break;
    }
    Tins::EthernetII frame;
    frame.inner_pdu(ip.release());
    return frame.serialize();
}

// The frame's IPv4 datagram as two fragments, the first carrying half its
// payload (in whole 8-byte units), each with its header's checksum anew.
std::vector<std::vector<uint8_t>> Fragment(Framing framing, const std::vector<uint8_t>& frame) {
    // Where the IP header starts, after the link header. The framings that get 0 here without
    // being raw IP are refused by the next check.
    const size_t at = framing == Framing::kEthernet ? 14 : framing == Framing::kNull ? 4 : 0;
    if (framing != Framing::kEthernet && framing != Framing::kNull && framing != Framing::kRawIp)
        throw std::runtime_error("fragments are written in Ethernet, NULL and raw IP framings only");
    // The low four bits of the first byte count 32-bit words, so 0x45 means 20 bytes.
    const size_t header = (frame[at] & 0x0F) * 4U;
    const size_t payload = frame.size() - at - header;
    // Fragment offsets are counted in units of 8 bytes, so half is rounded down to one: of 120
    // bytes the first piece takes 56 and the second 64.
    const size_t first = payload / 2 / 8 * 8;
    // Copies the link and IP headers, then length payload bytes starting at from, and rewrites the
    // header fields that differ. The identification is left as copied, which is what lets a
    // receiver join the two pieces.
    auto piece = [&](size_t from, size_t length, bool more) {
        std::vector<uint8_t> bytes(frame.begin(), frame.begin() + static_cast<long>(at + header));
        bytes.insert(bytes.end(), frame.begin() + static_cast<long>(at + header + from),
                     frame.begin() + static_cast<long>(at + header + from + length));
        const size_t total = header + length;
        bytes[at + 2] = static_cast<uint8_t>(total >> 8);
        bytes[at + 3] = static_cast<uint8_t>(total);
        const size_t units = from / 8;
        // 0x20 is the "more fragments" flag, sharing its byte with the top bits of the offset. The
        // first piece gets 20 00; one starting at byte 56 gets 00 07.
        bytes[at + 6] = static_cast<uint8_t>((more ? 0x20 : 0) | (units >> 8));
        bytes[at + 7] = static_cast<uint8_t>(units);
        // The checksum is computed with its own field at zero; the old value would otherwise enter
        // the sum.
        bytes[at + 10] = bytes[at + 11] = 0;
        uint32_t sum = 0;
        for (size_t i = 0; i < header; i += 2) sum += static_cast<uint32_t>(bytes[at + i] << 8 | bytes[at + i + 1]);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        bytes[at + 10] = static_cast<uint8_t>(~sum >> 8);
        bytes[at + 11] = static_cast<uint8_t>(~sum);
        return bytes;
    };
    return {piece(0, first, true), piece(first, payload - first, false)};
}

}  // namespace

// The handles stay in locals until both are open: the destructor does not run when a constructor
// throws, so the failing path closes pcap itself.
CaptureWriter::CaptureWriter(const std::string& path, Framing framing) : framing_(framing) {
    pcap_t* pcap = pcap_open_dead(LinkType(framing), kSnapLength);
    if (pcap == nullptr) throw std::runtime_error("pcap_open_dead failed");
    pcap_dumper_t* dumper = pcap_dump_open(pcap, path.c_str());
    if (dumper == nullptr) {
        // Copied before pcap_close, because the error text lives inside the handle.
        const std::string message = pcap_geterr(pcap);
        pcap_close(pcap);
        throw std::runtime_error("cannot write " + path + ": " + message);
    }
    pcap_ = pcap;
    dumper_ = dumper;
}

// Closing the dumper flushes buffered frames, so the file should be read only after the writer is
// gone.
CaptureWriter::~CaptureWriter() {
    pcap_dump_close(static_cast<pcap_dumper_t*>(dumper_));
    pcap_close(static_cast<pcap_t*>(pcap_));
}

void CaptureWriter::Write(const std::vector<uint8_t>& frame, uint32_t wireLength) {
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(timeUs_ / 1000000);
    header.ts.tv_usec = static_cast<suseconds_t>(timeUs_ % 1000000);
    header.caplen = static_cast<bpf_u_int32>(frame.size());
    // A wireLength above the frame's size marks the packet as cut short in the capture.
    header.len = wireLength != 0 ? wireLength : header.caplen;
    pcap_dump(static_cast<u_char*>(dumper_), &header, frame.data());
    // Frames are one millisecond apart, and the clock runs on across calls, so conversations added
    // in turn follow each other in time.
    timeUs_ += 1000;
}

void CaptureWriter::Add(const Conversation& c) {
    using Tins::TCP;
    Side client{c.client, c.clientPort, 1000};
    Side server{c.server, c.serverPort, 50000};
    Write(Frame(framing_, c.ipv6, client, server, 0, TCP::SYN, ""));
    // A SYN uses up one sequence number, so the client's first data byte is 1001 and the server's
    // 50001; a FIN does the same below.
    ++client.seq;
    Write(Frame(framing_, c.ipv6, server, client, client.seq, TCP::SYN | TCP::ACK, ""));
    ++server.seq;
    Write(Frame(framing_, c.ipv6, client, server, server.seq, TCP::ACK, ""));

    // Sequence numbers follow the order of the segments; the wire order may differ.
    std::vector<std::vector<uint8_t>> data;
    for (const Segment& segment : c.segments) {
        Side& from = segment.fromClient ? client : server;
        Side& to = segment.fromClient ? server : client;
        data.push_back(Frame(framing_, c.ipv6, from, to, to.seq, TCP::PSH | TCP::ACK, segment.payload));
        // A 10-byte client segment moves 1001 to 1011, which the server's next segment then
        // acknowledges.
        from.seq += static_cast<uint32_t>(segment.payload.size());
    }
    // Whole frames change places with their numbers already set; an index out of range throws from
    // at().
    for (const auto& [a, b] : c.swapped) std::swap(data.at(a), data.at(b));
    for (size_t i = 0; i < data.size(); ++i) {
        // A dropped frame has already advanced its sender's sequence number, so the capture shows
        // a gap that later segments and the FIN do not close. Dropping is checked before
        // fragmenting and wins if an index is in both lists.
        if (std::find(c.dropped.begin(), c.dropped.end(), i) != c.dropped.end()) continue;
        if (std::find(c.fragmented.begin(), c.fragmented.end(), i) == c.fragmented.end()) {
            Write(data[i]);
            continue;
        }
        for (const std::vector<uint8_t>& fragment : Fragment(framing_, data[i])) Write(fragment);
    }

    Write(Frame(framing_, c.ipv6, client, server, server.seq, TCP::FIN | TCP::ACK, ""));
    ++client.seq;
    Write(Frame(framing_, c.ipv6, server, client, client.seq, TCP::FIN | TCP::ACK, ""));
    ++server.seq;
    Write(Frame(framing_, c.ipv6, client, server, server.seq, TCP::ACK, ""));
}

}  // namespace quorhost_test
