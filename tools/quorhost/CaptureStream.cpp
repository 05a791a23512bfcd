// SPDX-License-Identifier: MIT
#include "CaptureStream.h"

#include <unistd.h>

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace quorhost {
namespace {

constexpr size_t kMagicBytes = 6;
constexpr size_t kReadBytes = 64 * 1024;

// One step of a decompressor: takes from in, fills out, says whether a stream
// (a gzip member, an xz stream, a zstd frame) ended; false on damage, with error set.
class Inflater {
public:
    virtual ~Inflater() = default;
    virtual bool Step(std::string_view* in, char** out, size_t* room, bool* ended, std::string* error) = 0;
};

class GzipInflater : public Inflater {
public:
    // Window bits 15 + 32: a gzip or a zlib header, told by itself.
    GzipInflater() { ready_ = inflateInit2(&z_, 15 + 32) == Z_OK; }
    ~GzipInflater() override { inflateEnd(&z_); }
    bool Step(std::string_view* in, char** out, size_t* room, bool* ended, std::string* error) override {
        if (!ready_) return Fail("zlib cannot start", error);
        // gzip members may follow one another (gzip a b > c): each starts afresh.
        if (*ended) {
            inflateReset(&z_);
            *ended = false;
        }
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in->data()));
        z_.avail_in = static_cast<uInt>(std::min<size_t>(in->size(), UINT32_MAX));
        z_.next_out = reinterpret_cast<Bytef*>(*out);
        z_.avail_out = static_cast<uInt>(std::min<size_t>(*room, UINT32_MAX));
        const int rc = inflate(&z_, Z_NO_FLUSH);
        Advance(in, out, room, z_.next_in, z_.next_out);
        if (rc == Z_STREAM_END) *ended = true;
        if (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) return true;
        return Fail(z_.msg != nullptr ? z_.msg : "damaged data", error);
    }

private:
    static bool Fail(const char* what, std::string* error) {
        *error = what;
        return false;
    }
    static void Advance(std::string_view* in, char** out, size_t* room, const Bytef* nextIn, const Bytef* nextOut) {
        in->remove_prefix(static_cast<size_t>(reinterpret_cast<const char*>(nextIn) - in->data()));
        const size_t wrote = static_cast<size_t>(reinterpret_cast<const char*>(nextOut) - *out);
        *out += wrote;
        *room -= wrote;
    }
    z_stream z_{};
    bool ready_ = false;
};

class XzInflater : public Inflater {
public:
    XzInflater() { ready_ = lzma_stream_decoder(&s_, UINT64_MAX, LZMA_CONCATENATED) == LZMA_OK; }
    ~XzInflater() override { lzma_end(&s_); }
    bool Step(std::string_view* in, char** out, size_t* room, bool* ended, std::string* error) override {
        if (!ready_) {
            *error = "liblzma cannot start";
            return false;
        }
        s_.next_in = reinterpret_cast<const uint8_t*>(in->data());
        s_.avail_in = in->size();
        s_.next_out = reinterpret_cast<uint8_t*>(*out);
        s_.avail_out = *room;
        // Concatenated streams end only at the input's end: LZMA_FINISH tells it there.
        const lzma_ret rc = lzma_code(&s_, in->empty() ? LZMA_FINISH : LZMA_RUN);
        in->remove_prefix(in->size() - s_.avail_in);
        *out += *room - s_.avail_out;
        *room = s_.avail_out;
        *ended = rc == LZMA_STREAM_END;
        if (rc == LZMA_OK || rc == LZMA_STREAM_END || (rc == LZMA_BUF_ERROR && !in->empty())) return true;
        *error = rc == LZMA_BUF_ERROR      ? "the stream is cut short"
                 : rc == LZMA_FORMAT_ERROR ? "not an xz stream"
                                           : "damaged data";
        return false;
    }

private:
    lzma_stream s_ = LZMA_STREAM_INIT;
    bool ready_ = false;
};

