// SPDX-License-Identifier: MIT
#include "CaptureSource.h"

#include <sys/stat.h>

#include <tins/ethernetII.h>
#include <tins/exceptions.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/pppoe.h>
#include <tins/rawpdu.h>
#include <tins/sll.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace quorhost {
namespace {

constexpr uint32_t kSllHeaderBytes = 16;
constexpr uint32_t kSll2HeaderBytes = 20;
constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint16_t kEtherTypeIPv6 = 0x86DD;
constexpr uint16_t kEtherTypePppoeSession = 0x8864;
constexpr uint16_t kPppIPv4 = 0x0021;
constexpr uint16_t kPppIPv6 = 0x0057;

// The caller must have checked that two bytes are there. The bytes 0x86 0xDD give 0x86DD on any
// host.
uint16_t ReadBig16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

bool IsVlanTag(uint16_t type) { return type == 0x8100 || type == 0x88A8 || type == 0x9100; }

// AF_INET everywhere; AF_INET6 as Linux, NetBSD and OpenBSD, FreeBSD and
// Darwin number it: a loopback capture carries the number of its writer's system.
bool IsIpFamily(uint32_t family) { return family == 2 || family == 10 || family == 24 || family == 28 || family == 30; }

std::string Hex16(uint16_t value) {
    // "0x", four digits and the terminator take 7 of these 8 bytes, for any 16-bit value.
    char text[8];
    std::snprintf(text, sizeof(text), "0x%04x", value);
    return text;
}

// Goes by the version in the first four bits, not by what the link header said: 0x45 gives 4, 0x60
// gives 6. The caller owns the result; null means no bytes or another version. The libtins
// constructors throw on headers they cannot parse, which Decode catches.
Tins::PDU* DecodeIp(const uint8_t* data, uint32_t length) {
    if (length == 0) return nullptr;
    if ((data[0] >> 4) == 4) return new Tins::IP(data, length);
    if ((data[0] >> 4) == 6) return new Tins::IPv6(data, length);
    return nullptr;
}

}  // namespace

// A successful Open sets either pcap_ or pcapngFile_, so the stream is closed once. stream_ is a
// member and is destroyed after this body, when nothing reads through it any more.
CaptureSource::~CaptureSource() {
    // pcap_close closes the stream it was given too.
    if (pcap_ != nullptr) pcap_close(pcap_);
    if (pcapngFile_ != nullptr) std::fclose(pcapngFile_);
}

// Keep these cases in step with the switch in Decode: a type accepted here but not handled there
// would open and then have every frame refused.
bool CaptureSource::SupportedLinkType(int linkType) {
    switch (linkType) {
        case DLT_EN10MB:
        case DLT_LINUX_SLL:
        case DLT_LINUX_SLL2:
        case DLT_NULL:
        case DLT_LOOP:
        case DLT_RAW:
        case DLT_IPV4:
        case DLT_IPV6:
            return true;
        default:
            return false;
    }
}

