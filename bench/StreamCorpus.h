// SPDX-License-Identifier: MIT
// A generated corpus of HTTP/1.1 connections for the benchmarks: browser-like
// requests, responses with Content-Length and chunked bodies, each message
// delivered in TCP-sized chunks, some cut at random bytes. Header-only, so
// that every bench program can include it; the same profile always gives the
// same corpus.
//
//   const quorbench::StreamCorpus corpus = quorbench::GenerateStreamCorpus(quorbench::HeadHeavyProfile());
//   for (const quorbench::StreamConnection& c : corpus.connections)
//       for (const quorbench::StreamChunk& chunk : c.chunks)
//           feed(chunk.direction, c.bytes.data() + chunk.offset, chunk.length);
//
// A chunk never spans two messages, since one ProcessChunk call handles at
// most one message.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace quorbench {

struct StreamChunk {
    uint32_t direction;  // 0 request stream, 1 response stream (HostDirection maps to the host's 1 and 2)
    uint32_t offset;     // into StreamConnection::bytes
    uint32_t length;
    bool endsMessage;  // the last chunk of its message
};

struct StreamConnection {
    std::string bytes;                // every message of the connection, back to back
    std::vector<StreamChunk> chunks;  // in delivery order
    uint32_t transactions = 0;        // request and response pairs
};

struct StreamCorpus {
    std::vector<StreamConnection> connections;
    uint64_t totalBytes = 0;
    uint64_t totalChunks = 0;
    uint64_t totalTransactions = 0;
};

struct StreamCorpusProfile {
    const char* name;
    uint32_t seed;
    uint32_t connections;
    uint32_t minTransactions;  // per connection
    uint32_t maxTransactions;
    uint32_t minBodyBytes;  // response bodies of status 200, log-uniform in between
    uint32_t maxBodyBytes;
    uint32_t chunkedPercent;    // responses with chunked coding
    uint32_t postPercent;       // requests with a Content-Length body
    uint32_t pipelinedPercent;  // transactions whose request goes out before the previous response
    uint32_t cutPercent;        // chunks that end at a random byte instead of a full segment
    uint32_t segmentBytes;      // full TCP segment payload
};

// Many small transactions: the cost is in the heads.
inline StreamCorpusProfile HeadHeavyProfile() {
    return {"head-heavy", 0x5eed01u, 300, 1, 12, 0, 2048, 25, 8, 10, 20, 1448};
}

// Downloads: bodies up to 256 KiB dominate.
inline StreamCorpusProfile BodyHeavyProfile() {
    return {"body-heavy", 0x5eed02u, 40, 1, 6, 16 << 10, 256 << 10, 30, 5, 0, 20, 1448};
}

inline uint32_t HostDirection(uint32_t direction) { return direction == 0 ? 1 : 2; }

namespace detail {

class CorpusWriter {
public:
    explicit CorpusWriter(uint32_t seed) : random_(seed) {}

    uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(random_() % n); }
    uint32_t Between(uint32_t lo, uint32_t hi) { return lo + Below(hi - lo + 1); }
    bool Percent(uint32_t p) { return Below(100) < p; }

    std::string Token(uint32_t length) {
        static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        std::string text(length, 'x');
        for (char& c : text) c = kAlphabet[Below(sizeof(kAlphabet) - 1)];
        return text;
    }

    std::string Body(uint32_t length) {
        // Text-like bytes, so no body passes for an executable.
        std::string text(length, ' ');
        for (char& c : text) c = static_cast<char>('a' + Below(26));
        return text;
    }

