// SPDX-License-Identifier: MIT
// The bytes of a capture as libpcap reads them: a file as it is, or what a
// gzip, xz or zstd stream holds (told by its magic, whatever the file is
// named), inflated on the way by zlib, liblzma or libzstd. A pipe is read
// once: the bytes looked at to tell its kind are handed on, not lost.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace quorhost {

class CaptureStream {
public:
    // The stream over file, which it takes: for a seekable file without
    // compression the file itself. Null with error set when it cannot be read.
    static std::unique_ptr<CaptureStream> Open(std::FILE* file, bool seekable, std::string* error);
    ~CaptureStream();
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    // The first size bytes of what the stream holds (fewer when it holds
    // fewer), left to be read again; before anything else is read.
    std::string Peek(size_t size);
    // The stream to read, handed over once: whoever takes it closes it (and
    // so the file beneath); this object lives at least as long.
    std::FILE* Take();
    // "gzip", "xz", "zstd"; empty for none.
    const std::string& compression() const { return compression_; }
    // What damaged the compressed stream, once a read failed.
    std::string error() const;
    // Bytes of the file consumed so far: of the compressed stream where there is one.
    std::optional<uint64_t> position() const;

    // Whether the file at path holds a pcap or pcapng capture, inside a
    // compressed stream too (or cannot be read, which its replay reports);
    // false with why set.
    static bool HoldsCapture(const std::string& path, std::string* why);

private:
    struct Cookie;
    CaptureStream() = default;

    std::FILE* file_ = nullptr;
    std::FILE* stream_ = nullptr;  // file_ itself, or the cookie stream over it
    bool taken_ = false;
    std::string compression_;
    Cookie* cookie_ = nullptr;  // owned by stream_'s close
};

}  // namespace quorhost
