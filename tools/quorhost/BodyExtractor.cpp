// SPDX-License-Identifier: MIT
#include "BodyExtractor.h"

#include <brotli/decode.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <system_error>
#include <vector>

#include "HttpLog.h"
#include "Policy.h"

namespace quorhost {
namespace {

// What libmagic is shown of a file, as of a body in the http events.
constexpr size_t kMagicBytes = 64 * 1024;
// Decoded output moves through one buffer of this size, allocated for each Feed, so the decoder's
// own output memory stays the same however far a body expands.
constexpr size_t kOutBytes = 64 * 1024;

std::string Lower(std::string text) {
    // tolower is defined only for unsigned char values and EOF, so the cast keeps a byte of 0x80
    // or above from reaching it as a negative number.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// For " gzip " the first character kept is at 1 and the last at 4, so 4 - 1 + 1 = 4 characters
// remain. Text of blanks alone has no first character and gives an empty string.
std::string Trimmed(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

}  // namespace

// Undoes one content coding as the bytes arrive: zlib for gzip and deflate
// (a zlib stream, or raw deflate as some servers send it), brotli for br.
class BodyExtractor::Decoder {
public:
    // The whole value must be one known name: " GZIP " matches once trimmed and lowered, "gzip,
    // br" does not. Null tells BodyBegins to keep the body as sent only.
    static std::unique_ptr<Decoder> For(const std::string& coding) {
        const std::string name = Lower(Trimmed(coding));
        if (name == "gzip" || name == "x-gzip" || name == "deflate")
            return std::unique_ptr<Decoder>(new Decoder(false));
        if (name == "br") return std::unique_ptr<Decoder>(new Decoder(true));
        return nullptr;
    }
    ~Decoder() {
        if (brotli_ != nullptr) BrotliDecoderDestroyInstance(brotli_);
        // zlibReady_ is false after a failed InitZlib, so a stream that the raw retry has already
        // ended is not ended twice.
        if (zlibReady_) inflateEnd(&zlib_);
    }

    // Hands what data decodes to on to out, a buffer at a time, so that a
    // small body that decodes to much is never held whole; false once the
    // coding is broken.
    using Out = std::function<void(const char*, size_t)>;
    bool Feed(const char* data, size_t length, const Out& out) {
        // A broken decoder must not reach the libraries again. This also covers a brotli instance
        // that could not be created: brotli_ is null then, and the next line would pick zlib,
        // which was never set up.
        if (broken_) return false;
        return brotli_ != nullptr ? FeedBrotli(data, length, out) : FeedZlib(data, length, out);
    }

private:
    explicit Decoder(bool brotli) {
        if (brotli) {
            brotli_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
            broken_ = brotli_ == nullptr;
        } else {
            broken_ = !InitZlib(15 + 32);  // a zlib or gzip header, told apart by zlib
        }
    }

    bool InitZlib(int windowBits) {
        // The stream is zeroed first because inflateInit2 reads its allocator and input fields. It
        // also brings total_out back to 0 for a second start.
        zlib_ = z_stream{};
        zlibReady_ = inflateInit2(&zlib_, windowBits) == Z_OK;
        return zlibReady_;
    }

    bool FeedZlib(const char* data, size_t length, const Out& out) {
        std::vector<unsigned char> buffer(kOutBytes);
        zlib_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        zlib_.avail_in = static_cast<uInt>(length);
        while (zlib_.avail_in > 0 && !ended_) {
            // Each round gives zlib an empty buffer, so what it wrote is the buffer's size less
            // avail_out. next_in and avail_in carry on from the round before.
            zlib_.next_out = buffer.data();
            zlib_.avail_out = static_cast<uInt>(buffer.size());
            const int rc = inflate(&zlib_, Z_NO_FLUSH);
            out(reinterpret_cast<const char*>(buffer.data()), buffer.size() - zlib_.avail_out);
            // The second start is allowed once, and only while nothing has been decoded, or out
            // would receive bytes of both attempts. InitZlib resets total_out, so triedRaw_ is
            // what keeps raw data that fails too from starting over forever.
            if (rc == Z_DATA_ERROR && !triedRaw_ && zlib_.total_out == 0) {
                // "deflate" without its zlib header: start over as raw deflate.
                triedRaw_ = true;
                inflateEnd(&zlib_);
                if (!InitZlib(-15)) {
                    broken_ = true;
                    return false;
                }
                // The failed attempt has already consumed some input, so the pointers go back to
                // the start of this call's data.
                zlib_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
                zlib_.avail_in = static_cast<uInt>(length);
                continue;
            }
            if (rc == Z_STREAM_END) ended_ = true;
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                broken_ = true;
                return false;
            }
            // Z_BUF_ERROR means no progress was possible, which is not a broken stream. With
            // output room left only more input can help, and that comes with the next Feed;
            // looping here would spin.
            if (rc == Z_BUF_ERROR && zlib_.avail_out != 0) break;
        }
        return true;
    }

    bool FeedBrotli(const char* data, size_t length, const Out& out) {
        const uint8_t* in = reinterpret_cast<const uint8_t*>(data);
        size_t available = length;
        std::vector<uint8_t> buffer(kOutBytes);
        for (;;) {
            uint8_t* next = buffer.data();
            size_t room = buffer.size();
            const BrotliDecoderResult rc =
                BrotliDecoderDecompressStream(brotli_, &available, &in, &room, &next, nullptr);
            out(reinterpret_cast<const char*>(buffer.data()), buffer.size() - room);
            // The library has advanced in and available itself, so going on takes no more than an
            // empty buffer.
            if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
            if (rc == BROTLI_DECODER_RESULT_ERROR) {
                broken_ = true;
                return false;
            }
            // Both the end of the stream and a wait for more input return true; whether the body
            // was complete is told by BodyEnds, not by the decoder.
            return true;
        }
    }

    z_stream zlib_{};
    bool zlibReady_ = false;
    bool triedRaw_ = false;
    bool ended_ = false;
    BrotliDecoderState* brotli_ = nullptr;
    bool broken_ = false;
};

// One file being written: its bytes, their SHA-256 and first bytes.
struct BodyExtractor::Output {
    // While this is set the destructor deletes the file. BodyEnds clears it once the file has its
    // final name.
    std::filesystem::path temporary;
    std::ofstream out;
    EVP_MD_CTX* sha256 = nullptr;
    uint64_t size = 0;
    std::string start;  // for libmagic