bool CaptureSource::Open(const std::string& path, const std::string& filter, std::string* error) {
    const bool standardInput = path == kStandardInput;
    const std::string shown = standardInput ? "standard input" : path;
    std::FILE* file = standardInput ? stdin : std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = "cannot read capture " + shown + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    // Only a regular file has a size known beforehand. For a pipe size_ stays empty, and
    // position() then returns nothing.
    if (fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode)) size_ = static_cast<uint64_t>(info.st_size);
    // On Linux fopen opens a directory for reading without complaint, so it is told apart here,
    // where the message can still say what it is.
    if (size_ == std::nullopt && fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode)) {
        std::fclose(file);
        *error = "cannot read capture " + shown + ": a directory";
        return false;
    }
    std::string why;
    stream_ = CaptureStream::Open(file, size_.has_value(), &why);
    if (stream_ == nullptr) {
        *error = "cannot read capture " + shown + ": " + why;
        return false;
    }
    // Set before Program is called below, which compiles filter_ and not the argument.
    filter_ = filter;
    std::FILE* bytes = stream_->Take();
    // libpcap reads one link type per capture; a pcapng file may have one per interface.
    if (stream_->Peek(4) == "\x0a\x0d\x0d\x0a") {
        // The four bytes compared above are the type of a pcapng section header block. They read
        // the same in either byte order, so the check holds before the file's byte order is known.
        pcapngFile_ = bytes;
        pcapng_ = std::make_unique<PcapngReader>(bytes);
        // On failure nothing is closed here: pcapngFile_ is set already and the destructor closes
        // it.
        if (!pcapng_->Start()) {
            *error = "cannot read capture " + shown + ": " + pcapng_->error();
            if (!stream_->compression().empty()) *error += " (inside its " + stream_->compression() + " stream)";
            return false;
        }
        format_ = "pcapng";
        // The first interface stands for the capture in the checks below; Next sets frameLinkType_
        // anew for each frame.
        linkType_ = pcapng_->interfaces().front().linkType;
        snapLength_ = pcapng_->interfaces().front().snapLength;
    } else {
        char message[PCAP_ERRBUF_SIZE] = {};
        // libpcap scales timestamps to microseconds whatever the file holds, so a capture with
        // nanosecond stamps gives headers of the same unit.
        pcap_ = pcap_fopen_offline_with_tstamp_precision(bytes, PCAP_TSTAMP_PRECISION_MICRO, message);
        if (pcap_ == nullptr) {
            *error = "cannot read capture " + shown + ": " + message;
            // libpcap knows only that its read failed or fell short; the reason may lie in the
            // decompression. It has to be read before stream_ is reset below.
            if (!stream_->compression().empty())
                *error += " (inside its " + stream_->compression() + " stream" +
                          (stream_->error().empty() ? "" : ": " + stream_->error()) + ")";
            // Closing the stream frees what stream_ reads it through.
            std::fclose(bytes);
            stream_.reset();
            return false;
        }
        format_ = "pcap";
        linkType_ = pcap_datalink(pcap_);
        // A negative value cast to unsigned would turn into a huge snap length, -1 into
        // 4294967295, so it is raised to 0 first.
        snapLength_ = static_cast<uint32_t>(std::max(pcap_snapshot(pcap_), 0));
    }
    frameLinkType_ = linkType_;
    // Checks the first interface only. Frames of a later interface with another link type are
    // refused one by one in Decode.
    if (!SupportedLinkType(linkType_)) {
        *error =
            "capture " + shown + " has link type " + LinkTypeName(linkType_) +
            "; quorhost reads EN10MB (with VLAN tags and PPPoE), LINUX_SLL, LINUX_SLL2, NULL, LOOP and RAW captures";
        return false;
    }
    if (!filter.empty()) {
        // Compiled here so that a bad filter fails the Open; left to Matches, it would silently
        // drop every frame.
        std::string why;
        if (Program(linkType_, &why) == nullptr) {
            *error = "filter \"" + filter + "\" on " + shown + ": " + why;
            return false;
        }
    }
    return true;
}

// Returns the filter compiled for one link type, from programs_ if it was tried before. A failure
// is stored as null, so it is not compiled again for each frame, and error is filled only by the
// first attempt.
const bpf_program* CaptureSource::Program(int linkType, std::string* error) {
    auto found = programs_.find(linkType);
    if (found != programs_.end()) return found->second.get();
    // A program for each link type the frames come in, compiled where the first comes.
    pcap_t* dead = pcap_ != nullptr && linkType == linkType_ ? pcap_ : pcap_open_dead(linkType, 262144);
    // The program starts zeroed, so the deleter can free it even when pcap_compile never filled
    // it.
    std::unique_ptr<bpf_program, void (*)(bpf_program*)> program(new bpf_program{}, [](bpf_program* p) {
        pcap_freecode(p);
        delete p;
    });
    const bool compiled =
        dead != nullptr && pcap_compile(dead, program.get(), filter_.c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0;
    if (!compiled) {
        // The text belongs to the handle, so it is copied before the handle is closed below.
        if (error != nullptr) *error = dead != nullptr ? pcap_geterr(dead) : "libpcap cannot compile it";
        program.reset();
    }
    // Only a handle opened here is closed; pcap_ is still being read.
    if (dead != nullptr && dead != pcap_) pcap_close(dead);
    return programs_.emplace(linkType, std::move(program)).first->second.get();
}

std::string CaptureSource::LinkTypeName(int linkType) {
    const char* name = pcap_datalink_val_to_name(linkType);
    // libpcap returns null for a number it has no name for, and the number itself is shown
    // instead.
    return name != nullptr ? name : "link type " + std::to_string(linkType);
}

std::string CaptureSource::linkTypeName() const {
    if (pcapng_ == nullptr) return LinkTypeName(linkType_);
    // Each link type once, in the order of their first interfaces.
    std::string names;
    std::vector<int> seen;
    for (const PcapngReader::Interface& interface : pcapng_->interfaces()) {
        // Interfaces of EN10MB, RAW and EN10MB give "EN10MB, RAW".
        if (std::find(seen.begin(), seen.end(), interface.linkType) != seen.end()) continue;
        seen.push_back(interface.linkType);
        names += (names.empty() ? "" : ", ") + LinkTypeName(interface.linkType);
    }
    return names;
}

// Tests the syntax against Ethernet before any capture is open. A filter that passes may still
// fail for another link type, which Open finds out for the capture's own.
bool CaptureSource::CheckFilter(const std::string& filter, std::string* error) {
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 262144);
    // Without a handle nothing can be tested, so the filter passes here and is left to Open.
    if (dead == nullptr) return true;
    bpf_program program{};
    const bool ok = pcap_compile(dead, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) == 0;
    if (ok)
        pcap_freecode(&program);
    else
        *error = "bad filter \"" + filter + "\": " + pcap_geterr(dead);
    pcap_close(dead);
    return ok;
}

