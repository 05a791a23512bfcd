// SPDX-License-Identifier: MIT
// Writes small synthetic captures for the quorhost tests: TCP conversations
// built with libtins and written with libpcap's dump writer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorhost_test {

struct Segment {
    bool fromClient;
    std::string payload;
};

struct Conversation {
    bool ipv6 = false;
    std::string client = "127.0.0.2";
    uint16_t clientPort = 40000;
    std::string server = "127.0.0.1";
    uint16_t serverPort = 80;
    std::vector<Segment> segments;
    // Data segments (by index into segments) swapped on the wire, to make the
    // reassembler put them back in order.
    std::vector<std::pair<size_t, size_t>> swapped;
    // Data segments (by index) left out of the capture, as a kernel drops them.
    std::vector<size_t> dropped;
    // Data segments (by index) sent as two IPv4 fragments (Ethernet, raw IP and NULL framings).
    std::vector<size_t> fragmented;
};

// How a capture frames its packets: libpcap's link type, 802.1Q tags, PPPoE
// sessions; NULL with the address families of Linux, NetBSD, FreeBSD and
// Darwin (in the writer's byte order), LOOP with Darwin's (in the network's).
enum class Framing {
    kEthernet,
    kEthernetVlan,
    kEthernetQinQ,
    kPppoe,
    kPppoeVlan,
    kRawIp,
    kNull,
    kNullNetBsd,
    kNullFreeBsd,
    kNullDarwin,
    kLoop,
    kLinuxCooked
};

class CaptureWriter {
public:
    // Throws std::runtime_error when the file cannot be written.
    explicit CaptureWriter(const std::string& path, Framing framing = Framing::kEthernet);
    ~CaptureWriter();
    CaptureWriter(const CaptureWriter&) = delete;
    CaptureWriter& operator=(const CaptureWriter&) = delete;

    // Handshake, the segments with their acknowledgements, and a FIN from each side.
    void Add(const Conversation& conversation);
    // One frame as given, of wireLength bytes on the wire (0: as many as given).
    void Write(const std::vector<uint8_t>& frame, uint32_t wireLength = 0);

private:
    Framing framing_;
    void* pcap_ = nullptr;
    void* dumper_ = nullptr;
    int64_t timeUs_ = 1700000000LL * 1000000;
};

}  // namespace quorhost_test
