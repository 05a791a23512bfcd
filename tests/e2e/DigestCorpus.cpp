// SPDX-License-Identifier: MIT
#include "e2e/DigestCorpus.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "../../bench/StreamCorpus.h"

namespace quortest {

// Words are assembled by shifts, so the host's byte order has no influence. Eleven bytes hash as
// three words: 11, bytes 0 to 7, then bytes 8 to 10 in the low 24 bits. An empty input hashes the
// length 0 alone and never reads data.
void DigestHash::Bytes(const void* data, size_t length) {
    Word(length);
    const auto* bytes = static_cast<const unsigned char*>(data);
    size_t at = 0;
    for (; at + 8 <= length; at += 8) {
        uint64_t word = 0;
        for (int i = 7; i >= 0; --i) word = (word << 8) | bytes[at + static_cast<size_t>(i)];
        Word(word);
    }
    // The tail is padded with zeros in its upper bytes. "a" and "a\0" therefore give the same
    // tail, 0x61, and differ only through the lengths 1 and 2 hashed first.
    if (at < length) {
        uint64_t tail = 0;
        // i stays one above the byte being read, because an unsigned index counting down to at
        // could not pass below zero when at is 0.
        for (size_t i = length; i > at; --i) tail = (tail << 8) | bytes[i - 1];
        Word(tail);
    }
}

// Fills the digits from the right, four bits at a time, and always gives 16 of them: 0x1f becomes
// "000000000000001f".
std::string Hex64(uint64_t value) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i, value >>= 4) text[static_cast<size_t>(i)] = kDigits[value & 0xF];
    return text;
}

// Counts go in ahead of their items, so chunk and connection boundaries matter: "ab" in one chunk
// differs from "a" and "b" in two. The name, the offsets and the two totals stay out, so the same
// traffic stored in another layout keeps its fingerprint.
uint64_t DigestCorpus::Fingerprint() const {
    DigestHash hash;
    hash.Word(connections.size());
    for (const DigestConnection& connection : connections) {
        hash.Word(connection.chunks.size());
        for (const DigestChunk& chunk : connection.chunks) {
            hash.Signed(chunk.direction);
            hash.Bytes(Data(chunk), chunk.length);
        }
    }
    return hash.value();
}

std::string HostPath(const std::string& path) {
#ifdef _WIN32
    // Only a path that starts with a slash is rewritten: "/tmp/a" becomes "Z:\tmp\a". Relative
    // paths and paths with a drive letter pass through as they are.
    if (!path.empty() && path[0] == '/') {
        std::string native = "Z:" + path;
        for (char& c : native)
            if (c == '/') c = '\\';
        return native;
    }
#endif
    return path;
}

// ---- The benchmarks' corpora ----------------------------------------------------

namespace {

DigestCorpus FromStreamCorpus(const quorbench::StreamCorpusProfile& profile) {
    const quorbench::StreamCorpus generated = quorbench::GenerateStreamCorpus(profile);
    DigestCorpus corpus;
    corpus.name = profile.name;
    corpus.bytes.reserve(generated.totalBytes);
    for (const quorbench::StreamConnection& c : generated.connections) {
        DigestConnection connection;
        // Must be taken before the append. Generated offsets count from the start of their own
        // connection, so after 500 bytes of earlier traffic a chunk at offset 20 is stored at 520.
        const size_t base = corpus.bytes.size();
        corpus.bytes += c.bytes;
        for (const quorbench::StreamChunk& chunk : c.chunks) {
            connection.chunks.push_back(
                {static_cast<int32_t>(quorbench::HostDirection(chunk.direction)), chunk.length, base + chunk.offset});
            corpus.payloadBytes += chunk.length;
        }
        // Counted before the move below, which takes the chunks away.
        corpus.chunkCount += connection.chunks.size();
        corpus.connections.push_back(std::move(connection));
    }
    return corpus;
}

}  // namespace

DigestCorpus HeadHeavyCorpus() { return FromStreamCorpus(quorbench::HeadHeavyProfile()); }
DigestCorpus BodyHeavyCorpus() { return FromStreamCorpus(quorbench::BodyHeavyProfile()); }

// ---- The edge corpus --------------------------------------------------------------

namespace {

// Appends to the corpus in call order and returns itself for chaining. Chunks join the latest
// connection, so Connection must come before the first of them.
class EdgeWriter {
public:
    explicit EdgeWriter(DigestCorpus* corpus) : corpus_(corpus) {}

