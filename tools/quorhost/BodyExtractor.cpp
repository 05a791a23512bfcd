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

namespace quorhost {
namespace {

// What libmagic is shown of a file, as of a body in the http events.
constexpr size_t kMagicBytes = 64 * 1024;
constexpr size_t kOutBytes = 64 * 1024;

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Trimmed(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

std::string Hex(const unsigned char* bytes, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

}  // namespace

// Undoes one content coding as the bytes arrive: zlib for gzip and deflate
// (a zlib stream, or raw deflate as some servers send it), brotli for br.
class BodyExtractor::Decoder {
public:
    static std::unique_ptr<Decoder> For(const std::string& coding) {
        const std::string name = Lower(Trimmed(coding));
        if (name == "gzip" || name == "x-gzip" || name == "deflate")
            return std::unique_ptr<Decoder>(new Decoder(false));
        if (name == "br") return std::unique_ptr<Decoder>(new Decoder(true));
        return nullptr;
    }
    ~Decoder() {
        if (brotli_ != nullptr) BrotliDecoderDestroyInstance(brotli_);
        if (zlibReady_) inflateEnd(&zlib_);
    }

    // Appends what data decodes to; false once the coding is broken.
    bool Feed(const char* data, size_t length, std::string* out) {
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
        zlib_ = z_stream{};
        zlibReady_ = inflateInit2(&zlib_, windowBits) == Z_OK;
        return zlibReady_;
    }

    bool FeedZlib(const char* data, size_t length, std::string* out) {
        std::vector<unsigned char> buffer(kOutBytes);
        zlib_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        zlib_.avail_in = static_cast<uInt>(length);
        while (zlib_.avail_in > 0 && !ended_) {
            zlib_.next_out = buffer.data();
            zlib_.avail_out = static_cast<uInt>(buffer.size());
            const int rc = inflate(&zlib_, Z_NO_FLUSH);
            out->append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - zlib_.avail_out);
            if (rc == Z_DATA_ERROR && !triedRaw_ && zlib_.total_out == 0) {
                // "deflate" without its zlib header: start over as raw deflate.
                triedRaw_ = true;
                inflateEnd(&zlib_);
                if (!InitZlib(-15)) {
                    broken_ = true;
                    return false;
                }
                zlib_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
                zlib_.avail_in = static_cast<uInt>(length);
                continue;
            }
            if (rc == Z_STREAM_END) ended_ = true;
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                broken_ = true;
                return false;
            }
            if (rc == Z_BUF_ERROR && zlib_.avail_out != 0) break;
        }
        return true;
    }

    bool FeedBrotli(const char* data, size_t length, std::string* out) {
        const uint8_t* in = reinterpret_cast<const uint8_t*>(data);
        size_t available = length;
        std::vector<uint8_t> buffer(kOutBytes);
        for (;;) {
            uint8_t* next = buffer.data();
            size_t room = buffer.size();
            const BrotliDecoderResult rc =
                BrotliDecoderDecompressStream(brotli_, &available, &in, &room, &next, nullptr);
            out->append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - room);
            if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
            if (rc == BROTLI_DECODER_RESULT_ERROR) {
                broken_ = true;
                return false;
            }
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

struct BodyExtractor::Body {
    std::string message;
    std::string contentEncoding;
    std::filesystem::path temporary;
    std::ofstream out;
    EVP_MD_CTX* sha256 = nullptr;
    uint64_t size = 0;
    std::string start;  // the first bytes stored, for libmagic
    std::unique_ptr<Decoder> decoder;
    bool decodeBroken = false;

    ~Body() {
        if (sha256 != nullptr) EVP_MD_CTX_free(sha256);
        if (!temporary.empty()) {
            out.close();
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
        }
    }
};

BodyExtractor::BodyExtractor(std::filesystem::path folder, bool decode,
                             std::function<void(nlohmann::ordered_json&)> describe)
    : folder_(std::move(folder)), decode_(decode), describe_(std::move(describe)) {}

BodyExtractor::~BodyExtractor() = default;

void BodyExtractor::Fail(const std::string& why) {
    if (error_.empty()) error_ = why;
}

void BodyExtractor::BodyBegins(HostDirection direction, const std::string& message,
                               const std::string& contentEncoding) {
    static std::atomic<uint64_t> serial{0};
    auto body = std::make_unique<Body>();
    body->message = message;
    body->contentEncoding = contentEncoding;
    body->temporary = folder_ / (".partial-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    body->out.open(body->temporary, std::ios::binary | std::ios::trunc);
    body->sha256 = EVP_MD_CTX_new();
    if (!body->out || body->sha256 == nullptr || EVP_DigestInit_ex(body->sha256, EVP_sha256(), nullptr) != 1) {
        Fail("cannot write in " + folder_.string());
        return;
    }
    if (decode_ && !contentEncoding.empty()) body->decoder = Decoder::For(contentEncoding);
    bodies_[direction == HostDirection::kToServer ? 0 : 1] = std::move(body);
}

void BodyExtractor::Store(Body& body, const char* data, size_t length) {
    if (length == 0) return;
    body.out.write(data, static_cast<std::streamsize>(length));
    EVP_DigestUpdate(body.sha256, data, length);
    body.size += length;
    if (body.start.size() < kMagicBytes) body.start.append(data, std::min(length, kMagicBytes - body.start.size()));
}

void BodyExtractor::BodyData(HostDirection direction, const char* data, size_t length) {
    Body* body = bodies_[direction == HostDirection::kToServer ? 0 : 1].get();
    if (body == nullptr) return;
    if (body->decoder == nullptr || body->decodeBroken) {
        Store(*body, data, length);
        return;
    }
    std::string decoded;
    if (!body->decoder->Feed(data, length, &decoded)) {
        // A coding that does not decode is stored from its start, as sent.
        body->decodeBroken = true;
        body->out.close();
        body->out.open(body->temporary, std::ios::binary | std::ios::trunc);
        EVP_DigestInit_ex(body->sha256, EVP_sha256(), nullptr);
        body->size = 0;
        body->start.clear();
        body->decoder.reset();
        return;
    }
    Store(*body, decoded.data(), decoded.size());
}

void BodyExtractor::BodyEnds(HostDirection direction, bool complete) {
    std::unique_ptr<Body>& slot = bodies_[direction == HostDirection::kToServer ? 0 : 1];
    if (slot == nullptr) return;
    std::unique_ptr<Body> body = std::move(slot);
    body->out.close();
    if (!body->out) {
        Fail("cannot write in " + folder_.string());
        return;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_DigestFinal_ex(body->sha256, digest, &digestLength);
    File file;
    file.direction = direction;
    file.message = body->message;
    file.name = Hex(digest, digestLength);
    file.size = body->size;
    file.magic = Magic(body->start);
    file.contentEncoding = body->contentEncoding;
    file.decoded = body->decoder != nullptr && !body->decodeBroken;
    file.complete = complete;
    // The same bytes make the same name: one copy is enough.
    std::error_code error;
    std::filesystem::rename(body->temporary, folder_ / file.name, error);
    if (error) {
        Fail("cannot write in " + folder_.string() + ": " + error.message());
        return;
    }
    body->temporary.clear();

    nlohmann::ordered_json line;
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
    std::ofstream index(folder_ / "fileinfo.json", std::ios::app);
    index << line.dump() << '\n';
    if (!index) Fail("cannot write " + (folder_ / "fileinfo.json").string());
}

}  // namespace quorhost
