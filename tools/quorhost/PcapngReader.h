// SPDX-License-Identifier: MIT
// Reads the frames of a pcapng capture with the link type of each frame's
// own interface. libpcap's reader gives one link type per capture and stops
// at an interface of another (mergecap of an Ethernet and a cooked capture,
// a tcpdump -i any with tunnels), so quorhost reads the blocks itself:
// section headers (either byte order, several in a row), interface
// descriptions (their time resolution and offset), enhanced, simple and
// obsolete packet blocks; every other block is skipped.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quorhost {

class PcapngReader {
public:
    struct Interface {
        int linkType = 0;
        uint32_t snapLength = 0;  // 0: none given
        uint64_t unitsPerSecond = 1000000;
        int64_t offsetSeconds = 0;
    };

    // Reads file (not taken) from its start, which the caller has not read.
    explicit PcapngReader(std::FILE* file) : file_(file) {}

    // Reads up to the first interface description; false with error() set.
    bool Start();
    // 1 with a frame (its interface's number, from 0 over all sections, in
    // interface), 0 at the end, -1 on damage (error()).
    int Next(pcap_pkthdr* header, const uint8_t** data, size_t* interface);
    const std::vector<Interface>& interfaces() const { return interfaces_; }
    const std::string& error() const { return error_; }

private:
    // One block: its type and body (without the type and the two lengths);
    // 0 at a clean end.
    int ReadBlock(uint32_t* type);
    bool Section();
    bool AddInterface();
    uint32_t U32(size_t at) const;
    uint16_t U16(size_t at) const;
    bool Fail(const std::string& what);    // false
    int Damaged(const std::string& what);  // -1
    // The block's options from offset at, each to visit(code, value offset, length).
    template <typename Visit>
    void Options(size_t at, Visit visit) const;

    std::FILE* file_;
    std::vector<uint8_t> block_;
    bool swapped_ = false;         // the section's byte order is not this machine's
    size_t sectionBase_ = 0;       // the number of the section's first interface
    bool pendingSection_ = false;  // Start read a block that Next must go on from
    uint32_t pendingType_ = 0;
    std::vector<Interface> interfaces_;
    std::string error_;
};

}  // namespace quorhost
