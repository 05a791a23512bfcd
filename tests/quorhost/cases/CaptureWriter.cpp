#include "CaptureWriter.h"

#include <pcap/pcap.h>

#include <tins/ethernetII.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/rawpdu.h>
#include <tins/tcp.h>
#include <stdexcept>

namespace quorhost_test {
namespace {

constexpr uint32_t kSnapLength = 262144;

struct Side {
    std::string address;
    uint16_t port;
    uint32_t seq;
};

std::vector<uint8_t> Frame(bool ipv6, const Side& from, const Side& to, uint32_t ack, uint16_t flags,
                           const std::string& payload) {
    Tins::TCP tcp(to.port, from.port);
    tcp.seq(from.seq);
    tcp.ack_seq(ack);
    tcp.flags(flags);
    tcp.window(65535);
    Tins::EthernetII frame;
    if (ipv6) {
        frame /= Tins::IPv6(Tins::IPv6Address(to.address), Tins::IPv6Address(from.address)) / tcp;
    } else {
        frame /= Tins::IP(Tins::IPv4Address(to.address), Tins::IPv4Address(from.address)) / tcp;
    }
    if (!payload.empty()) frame /= Tins::RawPDU(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    return frame.serialize();
}

}  // namespace

CaptureWriter::CaptureWriter(const std::string& path) {
    pcap_t* pcap = pcap_open_dead(DLT_EN10MB, kSnapLength);
    if (pcap == nullptr) throw std::runtime_error("pcap_open_dead failed");
    pcap_dumper_t* dumper = pcap_dump_open(pcap, path.c_str());
    if (dumper == nullptr) {
        const std::string message = pcap_geterr(pcap);
        pcap_close(pcap);
        throw std::runtime_error("cannot write " + path + ": " + message);
    }
    pcap_ = pcap;
    dumper_ = dumper;
}

CaptureWriter::~CaptureWriter() {
    pcap_dump_close(static_cast<pcap_dumper_t*>(dumper_));
    pcap_close(static_cast<pcap_t*>(pcap_));
}

void CaptureWriter::Write(const std::vector<uint8_t>& frame) {
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(timeUs_ / 1000000);
    header.ts.tv_usec = static_cast<suseconds_t>(timeUs_ % 1000000);
    header.caplen = static_cast<bpf_u_int32>(frame.size());
    header.len = header.caplen;
    pcap_dump(static_cast<u_char*>(dumper_), &header, frame.data());
    timeUs_ += 1000;
}

void CaptureWriter::Add(const Conversation& c) {
    using Tins::TCP;
    Side client{c.client, c.clientPort, 1000};
    Side server{c.server, c.serverPort, 50000};
    Write(Frame(c.ipv6, client, server, 0, TCP::SYN, ""));
    ++client.seq;
    Write(Frame(c.ipv6, server, client, client.seq, TCP::SYN | TCP::ACK, ""));
    ++server.seq;
    Write(Frame(c.ipv6, client, server, server.seq, TCP::ACK, ""));

    // Sequence numbers follow the order of the segments; the wire order may differ.
    std::vector<std::vector<uint8_t>> data;
    for (const Segment& segment : c.segments) {
        Side& from = segment.fromClient ? client : server;
        Side& to = segment.fromClient ? server : client;
        data.push_back(Frame(c.ipv6, from, to, to.seq, TCP::PSH | TCP::ACK, segment.payload));
        from.seq += static_cast<uint32_t>(segment.payload.size());
    }
    for (const auto& [a, b] : c.swapped) std::swap(data.at(a), data.at(b));
    for (const auto& frame : data) Write(frame);

    Write(Frame(c.ipv6, client, server, server.seq, TCP::FIN | TCP::ACK, ""));
    ++client.seq;
    Write(Frame(c.ipv6, server, client, client.seq, TCP::FIN | TCP::ACK, ""));
    ++server.seq;
    Write(Frame(c.ipv6, client, server, server.seq, TCP::ACK, ""));
}

}  // namespace quorhost_test