    bool Open(const std::filesystem::path& path) {
        // Recorded before anything can fail, so that the destructor also removes the file of an
        // Open that got only part way.
        temporary = path;
        out.open(path, std::ios::binary | std::ios::trunc);
        sha256 = EVP_MD_CTX_new();
        return out && sha256 != nullptr && EVP_DigestInit_ex(sha256, EVP_sha256(), nullptr) == 1;
    }
    void Write(const char* data, size_t length) {
        if (length == 0) return;
        out.write(data, static_cast<std::streamsize>(length));
        EVP_DigestUpdate(sha256, data, length);
        size += length;
        // The last piece is cut to fit: with 60 KiB held, a piece of 10 KiB adds only its first 4
        // KiB.
        if (start.size() < kMagicBytes) start.append(data, std::min(length, kMagicBytes - start.size()));
    }
    ~Output() {
        if (sha256 != nullptr) EVP_MD_CTX_free(sha256);
        if (!temporary.empty()) {
            out.close();
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
        }
    }
};

// The body as sent and, while its coding decodes, as it was before it: a
// coding that breaks part way leaves the body as sent, whole.
struct BodyExtractor::Body {
    std::string message;
    std::string contentEncoding;
    Output sent;
    std::unique_ptr<Output> decoded;
    // Set and dropped together with decoded, so a decoder that is not null means decoded can be
    // dereferenced.
    std::unique_ptr<Decoder> decoder;
};

BodyExtractor::BodyExtractor(std::filesystem::path folder, bool decode,
                             std::function<void(nlohmann::ordered_json&)> describe)
    : folder_(std::move(folder)), decode_(decode), describe_(std::move(describe)) {}

BodyExtractor::~BodyExtractor() = default;

void BodyExtractor::Fail(const std::string& why) {
    // The first reason is kept, as later failures often only follow from it.
    if (error_.empty()) error_ = why;
}

void BodyExtractor::BodyBegins(HostDirection direction, const std::string& message,
                               const std::string& contentEncoding) {
    // Shared by every extractor in the process, so replays on different threads can write to one
    // folder; the process id in the name keeps separate processes apart.
    static std::atomic<uint64_t> serial{0};
    auto temporary = [this] {
        return folder_ / (".partial-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    };
    auto body = std::make_unique<Body>();
    body->message = message;
    body->contentEncoding = contentEncoding;
    if (decode_ && !contentEncoding.empty()) body->decoder = Decoder::For(contentEncoding);
    if (body->decoder != nullptr) body->decoded = std::make_unique<Output>();
    // A body gets its slot only when its files are open. Otherwise it is destroyed on return,
    // which removes its temporaries, and BodyData and BodyEnds pass over an empty slot.
    if (!body->sent.Open(temporary()) || (body->decoded != nullptr && !body->decoded->Open(temporary()))) {
        Fail("cannot write in " + folder_.string());
        return;
    }
    bodies_[direction == HostDirection::kToServer ? 0 : 1] = std::move(body);
}

void BodyExtractor::BodyData(HostDirection direction, const char* data, size_t length) {
    Body* body = bodies_[direction == HostDirection::kToServer ? 0 : 1].get();
    if (body == nullptr) return;
    // Written even while decoding works, since the coding may break at any later piece and this is
    // then the only whole copy.
    body->sent.Write(data, length);
    if (body->decoder == nullptr) return;
    Output& decoded = *body->decoded;
    if (!body->decoder->Feed(data, length,
                             [&decoded](const char* bytes, size_t count) { decoded.Write(bytes, count); })) {
        body->decoder.reset();
        body->decoded.reset();
    }
}

void BodyExtractor::BodyEnds(HostDirection direction, bool complete) {
    std::unique_ptr<Body>& slot = bodies_[direction == HostDirection::kToServer ? 0 : 1];
    if (slot == nullptr) return;
    // Taking the body out of its slot destroys it on every way out of here, and with it any
    // temporary not renamed, such as the copy as sent when the decoded one is kept.
    std::unique_ptr<Body> body = std::move(slot);
    Output& kept = body->decoded != nullptr ? *body->decoded : body->sent;
    // Closing flushes the last bytes, and a stream keeps its failure state, so the one check below
    // covers every earlier Write as well.
    kept.out.close();
    if (!kept.out) {
        Fail("cannot write in " + folder_.string());
        return;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_DigestFinal_ex(kept.sha256, digest, &digestLength);
    File file;
    file.direction = direction;
    file.message = body->message;
    file.name = HexOf(digest, digestLength);
    file.size = kept.size;
    file.magic = Magic(kept.start);
    file.contentEncoding = body->contentEncoding;
    file.decoded = body->decoded != nullptr;
    file.complete = complete;
    // The same bytes make the same name: one copy is enough.
    std::error_code error;
    // Both names are in the same folder, so the rename replaces an equal file in one step, without
    // copying.
    std::filesystem::rename(kept.temporary, folder_ / file.name, error);
    if (error) {
        Fail("cannot write in " + folder_.string() + ": " + error.message());
        return;
    }
    kept.temporary.clear();

    nlohmann::ordered_json line;
    // Called before fileinfo is set because ordered_json keeps insertion order: the connection's
    // fields come first.
    describe_(line);
    line["fileinfo"] = {{"file", file.name},
                        {"message", file.message},
                        {"direction", direction == HostDirection::kToServer ? "to_server" : "to_client"},
                        {"size", file.size},
                        {"sha256", file.name},
                        {"magic", file.magic},
                        {"content_encoding", file.contentEncoding},
                        {"decoded", file.decoded},
                        {"state", complete ? "CLOSED" : "TRUNCATED"},
                        {"stored", true}};
    // Appended after the rename, so a line names a file that is already in place. A repeated body
    // adds a line of its own though the file is shared.
    std::ofstream index(folder_ / "fileinfo.json", std::ios::app);
    index << line.dump() << '\n';
    if (!index) Fail("cannot write " + (folder_ / "fileinfo.json").string());
}

}  // namespace quorhost