    EdgeWriter& Connection() {
        corpus_->connections.emplace_back();
        return *this;
    }
    // One QuorScanData call with exactly these bytes (possibly none).
    EdgeWriter& Chunk(int32_t direction, std::string_view bytes) {
        DigestConnection& connection = corpus_->connections.back();
        // The offset is the size before the append below; swapping the two would make the chunk
        // point past its own bytes.
        connection.chunks.push_back({direction, static_cast<uint32_t>(bytes.size()), corpus_->bytes.size()});
        corpus_->bytes.append(bytes);
        corpus_->payloadBytes += bytes.size();
        ++corpus_->chunkCount;
        return *this;
    }
    // The last piece may be shorter, and piece must be above 0 for the loop to advance. Empty
    // bytes add no chunk here, whereas Chunk adds an empty one.
    EdgeWriter& Pieces(int32_t direction, std::string_view bytes, size_t piece) {
        for (size_t at = 0; at < bytes.size(); at += piece) Chunk(direction, bytes.substr(at, piece));
        return *this;
    }
    EdgeWriter& Request(std::string_view bytes) { return Chunk(1, bytes); }
    EdgeWriter& Response(std::string_view bytes) { return Chunk(2, bytes); }

private:
    DigestCorpus* corpus_;
};

// Deterministic filler: letters, or any byte value for binary bodies.
std::string Filler(size_t length, uint32_t seed, bool binary) {
    std::string text(length, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char& c : text) {
        state = state * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of a generator with a power-of-two modulus
        // repeat after short periods.
        const auto byte = static_cast<unsigned char>(state >> 16);
        c = binary ? static_cast<char>(byte) : static_cast<char>('a' + byte % 26);
    }
    return text;
}

// A literal with embedded NUL bytes, whole.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
    // N counts the terminating NUL, hence N - 1. Passing the length keeps what follows an embedded
    // NUL, where a plain conversion from the literal would stop.
    return std::string(text, N - 1);
}

// Under /pass/, which the digest test's host always lets through, so that the
// case runs to its end; the requests written out in full get any verdict.
std::string Get(std::string_view path, std::string_view extra = "") {
    // extra must consist of whole header lines, each with its CRLF, since the blank line that ends
    // the head follows directly.
    return "GET /pass" + std::string(path) + " HTTP/1.1\r\nHost: edge.example.test\r\nUser-Agent: edge/1.0\r\n" +
           std::string(extra) + "\r\n";
}

std::string Ok(std::string_view body, std::string_view extra = "") {
    return "HTTP/1.1 200 OK\r\n" + std::string(extra) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
}

// Leaves out the closing zero-size chunk, so callers can add a trailer. 3000 bytes in pieces of
// 700 give four chunks marked 2BC and a last one marked C8.
std::string Chunked(std::string_view body, size_t piece, bool upper) {
    std::string text;
    char size[24];
    for (size_t at = 0; at < body.size(); at += piece) {
        const size_t n = std::min(piece, body.size() - at);
        std::snprintf(size, sizeof(size), upper ? "%zX" : "%zx", n);
        text += size;
        text += "\r\n";
        text.append(body.substr(at, n));
        text += "\r\n";
    }
    return text;
}

}  // namespace