class ZstdInflater : public Inflater {
public:
    ZstdInflater() : stream_(ZSTD_createDStream()) {}
    ~ZstdInflater() override { ZSTD_freeDStream(stream_); }
    bool Step(std::string_view* in, char** out, size_t* room, bool* ended, std::string* error) override {
        if (stream_ == nullptr) {
            *error = "libzstd cannot start";
            return false;
        }
        ZSTD_inBuffer input{in->data(), in->size(), 0};
        ZSTD_outBuffer output{*out, *room, 0};
        const size_t rc = ZSTD_decompressStream(stream_, &output, &input);
        if (ZSTD_isError(rc)) {
            *error = ZSTD_getErrorName(rc);
            return false;
        }
        in->remove_prefix(input.pos);
        *out += output.pos;
        *room -= output.pos;
        *ended = rc == 0;  // a frame ended; frames may follow one another
        return true;
    }

private:
    ZSTD_DStream* stream_;
};

struct Magic {
    const char* name;
    std::string_view bytes;
    std::unique_ptr<Inflater> (*make)();
};

// What starts each compressed stream, and the library that inflates it.
const std::array<Magic, 3> kMagics{{
    {"gzip", std::string_view("\x1f\x8b", 2), [] { return std::unique_ptr<Inflater>(new GzipInflater()); }},
    {"xz",
     std::string_view("\xfd"
                      "7zXZ\0",
                      6),
     [] { return std::unique_ptr<Inflater>(new XzInflater()); }},
    {"zstd", std::string_view("\x28\xb5\x2f\xfd", 4), [] { return std::unique_ptr<Inflater>(new ZstdInflater()); }},
}};

}  // namespace

struct CaptureStream::Cookie {
    std::FILE* file = nullptr;
    bool pipe = false;   // read by read(2), stdio's buffer off
    std::string peeked;  // read to tell the kind, from a pipe: handed on first
    size_t peekedAt = 0;
    uint64_t consumed = 0;
    std::unique_ptr<Inflater> inflater;
    std::vector<char> buffer;
    std::string_view input;  // what buffer holds that the inflater has not taken
    bool atEnd = false;      // of the file
    bool ended = true;       // of a compressed stream: nothing owed
    std::string error;
    std::string pushedBack;  // what Peek looked at, handed on first
    size_t pushedBackAt = 0;

    size_t ReadFile(char* out, size_t size) {
        size_t count = std::min(size, peeked.size() - peekedAt);
        std::memcpy(out, peeked.data() + peekedAt, count);
        peekedAt += count;
        if (count < size)
            count += pipe ? ReadSome(out + count, size - count) : std::fread(out + count, 1, size - count, file);
        consumed += count;
        return count;
    }

    // What a pipe holds now, at least a byte unless it ended: a live capture
    // is read as it grows, not when a buffer is full.
    size_t ReadSome(char* out, size_t size) {
        for (;;) {
            const ssize_t got = ::read(fileno(file), out, size);
            if (got >= 0) return static_cast<size_t>(got);
            if (errno != EINTR) return 0;
        }
    }

    // As much as the stream gives up to size bytes; -1 on damage, after
    // what came before it (a capture cut short inside its compression keeps
    // its frames up to the cut).
    ssize_t Inflate(char* out, size_t size) {
        size_t room = size;
        char* at = out;
        while (room == size) {
            if (input.empty() && !atEnd) {
                buffer.resize(kReadBytes);
                const size_t count = ReadFile(buffer.data(), buffer.size());
                if (count == 0 && std::ferror(file)) {
                    error = std::strerror(errno);
                    return -1;
                }
                atEnd = count == 0;
                input = std::string_view(buffer.data(), count);
            }
            if (input.empty() && atEnd && ended) break;
            const size_t before = input.size();
            if (!inflater->Step(&input, &at, &room, &ended, &error)) return -1;
            if (room < size) break;
            if (input.empty() && atEnd && before == 0 && !ended) {
                error = "the stream is cut short";
                return -1;
            }
            if (!input.empty() && input.size() == before) {
                error = "damaged data";
                return -1;
            }
        }
        return static_cast<ssize_t>(size - room);
    }

    static ssize_t Read(void* data, char* out, size_t size) {
        auto* cookie = static_cast<Cookie*>(data);
        if (cookie->pushedBackAt < cookie->pushedBack.size()) {
            const size_t count = std::min(size, cookie->pushedBack.size() - cookie->pushedBackAt);
            std::memcpy(out, cookie->pushedBack.data() + cookie->pushedBackAt, count);
            cookie->pushedBackAt += count;
            return static_cast<ssize_t>(count);
        }
        if (cookie->inflater == nullptr) {
            const size_t count = cookie->ReadFile(out, size);
            return count == 0 && std::ferror(cookie->file) ? -1 : static_cast<ssize_t>(count);
        }
        const ssize_t count = cookie->Inflate(out, size);
        // libpcap reports a read error as the capture's damage.
        if (count < 0) errno = EIO;
        return count;
    }