    std::string Request(const std::string& host, uint32_t postPercent) {
        static const char* const kPaths[] = {"/",          "/index.html",      "/static/app.js", "/static/site.css",
                                             "/api/items", "/images/logo.png", "/search",        "/favicon.ico"};
        const bool post = Percent(postPercent);
        std::string path = kPaths[Below(8)];
        if (Percent(40)) {
            // Each draw is a statement of its own: the operands of one + expression are evaluated in
            // no fixed order, so compilers built different corpora. Later operand first, as the
            // behaviour digests were recorded.
            const uint32_t page = Below(50);
            const std::string query = Token(Between(3, 40));
            path += "?q=" + query + "&page=" + std::to_string(page);
        }
        std::string head = std::string(post ? "POST " : "GET ") + path + " HTTP/1.1\r\n";
        head += "Host: " + host + "\r\n";
        head += "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n";
        head += "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,*/*;q=0.8\r\n";
        head += "Accept-Language: en-US,en;q=0.5\r\n";
        head += "Accept-Encoding: gzip, deflate, br\r\n";
        head += "Connection: keep-alive\r\n";
        std::string cookie = "Cookie: session=" + Token(32);
        for (uint32_t i = Below(4); i > 0; --i) cookie += "; pref" + std::to_string(i) + "=" + Token(Between(4, 60));
        head += cookie + "\r\n";
        static const char* const kOptional[] = {
            "Referer: https://www.example.test/previous/page\r\n",
            "Upgrade-Insecure-Requests: 1\r\n",
            "Sec-Fetch-Dest: document\r\n",
            "Sec-Fetch-Mode: navigate\r\n",
            "Sec-Fetch-Site: same-origin\r\n",
            "Cache-Control: max-age=0\r\n",
            "If-None-Match: \"5e1f-61a2b3c4\"\r\n",
            "DNT: 1\r\n",
        };
        // 8 to 15 headers in all: seven above, and Content-Length for a POST.
        const uint32_t optional = Between(post ? 0 : 1, post ? 7 : 8);
        for (uint32_t i = 0; i < optional; ++i) head += kOptional[i];
        if (!post) return head + "\r\n";
        // Later operand first, as in the query above.
        const std::string value = Token(Between(10, 1500));
        const std::string name = Token(Between(10, 200));
        const std::string body = "name=" + name + "&value=" + value;
        return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    std::string Response(const StreamCorpusProfile& profile) {
        const uint32_t roll = Below(100);
        const uint32_t status = roll < 85 ? 200 : roll < 95 ? 304 : 404;
        std::string head = "HTTP/1.1 " + std::to_string(status) +
                           (status == 200   ? " OK\r\n"
                            : status == 304 ? " Not Modified\r\n"
                                            : " Not Found\r\n");
        static const char* const kHeaders[] = {
            "Date: Mon, 04 Mar 2024 10:00:00 GMT\r\n",
            "Server: nginx/1.24.0\r\n",
            "Content-Type: text/html; charset=utf-8\r\n",
            "Cache-Control: public, max-age=3600\r\n",
            "ETag: \"5e1f-61a2b3c4\"\r\n",
            "Last-Modified: Sun, 03 Mar 2024 09:00:00 GMT\r\n",
            "Vary: Accept-Encoding\r\n",
            "X-Cache: HIT from edge\r\n",
            "Set-Cookie: tracking=abcdef0123456789; Path=/; HttpOnly\r\n",
            "Connection: keep-alive\r\n",
            "Keep-Alive: timeout=5, max=100\r\n",
            "Accept-Ranges: bytes\r\n",
            "Expires: Mon, 04 Mar 2024 11:00:00 GMT\r\n",
            "Strict-Transport-Security: max-age=31536000\r\n",
            "X-Content-Type-Options: nosniff\r\n",
            "X-Frame-Options: SAMEORIGIN\r\n",
            "Via: 1.1 edge\r\n",
        };
        // 2 to 18 headers with the framing header.
        const uint32_t count = Between(1, 17);
        for (uint32_t i = 0; i < count; ++i) head += kHeaders[i];
        if (status == 304) return head + "\r\n";
        uint32_t length = 0;
        if (status == 200) {
            const double lo = std::log(static_cast<double>(std::max(profile.minBodyBytes, 1u)));
            const double hi = std::log(static_cast<double>(std::max(profile.maxBodyBytes, 1u)));
            const double at = lo + (hi - lo) * (Below(1u << 20) / static_cast<double>(1u << 20));
            length = profile.minBodyBytes == 0 && Percent(10) ? 0 : static_cast<uint32_t>(std::exp(at));
        } else {
            length = Between(100, 600);
        }
        const std::string body = Body(length);
        if (!Percent(profile.chunkedPercent)) {
            return head + "Content-Length: " + std::to_string(length) + "\r\n\r\n" + body;
        }
        std::string message = head + "Transfer-Encoding: chunked\r\n\r\n";
        char size[16];
        for (uint32_t at = 0; at < length;) {
            const uint32_t piece = std::min(length - at, Between(1024, 16384));
            std::snprintf(size, sizeof(size), "%x\r\n", piece);
            message += size;
            message.append(body, at, piece);
            message += "\r\n";
            at += piece;
        }
        return message + "0\r\n\r\n";
    }

    // Appends the message and cuts it into segments, some of them short.
    void Deliver(StreamConnection& c, uint32_t direction, const std::string& message,
                 const StreamCorpusProfile& profile) {
        const auto base = static_cast<uint32_t>(c.bytes.size());
        c.bytes += message;
        const auto total = static_cast<uint32_t>(message.size());
        for (uint32_t at = 0; at < total;) {
            uint32_t piece = profile.segmentBytes;
            if (Percent(profile.cutPercent)) piece = Between(1, profile.segmentBytes);
            piece = std::min(piece, total - at);
            c.chunks.push_back({direction, base + at, piece, at + piece == total});
            at += piece;
        }
    }

private:
    std::mt19937 random_;
};

}  // namespace detail

inline StreamCorpus GenerateStreamCorpus(const StreamCorpusProfile& profile) {
    detail::CorpusWriter writer(profile.seed);
    StreamCorpus corpus;
    for (uint32_t n = 0; n < profile.connections; ++n) {
        StreamConnection c;
        const std::string host = "www" + std::to_string(n % 17) + ".example.test";
        c.transactions = writer.Between(profile.minTransactions, profile.maxTransactions);
        for (uint32_t t = 0; t < c.transactions; ++t) {
            if (t + 1 < c.transactions && writer.Percent(profile.pipelinedPercent)) {
                // Two requests before their responses.
                writer.Deliver(c, 0, writer.Request(host, 0), profile);
                writer.Deliver(c, 0, writer.Request(host, 0), profile);
                writer.Deliver(c, 1, writer.Response(profile), profile);
                writer.Deliver(c, 1, writer.Response(profile), profile);
                ++t;
                continue;
            }
            writer.Deliver(c, 0, writer.Request(host, profile.postPercent), profile);
            writer.Deliver(c, 1, writer.Response(profile), profile);
        }
        corpus.totalBytes += c.bytes.size();
        corpus.totalChunks += c.chunks.size();
        corpus.totalTransactions += c.transactions;
        corpus.connections.push_back(std::move(c));
    }
    return corpus;
}

}  // namespace quorbench