// Returns what pcap_next_ex does for a file: 1 for a frame, -2 at the end, -1 on an error. Call it
// before Matches and Decode, which rely on the frameLinkType_ it sets. For pcapng the header
// points at frame_, which the next call overwrites.
int CaptureSource::Next(pcap_pkthdr** header, const u_char** data) {
    if (pcapng_ == nullptr) return pcap_next_ex(pcap_, header, data);
    size_t interface = 0;
    const int rc = pcapng_->Next(&frame_, data, &interface);
    // The reader's 0 is its end of file, but pcap_next_ex uses 0 for a timeout, so it becomes -2.
    if (rc == 0) return -2;
    if (rc < 0) return -1;
    frameLinkType_ = pcapng_->interfaces()[interface].linkType;
    *header = &frame_;
    return 1;
}

// Runs the filter here instead of in libpcap, because the frames of one pcapng capture may need
// different programs.
bool CaptureSource::Matches(const pcap_pkthdr* header, const u_char* data) {
    if (filter_.empty()) return true;
    // A filter that does not compile for a frame's link type matches none of its frames.
    const bpf_program* program = Program(frameLinkType_, nullptr);
    return program != nullptr && pcap_offline_filter(program, header, data) != 0;
}

// On success pdu holds the parsed frame and passes to the caller. On failure it is null, and
// reason and detail say why.
CaptureSource::Decoded CaptureSource::Decode(const pcap_pkthdr& header, const u_char* data) const {
    Decoded decoded;
    const uint32_t length = header.caplen;
    const bool cut = header.caplen < header.len;
    auto fail = [&](const char* reason, std::string detail) {
        // The outer layers may have been built before an inner one failed, so they are freed here;
        // deleting null does nothing.
        delete decoded.pdu;
        decoded.pdu = nullptr;
        // What a frame cut short lacks is its headers' end, whatever they looked like.
        const bool cutHeaders = cut && std::string_view(reason) != kNotIp;
        // A frame of 1514 bytes captured to 10 fails as malformed, for want of an Ethernet type,
        // but is reported as cut to 10 of its 1514 bytes. One found not to be IP keeps that
        // reason, since its type was read.
        decoded.reason = cutHeaders ? kCutHeaders : reason;
        decoded.detail = cutHeaders ? "cut by the snap length to " + std::to_string(header.caplen) + " of its " +
                                          std::to_string(header.len) + " bytes, inside its headers"
                                    : std::move(detail);
        return decoded;
    };
    try {
        switch (frameLinkType_) {
            case DLT_EN10MB: {
                // The type follows two addresses of 6 bytes, and each VLAN tag moves it on by 4:
                // at 12 untagged, at 16 with one tag, at 20 with two.
                uint32_t at = 12;
                uint16_t type = 0;
                while (at + 2 <= length && IsVlanTag(type = ReadBig16(data + at))) at += 4;
                // The loop also stops when the bytes run out, and type then still holds a VLAN
                // tag, so it must not be used. A frame with one tag needs 18 bytes.
                if (at + 2 > length) return fail(kMalformed, "an Ethernet header cut short");
                // 802.1Q and 802.1ad tags are layers of their own in libtins.
                decoded.pdu = new Tins::EthernetII(data, length);
                if (type == kEtherTypePppoeSession) {
                    // libtins keeps a PPPoE session's payload raw: a PPP protocol, then the datagram.
                    auto* pppoe = decoded.pdu->find_pdu<Tins::PPPoE>();
                    const auto* raw = pppoe != nullptr ? pppoe->find_pdu<Tins::RawPDU>() : nullptr;
                    // Two bytes are needed for the PPP protocol read below; the datagram starts
                    // right after them.
                    if (raw == nullptr || raw->payload_size() < 2)
                        return fail(kMalformed, "a PPPoE session frame without a PPP protocol");
                    const Tins::RawPDU::payload_type& payload = raw->payload();
                    const uint16_t protocol = ReadBig16(payload.data());
                    if (protocol != kPppIPv4 && protocol != kPppIPv6)
                        return fail(kNotIp, "PPPoE session frame of PPP protocol " + Hex16(protocol));
                    Tins::PDU* ip = DecodeIp(payload.data() + 2, static_cast<uint32_t>(payload.size() - 2));
                    if (ip == nullptr) return fail(kMalformed, "a PPP frame without an IP header");
                    // inner_pdu takes ownership of ip and deletes the raw layer it replaces, so
                    // raw and payload must not be used after this.
                    pppoe->inner_pdu(ip);
                } else if (type != kEtherTypeIPv4 && type != kEtherTypeIPv6) {
                    return fail(kNotIp, "EtherType " + Hex16(type));
                }
                break;
            }
            case DLT_LINUX_SLL: {
                if (length < kSllHeaderBytes) return fail(kMalformed, "a cooked header cut short");
                // Version 1 of the cooked header ends with the protocol, in bytes 14 and 15.
                const uint16_t protocol = ReadBig16(data + 14);
                if (protocol != kEtherTypeIPv4 && protocol != kEtherTypeIPv6)
                    return fail(kNotIp, "cooked frame of protocol " + Hex16(protocol));
                decoded.pdu = new Tins::SLL(data, length);
                break;
            }
            case DLT_LINUX_SLL2: {
                // Version 2 (tcpdump -i any) has the protocol, as an EtherType,
                // in its first two bytes; libtins reads only version 1.
                if (length < kSll2HeaderBytes) return fail(kMalformed, "a cooked header cut short");
                const uint16_t protocol = ReadBig16(data);
                if (protocol != kEtherTypeIPv4 && protocol != kEtherTypeIPv6)
                    return fail(kNotIp, "cooked frame of protocol " + Hex16(protocol));
                // The protocol only decided that this is IP; DecodeIp picks the version from the
                // datagram itself.
                decoded.pdu = DecodeIp(data + kSll2HeaderBytes, length - kSll2HeaderBytes);
                break;
            }
            case DLT_NULL:
            case DLT_LOOP: {
                // The address family in the writer's byte order (NULL) or the
                // network's (LOOP): a family fits in the low 16 bits either way.
                if (length < 4) return fail(kMalformed, "a loopback header cut short");
                uint32_t family = 0;
                std::memcpy(&family, data, 4);
                // On a little-endian host the bytes 00 00 00 02 read as 0x02000000; the high bits
                // are set, so they are swapped to 2. The bytes 02 00 00 00 read as 2 at once and
                // stay.
                if ((family & 0xFFFF0000U) != 0) family = __builtin_bswap32(family);
                if (!IsIpFamily(family))
                    return fail(kNotIp, "loopback frame of address family " + std::to_string(family));
                decoded.pdu = DecodeIp(data + 4, length - 4);
                break;
            }
            case DLT_RAW:
            case DLT_IPV4:
            case DLT_IPV6:
                decoded.pdu = DecodeIp(data, length);
                break;
            default:
                // An interface of a pcapng capture other than the first.
                return fail(kLinkType,
                            "a frame of link type " + LinkTypeName(frameLinkType_) + ", which quorhost does not read");
        }
    } catch (const Tins::exception_base& e) {
        // An exception from DecodeIp can come after the Ethernet layers were stored in
        // decoded.pdu; fail frees them.
        return fail(kMalformed, std::string("headers libtins cannot read (") + e.what() + ")");
    }
    // DecodeIp gave null: no bytes after the link header, or a version that is neither 4 nor 6.
    if (decoded.pdu == nullptr) return fail(kMalformed, "no IP header where its link header says");
    return decoded;
}

