/*
 * Opens capture files through libpcap, filters their packets and turns them into libtins packet
 * objects, and expands command-line arguments into a list of captures. Open must succeed before
 * Next, Matches or Decode are used: it sets the link type that Decode switches on and the compiled
 * filter that Matches runs. A caller then loops over Next, passing each packet to the other two.
 * ListCaptures works on paths alone and opens no capture.
 */
#include "CaptureSource.h"

#include <sys/stat.h>

#include <tins/ethernetII.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/loopback.h>
#include <tins/sll.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace quorhost {
namespace {

// The Linux "cooked" header of version 2 (tcpdump -i any): the protocol, as
// an EtherType, in its first two bytes; libtins reads only version 1.
constexpr uint32_t kSll2HeaderBytes = 20;
constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint16_t kEtherTypeIPv6 = 0x86DD;

// Picks the IP version from the high four bits of the first byte: 0x45 gives 4 and 0x60 gives 6.
// Anything else, or no data, gives null. The caller owns the result, and libtins throws on a
// malformed header.
Tins::PDU* DecodeIp(const uint8_t* data, uint32_t length) {
    if (length == 0) return nullptr;
    if ((data[0] >> 4) == 4) return new Tins::IP(data, length);
    if ((data[0] >> 4) == 6) return new Tins::IPv6(data, length);
    return nullptr;
}

}  // namespace

CaptureSource::~CaptureSource() {
    // filtered_ is set only after a successful compile, so an unfilled program is not freed.
    if (filtered_) pcap_freecode(&program_);
    // pcap_close closes the stream it was given too.
    if (pcap_ != nullptr) pcap_close(pcap_);
}

// Keep in step with Decode: a type accepted here without a case there would yield null for each
// packet.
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

// On failure *error holds a message naming the capture, and the object should not be read from.
// Whatever was opened in pcap_ by then is released by the destructor.
bool CaptureSource::Open(const std::string& path, const std::string& filter, std::string* error) {
    const bool standardInput = path == kStandardInput;
    const std::string shown = standardInput ? "standard input" : path;
    std::FILE* file = standardInput ? stdin : std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = "cannot read capture " + shown + ": " + std::strerror(errno);
        return false;
    }
    struct stat info {};
    // The size is known only for regular files; for a pipe it stays unset, and position() then
    // reports nothing.
    if (fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode)) size_ = static_cast<uint64_t>(info.st_size);
    // On Linux, fopen can open a directory for reading, so it has to be caught here to get a clear
    // message.
    if (size_ == std::nullopt && fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode)) {
        std::fclose(file);
        *error = "cannot read capture " + shown + ": a directory";
        return false;
    }
    char message[PCAP_ERRBUF_SIZE] = {};
    pcap_ = pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_MICRO, message);
    if (pcap_ == nullptr) {
        // libpcap takes over the stream only on success, so a file opened here must be closed
        // here.
        if (!standardInput) std::fclose(file);
        *error = "cannot read capture " + shown + ": " + message;
        return false;
    }
    // A pcapng section header carries version 1.0, a pcap file header 2.4.
    format_ = pcap_major_version(pcap_) == 1 ? "pcapng" : "pcap";
    linkType_ = pcap_datalink(pcap_);
    // Clamped first, since a negative length would turn into a huge unsigned one.
    snapLength_ = static_cast<uint32_t>(std::max(pcap_snapshot(pcap_), 0));
    const char* name = pcap_datalink_val_to_name(linkType_);
    linkTypeName_ = name != nullptr ? name : "link type " + std::to_string(linkType_);
    if (!SupportedLinkType(linkType_)) {
        *error = "capture " + shown + " has link type " + linkTypeName_ +
                 "; quorhost reads EN10MB (with VLAN tags), LINUX_SLL, LINUX_SLL2, NULL, LOOP and RAW captures";
        return false;
    }
    if (!filter.empty()) {
        // The program depends on the link type, so it is compiled per capture. With the netmask
        // unknown, libpcap rejects filters that need it, such as "ip broadcast".
        if (pcap_compile(pcap_, &program_, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
            *error = "filter \"" + filter + "\" on " + shown + ": " + pcap_geterr(pcap_);
            return false;
        }
        filtered_ = true;
    }
    return true;
}