    static int Close(void* data) {
        auto* cookie = static_cast<Cookie*>(data);
        const int closed = std::fclose(cookie->file);
        delete cookie;
        return closed;
    }
};

std::unique_ptr<CaptureStream> CaptureStream::Open(std::FILE* file, bool seekable, std::string* error) {
    std::unique_ptr<CaptureStream> stream(new CaptureStream());
    stream->file_ = file;
    auto cookie = std::make_unique<Cookie>();
    cookie->file = file;
    if (!seekable) {
        // Nothing may wait in stdio's buffer where read(2) takes over.
        std::setvbuf(file, nullptr, _IONBF, 0);
        cookie->pipe = true;
    }
    cookie->peeked.resize(kMagicBytes);
    cookie->peeked.resize(std::fread(cookie->peeked.data(), 1, kMagicBytes, file));
    const Magic* magic = nullptr;
    for (const Magic& candidate : kMagics)
        if (std::string_view(cookie->peeked).substr(0, candidate.bytes.size()) == candidate.bytes) magic = &candidate;
    if (seekable && std::fseek(file, 0, SEEK_SET) == 0) {
        if (magic == nullptr) {
            stream->stream_ = file;
            return stream;
        }
        cookie->peeked.clear();
    }
    if (magic != nullptr) {
        stream->compression_ = magic->name;
        cookie->inflater = magic->make();
        cookie->ended = false;
    }
    stream->cookie_ = cookie.get();
    stream->stream_ = fopencookie(cookie.get(), "rb", {Cookie::Read, nullptr, nullptr, Cookie::Close});
    if (stream->stream_ == nullptr) {
        *error = std::strerror(errno);
        stream->cookie_ = nullptr;
        std::fclose(file);
        stream->file_ = nullptr;
        return nullptr;
    }
    cookie.release();
    return stream;
}

CaptureStream::~CaptureStream() {
    if (!taken_ && stream_ != nullptr) std::fclose(stream_);
}

std::string CaptureStream::Peek(size_t size) {
    std::string bytes(size, '\0');
    size_t got = 0;
    if (cookie_ == nullptr) {
        got = std::fread(bytes.data(), 1, size, file_);
        std::fseek(file_, 0, SEEK_SET);
    } else {
        for (ssize_t count = 1; got < size && count > 0; got += static_cast<size_t>(std::max<ssize_t>(count, 0)))
            count = Cookie::Read(cookie_, bytes.data() + got, size - got);
        cookie_->pushedBack.append(bytes.data(), got);
    }
    bytes.resize(got);
    return bytes;
}

std::FILE* CaptureStream::Take() {
    taken_ = true;
    return stream_;
}

std::string CaptureStream::error() const { return cookie_ != nullptr ? cookie_->error : std::string(); }

std::optional<uint64_t> CaptureStream::position() const {
    if (cookie_ != nullptr) return cookie_->consumed;
    const long at = std::ftell(file_);
    if (at < 0) return std::nullopt;
    return static_cast<uint64_t>(at);
}

bool CaptureStream::HoldsCapture(const std::string& path, std::string* why) {
    // A file that cannot be read may well be a capture: its replay names the error.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return true;
    std::string error;
    std::unique_ptr<CaptureStream> stream = Open(file, true, &error);
    if (stream == nullptr) {
        *why = error;
        return false;
    }
    uint32_t magic = 0;
    const bool read = std::fread(&magic, 1, sizeof(magic), stream->stream_) == sizeof(magic);
    // pcap in either byte order, with micro- or nanosecond times; a pcapng section header.
    for (const uint32_t known : {0xA1B2C3D4U, 0xA1B23C4DU, 0x0A0D0D0AU})
        if (read && (magic == known || magic == __builtin_bswap32(known))) return true;
    *why = stream->compression_.empty() ? "not a pcap or pcapng capture"
                                        : "a " + stream->compression_ + " stream of no pcap or pcapng capture";
    return false;
}

}  // namespace quorhost