std::string CaptureSource::error() const {
    std::string text = pcap_ != nullptr ? pcap_geterr(pcap_) : pcapng_ != nullptr ? pcapng_->error() : "";
    // A broken compressed stream may look to the reader like a mere short file, so the stream's
    // own error is added.
    if (stream_ != nullptr && !stream_->error().empty())
        text += " (its " + stream_->compression() + " stream: " + stream_->error() + ")";
    return text;
}

std::optional<uint64_t> CaptureSource::position() const {
    if (!size_ || stream_ == nullptr) return std::nullopt;
    return stream_->position();
}

const std::string& CaptureSource::compression() const {
    // A reference is returned, so the empty name has to outlive the call.
    static const std::string kNone;
    return stream_ != nullptr ? stream_->compression() : kNone;
}

bool ListCaptures(const std::vector<std::string>& arguments, std::vector<CaptureInput>* inputs, std::string* error) {
    namespace fs = std::filesystem;
    // The name shown for an argument: "captures/day1/" gives "day1". Without dropping the trailing
    // slash nothing would be left after the last one.
    auto baseName = [](const std::string& path) {
        std::string trimmed = path;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
        const size_t slash = trimmed.find_last_of('/');
        return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    };
    for (const std::string& argument : arguments) {
        std::error_code code;
        // A path that does not exist is no directory either, so it is passed on as a file and its
        // Open reports the error.
        if (argument == CaptureSource::kStandardInput || !fs::is_directory(argument, code)) {
            inputs->push_back({argument, argument == CaptureSource::kStandardInput ? "stdin" : baseName(argument)});
            continue;
        }
        std::vector<std::string> found;
        const fs::path root(argument);
        for (auto entry = fs::recursive_directory_iterator(root, code); !code && entry != fs::end(entry);
             entry.increment(code)) {
            const std::string leaf = entry->path().filename().string();
            if (!leaf.empty() && leaf[0] == '.') {
                // Without this the walk would skip a hidden directory's own entry but still list
                // the files inside it.
                if (entry->is_directory()) entry.disable_recursion_pending();
                continue;
            }
            if (entry->is_regular_file()) found.push_back(entry->path().lexically_relative(root).string());
        }
        // increment makes the iterator the end on an error, so only code tells a broken listing
        // from a finished one.
        if (code) {
            *error = "cannot list " + argument + ": " + code.message();
            return false;
        }
        // A directory lists its entries in no fixed order, so they are sorted to make runs
        // repeatable. strverscmp compares numbers by value: "cap2" comes before "cap10".
        std::sort(found.begin(), found.end(),
                  [](const std::string& a, const std::string& b) { return strverscmp(a.c_str(), b.c_str()) < 0; });
        if (found.empty()) {
            *error = "no capture in " + argument;
            return false;
        }
        // A directory of captures holds other files too (notes, checksums,
        // index files): those are named and left out; a file named on the
        // command line is replayed or fails.
        size_t captures = 0;
        for (const std::string& relative : found) {
            const std::string path = (root / relative).string();
            std::string why;
            if (!CaptureStream::HoldsCapture(path, &why)) {
                std::fprintf(stderr, "quorhost: warning: %s/%s is skipped: %s\n", baseName(argument).c_str(),
                             relative.c_str(), why.c_str());
                continue;
            }
            inputs->push_back({path, baseName(argument) + "/" + relative});
            ++captures;
        }
        // Counted per argument, so a directory without captures is an error even when other
        // arguments gave some. inputs may already hold those when false is returned.
        if (captures == 0) {
            *error = "no capture in " + argument;
            return false;
        }
    }
    return true;
}

}  // namespace quorhost