// Tests a filter without a capture, compiling it for Ethernet on a handle that reads nothing.
// Passing is not final: Open compiles again for the real link type, which may refuse it. If no
// handle can be made, the check is skipped.
bool CaptureSource::CheckFilter(const std::string& filter, std::string* error) {
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 262144);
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

// Gives libpcap's result: 1 for a packet, -2 at the end of the file, -1 on an error that error()
// then describes. Header and data belong to libpcap and last until the next call.
int CaptureSource::Next(pcap_pkthdr** header, const u_char** data) { return pcap_next_ex(pcap_, header, data); }

// Without a filter every packet matches.
bool CaptureSource::Matches(const pcap_pkthdr* header, const u_char* data) const {
    return !filtered_ || pcap_offline_filter(&program_, header, data) != 0;
}

// Returns a new object the caller must delete, or null when the packet holds nothing this can
// decode. The libtins constructors throw on truncated data, so callers must handle both.
Tins::PDU* CaptureSource::Decode(const u_char* data, uint32_t length) const {
    switch (linkType_) {
        case DLT_EN10MB:
            // 802.1Q and 802.1ad tags are layers of their own in libtins.
            return new Tins::EthernetII(data, length);
        case DLT_LINUX_SLL:
            return new Tins::SLL(data, length);
        case DLT_LINUX_SLL2: {
            if (length < kSll2HeaderBytes) return nullptr;
            // The field is big-endian: bytes 0x86 0xDD give 0x86DD, IPv6. Other protocols, such as
            // ARP, are dropped as null.
            const uint16_t protocol = static_cast<uint16_t>(data[0] << 8 | data[1]);
            if (protocol != kEtherTypeIPv4 && protocol != kEtherTypeIPv6) return nullptr;
            return DecodeIp(data + kSll2HeaderBytes, length - kSll2HeaderBytes);
        }
        case DLT_NULL:
        case DLT_LOOP:
            return new Tins::Loopback(data, length);
        case DLT_RAW:
        case DLT_IPV4:
        case DLT_IPV6:
            // The version comes from the packet itself, even where the link type already names
            // one.
            return DecodeIp(data, length);
        default:
            return nullptr;
    }
}

std::string CaptureSource::error() const { return pcap_ != nullptr ? pcap_geterr(pcap_) : ""; }

// How far the file has been read, in bytes, to be set against its size; empty when the input has
// no known size.
std::optional<uint64_t> CaptureSource::position() const {
    if (!size_) return std::nullopt;
    const long at = std::ftell(pcap_file(pcap_));
    if (at < 0) return std::nullopt;
    return static_cast<uint64_t>(at);
}

// Keeps the order of the arguments and sorts only within a directory. Entries already added stay
// in inputs when a later argument fails.
bool ListCaptures(const std::vector<std::string>& arguments, std::vector<CaptureInput>* inputs, std::string* error) {
    namespace fs = std::filesystem;
    // Trailing slashes are dropped first, so "/tmp/caps/" gives "caps" and not an empty name.
    auto baseName = [](const std::string& path) {
        std::string trimmed = path;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
        const size_t slash = trimmed.find_last_of('/');
        return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    };
    for (const std::string& argument : arguments) {
        std::error_code code;
        // A path that does not exist is also taken as a file here; Open reports it later.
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
                // Without this the walk would still go down into a hidden directory whose own
                // entry was skipped.
                if (entry->is_directory()) entry.disable_recursion_pending();
                continue;
            }
            if (entry->is_regular_file()) found.push_back(entry->path().lexically_relative(root).string());
        }
        // An error from starting or advancing the walk ends the loop, so one check here covers
        // both.
        if (code) {
            *error = "cannot list " + argument + ": " + code.message();
            return false;
        }
        // Version order puts cap2 before cap10, which plain string order would reverse.
        std::sort(found.begin(), found.end(),
                  [](const std::string& a, const std::string& b) { return strverscmp(a.c_str(), b.c_str()) < 0; });
        if (found.empty()) {
            *error = "no capture in " + argument;
            return false;
        }
        // The label keeps the directory's name and the path below it: for "/tmp/caps", the file
        // a/x.pcap is shown as "caps/a/x.pcap".
        for (const std::string& relative : found)
            inputs->push_back({(root / relative).string(), baseName(argument) + "/" + relative});
    }
    return true;
}

}  // namespace quorhost