// Seeds and case order are part of the fingerprint, so even a new case at the end changes it.
DigestCorpus EdgeCorpus() {
    DigestCorpus corpus;
    corpus.name = "edge";
    EdgeWriter w(&corpus);
    const std::string exe = "MZ" + Filler(4998, 1, true);

    // Executables with a Content-Length, then a body that is not one.
    w.Connection().Request(Get("/setup.exe"));
    // The 81-byte head and 5000-byte body go out as four chunks, the last of 737 bytes.
    w.Pieces(2, Ok(exe, "Content-Type: application/x-msdownload\r\n"), 1448);
    w.Request(Get("/archive.zip"));
    w.Pieces(2, Ok("PK" + Filler(300, 2, true), "Content-Type: application/octet-stream\r\n"), 100);

    // Chunked executables in both directions: extensions, upper-case sizes, a trailer.
    w.Connection();
    w.Pieces(1,
             "POST /upload HTTP/1.1\r\nHost: edge.example.test\r\nContent-Type: application/x-msdownload\r\n"
             "Transfer-Encoding: chunked\r\n\r\n" +
                 Chunked(exe.substr(0, 3000), 700, true) + "0\r\n\r\n",
             512);
    // Pieces of five bytes cut through header lines, size lines and the extension alike.
    w.Pieces(2,
             "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
             "4;name=value\r\nMZab\r\n" +
                 Chunked(Filler(60, 3, true), 26, true) + "0\r\nX-Trailer: t\r\n\r\n",
             5);

    // The first-bytes check sees one byte of M and then Z.
    w.Connection().Request(Get("/m-then-z.exe"));
    w.Response("HTTP/1.1 200 OK\r\nContent-Type: application/x-msdownload\r\nContent-Length: 10\r\n\r\nM");
    w.Response("Z12345678");

    // HEAD, then a GET on the same connection.
    w.Connection().Request("HEAD /file HTTP/1.1\r\nHost: edge.example.test\r\n\r\n");
    // A reply to HEAD has no body despite its length of 500; a parser that waited for one would
    // swallow the next response.
    w.Response("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n");
    w.Request(Get("/after-head")).Response(Ok("after"));

    // No body by status.
    w.Connection().Request(Get("/204")).Response("HTTP/1.1 204 No Content\r\nServer: s\r\n\r\n");
    w.Request(Get("/304", "If-None-Match: \"x\"\r\n")).Response("HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n");
    w.Request(Get("/204-framed")).Response("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");

    // Chunked coding is not framing in HTTP/1.0; a 404 without framing.
    w.Connection().Request(Get("/http10"));
    w.Response("HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    w.Response("more bytes after the chunked body");
    w.Connection().Request(Get("/missing")).Response("HTTP/1.1 404 Not Found\r\nServer: s\r\n\r\nnot found");

    // A 200 without framing, read until the connection closes, past the smaller limit.
    w.Connection().Request(Get("/stream"));
    w.Response("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n");
    // 60 pieces of 1448 letters make 86880 bytes, with a new seed for each piece.
    for (uint32_t n = 0; n < 60; ++n) w.Response(Filler(1448, 100 + n, false));

    // Lines without a colon, in either direction.
    w.Connection().Request("GET / HTTP/1.1\r\nHost: edge.example.test\r\nthis line has no colon\r\n\r\n");
    w.Response(Ok("x"));
    w.Connection().Request(Get("/bad-response")).Response("HTTP/1.1 200 OK\r\nbroken header\r\n\r\n");

    // Header line count above both limits; a head above the head byte bound.
    {
        std::string head = "GET /many HTTP/1.1\r\nHost: edge.example.test\r\n";
        for (uint32_t n = 0; n < 1100; ++n) head += "X-Many-" + std::to_string(n) + ": v\r\n";
        w.Connection().Pieces(1, head + "\r\n", 1448).Response(Ok("many"));
    }
    w.Connection().Pieces(1, "GET /big HTTP/1.1\r\nX-Big: " + std::string(1200000, 'b') + "\r\n\r\n", 65536);
    w.Request(Get("/after-big")).Response(Ok("big"));

    // A chunk size line above its bound.
    w.Connection().Request(Get("/long-size-line"));
    // The zeros leave the size at 5, so the line's length is what stands out, not its value.
    w.Pieces(
        2,
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(70000, '0') + "5\r\nhello\r\n0\r\n\r\n",
        8192);

    // A response before any request; then pipelined requests, and a chunk
    // holding the end of one response and the start of the next.
    w.Connection().Response(Ok("early"));
    w.Request(Get("/late")).Response(Ok("late"));
    w.Connection().Request(Get("/p1")).Request(Get("/p2")).Request(Get("/p3"));
    w.Response(Ok("one")).Response(Ok("two") + "HTTP/1.1 200 OK\r\nContent-Le");
    // "four" is a fourth response to three requests.
    w.Response("ngth: 5\r\n\r\nthree").Response(Ok("four"));

    // More transactions on one key than the table keeps.
    w.Connection();
    // The requests pile up unanswered, with a single response after the last.
    for (uint32_t n = 0; n < 1100; ++n) w.Request("GET /pass/t" + std::to_string(n) + " HTTP/1.1\r\nHost: t\r\n\r\n");
    w.Response(Ok("t"));

    // Empty chunks, response chunks under other direction values, one byte at a time.
    w.Connection().Chunk(1, "").Chunk(2, "");
    // 0, 5 and -1 all count as the response stream, so "ab" and "cd" together fill the
    // Content-Length of 4.
    w.Request(Get("/directions")).Chunk(0, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n").Chunk(5, "ab");
    w.Chunk(-1, "cd");
    w.Pieces(1, Get("/bytewise", "Referer: http://edge.example.test/\r\n"), 1);
    w.Pieces(2, Ok("bytewise", "Location: /next\r\n"), 1);

    // Texts longer than their record fields.
    w.Connection().Request("GET /" + Filler(3000, 4, false) +
                           " HTTP/1.1\r\nHost: edge.example.test\r\nUser-Agent: " + Filler(300, 5, false) +
                           "\r\nReferer: http://edge.example.test/" + Filler(2500, 6, false) + "\r\n\r\n");
    w.Response("HTTP/1.1 301 Moved Permanently\r\nLocation: http://edge.example.test/" + Filler(2200, 7, false) +
               "\r\nContent-Length: 0\r\n\r\n");

    // Embedded NUL bytes.
    w.Connection().Request(Bytes("GET /nul HTTP/1.1\r\nHost: h\r\nX-Nul: a\0b\r\nUser-Agent: x\0y\r\n\r\n"));
    w.Response(Bytes("HTTP/1.1 302 Found\r\nLocation: /p\0q\r\nContent-Length: 2\r\n\r\nok"));

    // Readings of Content-Length and chunk sizes, one connection each.
    const char* const kResponseLengths[] = {"00012", "12, 12", " +5 ", "12abc", "-1", "4294967296", "0x10", ""};
    for (const char* length : kResponseLengths) {
        w.Connection().Request(Get("/length"));
        w.Response(std::string("HTTP/1.1 200 OK\r\ncontent-length: ") + length + "\r\n\r\n" + Filler(20, 8, false));
        // Shows where the previous body was taken to end: a length read as 12 leaves eight of the
        // 20 letters in front of this response, one read as 5 leaves fifteen.
        w.Request(Get("/next")).Response(Ok("next"));
    }
    const char* const kRequestLengths[] = {"4294967296", "0x10", "2000"};
    // 4294967296 is 2^32, which would become 0 if cut to 32 bits. Only 2000 matches the body sent.
    for (const char* length : kRequestLengths) {
        w.Connection().Request(std::string("POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: ") + length + "\r\n\r\n" +
                               Filler(2000, 9, false));
        w.Response(Ok("posted"));
    }
    const char* const kChunkSizes[] = {"FFFFFFFF", "-1", "0x1a", " 1a ;ext", "1a junk", "100000000"};
    // 1a is 26, the number of letters sent. FFFFFFFF is the largest 32-bit value and 100000000 the
    // one after it.
    for (const char* size : kChunkSizes) {
        w.Connection().Request(Get("/chunk-size"));
        w.Response(std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + size + "\r\n" +
                   Filler(26, 10, false) + "\r\n0\r\n\r\n");
        w.Response(Filler(100, 11, false));
    }

    // Bare LF line ends, lower-case names, folded lines; 100 Continue.
    w.Connection().Request("GET /lf HTTP/1.1\nhost: h\nuser-agent: lf\n folded continuation\n\tmore\n\n");
    w.Response("HTTP/1.1 200 OK\ncontent-length: 3\n\nabc");
    w.Connection().Request("POST /continue HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    // The interim response arrives between the request's head and its body; the final one follows
    // the body.
    w.Response("HTTP/1.1 100 Continue\r\n\r\n").Request("data");
    w.Response(Ok("ok"));

    // Methods and versions.
    w.Connection();
    // Method names are case-sensitive in HTTP, so "get" is not GET. The name also serves as the
    // response body.
    const char* const kMethods[] = {"PUT", "DELETE", "OPTIONS", "TRACE", "CONNECT", "PATCH", "BREW", "get", "POST"};
    for (const char* method : kMethods) {
        w.Request(std::string(method) + " /m HTTP/1.1\r\nHost: h\r\n\r\n").Response(Ok(method));
    }
    w.Request("GET /v HTTP/1.0\r\nHost: h\r\n\r\n").Response("HTTP/1.2 200 OK\r\nContent-Length: 1\r\n\r\nv");
    w.Request("GET /\r\n\r\n").Response("HTTP/2.0 200 OK\r\nContent-Length: 1\r\n\r\nw");

    // Large bodies: a response long enough to go out in several pieces, a
    // request above the smaller limit; a head that ends exactly at a chunk end.
    w.Connection().Pieces(
        1, "POST /large HTTP/1.1\r\nHost: h\r\nContent-Length: 40000\r\n\r\n" + Filler(40000, 12, false), 1448);
    w.Response("HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n");
    // 70000 letters make 49 chunks, the last of 496 bytes.
    w.Pieces(2, Filler(70000, 13, false), 1448);
    return corpus;
}

}  // namespace quortest
