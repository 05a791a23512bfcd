// SPDX-License-Identifier: MIT
#include "PcapngReader.h"

#include <algorithm>
#include <cstring>

namespace quorhost {
namespace {

// Reads the same in either byte order, so a section header is recognised before its order is
// known.
constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint32_t kInterfaceDescription = 1;
constexpr uint32_t kObsoletePacket = 2;
constexpr uint32_t kSimplePacket = 3;
constexpr uint32_t kEnhancedPacket = 6;
// libpcap's own bound on a block: no frame of a real capture comes near it.
constexpr uint32_t kMaxBlockBytes = 16 * 1024 * 1024;
constexpr uint16_t kOptionEnd = 0;
constexpr uint16_t kOptionTimeResolution = 9;
constexpr uint16_t kOptionTimeOffset = 14;

}  // namespace

// Records the reason for callers that return bool; Damaged does the same for those that return a
// count or -1.
bool PcapngReader::Fail(const std::string& what) {
    error_ = what;
    return false;
}

int PcapngReader::Damaged(const std::string& what) {
    error_ = what;
    return -1;
}

// The caller must have checked that the field lies within block_. memcpy allows any alignment, and
// swapped_ is relative to this machine's own order.
uint32_t PcapngReader::U32(size_t at) const {
    uint32_t value = 0;
    std::memcpy(&value, block_.data() + at, 4);
    return swapped_ ? __builtin_bswap32(value) : value;
}

uint16_t PcapngReader::U16(size_t at) const {
    uint16_t value = 0;
    std::memcpy(&value, block_.data() + at, 2);
    return swapped_ ? __builtin_bswap16(value) : value;
}

// Calls visit with each option's code, the offset of its value and its length without padding. A
// list that lacks its end mark, or an option that runs past the block, ends the walk without an
// error.
template <typename Visit>
void PcapngReader::Options(size_t at, Visit visit) const {
    while (at + 4 <= block_.size()) {
        const uint16_t code = U16(at);
        const uint16_t length = U16(at + 2);
        if (code == kOptionEnd || at + 4 + length > block_.size()) return;
        visit(code, at + 4, length);
        // Values are padded to four bytes: one of length 1 takes 4 + 4 bytes, one of length 5
        // takes 4 + 8.
        at += 4 + ((length + 3U) & ~3U);
    }
}

// Returns 1 with the body in block_, 0 at a clean end of the file, -1 with error_ set. The body
// leaves out the type and both lengths, 12 bytes in all, so offsets elsewhere count from the first
// field after the leading length.
int PcapngReader::ReadBlock(uint32_t* type) {
    uint8_t head[8];
    const size_t got = std::fread(head, 1, sizeof(head), file_);
    if (got == 0 && !std::ferror(file_)) return 0;
    if (got < sizeof(head)) return Damaged(std::ferror(file_) ? "read error" : "a block cut short");
    uint32_t raw = 0;
    std::memcpy(&raw, head, 4);
    block_.clear();
    if (raw == kSectionHeader) {
        // The byte order is the section's, told by its first field.
        uint32_t magic = 0;
        if (std::fread(&magic, 1, 4, file_) != 4) return Damaged("a section header cut short");
        if (magic == kByteOrderMagic)
            swapped_ = false;
        else if (magic == __builtin_bswap32(kByteOrderMagic))
            swapped_ = true;
        else
            return Damaged("a section header of no known byte order");
        // These four bytes are already read but belong to the body; putting them back keeps a
        // section's offsets like those of other blocks.
        block_.resize(4);
        std::memcpy(block_.data(), &magic, 4);
    }
    uint32_t length = 0;
    std::memcpy(&length, head + 4, 4);
    if (swapped_) length = __builtin_bswap32(length);
    *type = swapped_ ? __builtin_bswap32(raw) : raw;
    // Checked before the resize: a smaller length would wrap below zero in length - 12, and a huge
    // one would allocate whatever a damaged file asks for. A section header needs at least 16,
    // since 4 bytes of its body are already in.
    if (length < 12 + block_.size() || length % 4 != 0 || length > kMaxBlockBytes)
        return Damaged("a block of " + std::to_string(length) + " bytes");
    const size_t already = block_.size();
    block_.resize(length - 12);
    uint32_t trailer = 0;
    if (std::fread(block_.data() + already, 1, block_.size() - already, file_) != block_.size() - already ||
        std::fread(&trailer, 1, 4, file_) != 4)
        return Damaged(std::ferror(file_) ? "read error" : "a block cut short");
    if ((swapped_ ? __builtin_bswap32(trailer) : trailer) != length) return Damaged("a block whose two lengths differ");
    return 1;
}

// The body begins with the byte order mark, so the major version is at 4 and the minor at 6. Only
// the major one decides.
bool PcapngReader::Section() {
    if (block_.size() < 16) return Fail("a section header cut short");
    if (U16(4) != 1) return Fail("pcapng version " + std::to_string(U16(4)) + "." + std::to_string(U16(6)));
    // Interface numbers start afresh in each section.
    sectionBase_ = interfaces_.size();
    return true;
}

// Descriptions are only ever appended, so an interface's number is its place within the section
// plus sectionBase_.
bool PcapngReader::AddInterface() {
    if (block_.size() < 8) return Fail("an interface description cut short");
    Interface interface;
    interface.linkType = U16(0);
    interface.snapLength = U32(4);
    Options(8, [&](uint16_t code, size_t at, uint16_t length) {
        if (code == kOptionTimeResolution && length >= 1) {
            // Negative powers of ten, or of two with the high bit set.
            const uint8_t resolution = block_[at];
            // A value of 9 gives 1000000000 units a second, 0x8A gives 2^10 = 1024. The bounds are
            // what 64 bits hold: 2^63 and 10^19. A value beyond them leaves the default.
            const unsigned exponent = resolution & 0x7F;
            if ((resolution & 0x80) != 0 && exponent < 64) {
                interface.unitsPerSecond = uint64_t{1} << exponent;
            } else if ((resolution & 0x80) == 0 && exponent <= 19) {
                interface.unitsPerSecond = 1;
                for (unsigned i = 0; i < exponent; ++i) interface.unitsPerSecond *= 10;
            }
        } else if (code == kOptionTimeOffset && length >= 8) {
            // U32 mends the bytes within each half, but not the order of the two halves.
            const uint64_t low = U32(at);
            const uint64_t high = U32(at + 4);
            // The option is one 64-bit number in the section's byte order.
            interface.offsetSeconds = static_cast<int64_t>(swapped_ ? low << 32 | high : high << 32 | low);
        }
    });
    interfaces_.push_back(interface);
    return true;
}

// Must succeed before Next, which reads on from the block after the first interface description.
bool PcapngReader::Start() {
    uint32_t type = 0;
    const int first = ReadBlock(&type);
    if (first <= 0 || type != kSectionHeader) {
        // At -1 ReadBlock has already set a more exact error_, which is kept.
        if (first >= 0) error_ = first == 0 ? "an empty file" : "no section header first";
        return false;
    }
    if (!Section()) return false;
    // Up to the first interface: the capture's link type is its.
    for (;;) {
        const int rc = ReadBlock(&type);
        if (rc <= 0) {
            if (rc == 0) error_ = "no interface described";
            return false;
        }
        if (type == kSectionHeader && !Section()) return false;
        if (type == kInterfaceDescription) return AddInterface();
        if (type == kEnhancedPacket || type == kSimplePacket || type == kObsoletePacket)
            return Fail("a packet before every interface description");
    }
}

// Returns 1 with a packet, 0 at the end, -1 with error_ set. The data points into block_ and holds
// only until the next call. The interface number counts across all sections, not within the
// current one.
int PcapngReader::Next(pcap_pkthdr* header, const uint8_t** data, size_t* interface) {
    for (;;) {
        uint32_t type = 0;
        const int rc = ReadBlock(&type);
        if (rc <= 0) return rc;
        size_t local = 0;
        uint64_t stamp = 0;
        size_t at = 0;
        uint32_t caplen = 0;
        uint32_t length = 0;
        switch (type) {
            case kSectionHeader:
                if (!Section()) return -1;
                continue;
            case kInterfaceDescription:
                if (!AddInterface()) return -1;
                continue;
            case kEnhancedPacket:
            case kObsoletePacket:
                if (block_.size() < 20) return Damaged("a packet block cut short");
                // The obsolete block has a 16-bit interface number and a drop count where the
                // enhanced one has 32 bits of number; the fields from offset 4 on are the same.
                local = type == kEnhancedPacket ? U32(0) : U16(0);
                stamp = uint64_t{U32(4)} << 32 | U32(8);
                caplen = U32(12);
                length = U32(16);
                at = 20;
                break;
            case kSimplePacket: {
                if (block_.size() < 4) return Damaged("a packet block cut short");
                // No interface number, no time, no captured length: the first
                // interface's, and what the block and its snap length leave.
                length = U32(0);
                at = 4;
                // The block's size alone would count padding: a 61-byte packet fills 64 bytes, and
                // length brings that back to 61. For a 1500-byte packet under a snap length of 96,
                // the block holds 96.
                caplen = static_cast<uint32_t>(std::min<size_t>(length, block_.size() - at));
                if (sectionBase_ < interfaces_.size() && interfaces_[sectionBase_].snapLength != 0)
                    caplen = std::min(caplen, interfaces_[sectionBase_].snapLength);
                break;
            }
            default:
                continue;
        }
        // Also catches a simple packet in a section that has described no interface yet, where
        // local is 0.
        if (sectionBase_ + local >= interfaces_.size())
            return Damaged("a packet of interface " + std::to_string(local) + ", which no description precedes");
        if (at + caplen > block_.size()) return Damaged("a packet longer than its block");
        const Interface& described = interfaces_[sectionBase_ + local];
        const uint64_t units = described.unitsPerSecond;
        const uint64_t fraction = stamp % units;
        header->ts.tv_sec = static_cast<time_t>(static_cast<int64_t>(stamp / units) + described.offsetSeconds);
        // At 10^19 units a second the product needs more than 64 bits. Dividing last rounds down,
        // so the result stays below 1000000: 999999999 of 10^9 units gives 999999.
        header->ts.tv_usec = static_cast<suseconds_t>(static_cast<unsigned __int128>(fraction) * 1000000 / units);
        header->caplen = caplen;
        // Keeps len from falling below caplen when a block states a length shorter than what it
        // captured.
        header->len = std::max(length, caplen);
        *data = block_.data() + at;
        *interface = sectionBase_ + local;
        return 1;
    }
}

}  // namespace quorhost
