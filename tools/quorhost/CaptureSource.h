// SPDX-License-Identifier: MIT
// One capture to replay: a file or standard input, opened once and read
// through libpcap's stream reader (a pipe cannot be opened twice), its frames
// decoded into libtins packets and matched against a BPF filter.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CaptureStream.h"
#include "PcapngReader.h"

namespace Tins {
class PDU;
}

namespace quorhost {

class CaptureSource {
public:
    // The name that stands for standard input on the command line.
    static constexpr const char* kStandardInput = "-";

    CaptureSource() = default;
    ~CaptureSource();
    CaptureSource(const CaptureSource&) = delete;
    CaptureSource& operator=(const CaptureSource&) = delete;

    // Opens path ("-" for standard input) and compiles filter (empty: every
    // frame) for its link type; false with error set.
    bool Open(const std::string& path, const std::string& filter, std::string* error);

    // libpcap's answer: 1 a frame, -2 the end, -1 damage (error()).
    int Next(pcap_pkthdr** header, const u_char** data);
    bool Matches(const pcap_pkthdr* header, const u_char* data);

    // A frame as a libtins packet, or why it is none: reason a short name the
    // summary counts frames by, detail what this frame was.
    struct Decoded {
        Tins::PDU* pdu = nullptr;
        const char* reason = nullptr;
        std::string detail;
    };
    static constexpr const char* kNotIp = "not_ip";
    static constexpr const char* kCutHeaders = "cut_headers";
    static constexpr const char* kMalformed = "malformed";
    static constexpr const char* kFragment = "ip_fragment";  // of a datagram the capture does not complete
    static constexpr const char* kLinkType = "link_type";
    Decoded Decode(const pcap_pkthdr& header, const u_char* data) const;

    std::string error() const;
    const std::string& format() const { return format_; }  // "pcap" or "pcapng"
    // The compression the capture came in ("gzip", ...); empty for none.
    const std::string& compression() const;
    // The link type, or of a pcapng capture those of its interfaces so far ("EN10MB, LINUX_SLL2").
    std::string linkTypeName() const;
    uint32_t snapLength() const { return snapLength_; }
    // The file's size; none for a pipe.
    std::optional<uint64_t> size() const { return size_; }
    // Bytes read so far; none for a pipe.
    std::optional<uint64_t> position() const;

    // Whether libpcap takes filter for any link type (an Ethernet stands for all).
    static bool CheckFilter(const std::string& filter, std::string* error);
    static bool SupportedLinkType(int linkType);

private:
    static std::string LinkTypeName(int linkType);
    // The filter compiled for linkType, or null (error set) where it does not compile.
    const bpf_program* Program(int linkType, std::string* error);

    std::unique_ptr<CaptureStream> stream_;  // what pcap_ or pcapng_ reads
    pcap_t* pcap_ = nullptr;                 // a pcap file; pcap_close closes its stream
    std::unique_ptr<PcapngReader> pcapng_;   // a pcapng file, read from pcapngFile_
    std::FILE* pcapngFile_ = nullptr;
    pcap_pkthdr frame_{};
    std::string filter_;
    std::map<int, std::unique_ptr<bpf_program, void (*)(bpf_program*)>> programs_;
    int linkType_ = 0;       // the capture's, or its first interface's
    int frameLinkType_ = 0;  // the last frame's
    uint32_t snapLength_ = 0;
    std::string format_;
    std::optional<uint64_t> size_;
};

// The captures named on the command line in replay order: files as given, the
// files of a directory (hidden ones left out) in version order, so that
// rotated captures (cap1, cap2, cap10) keep theirs. Each gets the name its
// events carry: a given file its base name, a file found in a directory its
// path from that directory's name.
struct CaptureInput {
    std::string path;
    std::string name;
};
bool ListCaptures(const std::vector<std::string>& arguments, std::vector<CaptureInput>* inputs, std::string* error);

}  // namespace quorhost
