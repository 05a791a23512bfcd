// SPDX-License-Identifier: MIT
#include "e2e/CorpusGenerator.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "support/Sha1.h"

namespace quortest {

CorpusProfile HeadsProfile() { return {"generated-heads", 0x68656164735eedULL, 1600, 12, 3, 14, 2048, 20, 4, 25, 0}; }

CorpusProfile MixedProfile() {
    return {"generated-mixed", 0x6d697865645eedULL, 320, 8, 1, 10, 256 << 10, 35, 15, 15, 6};
}

namespace {

// splitmix64: the same numbers everywhere, unlike the distributions of <random>.
// Each full expression draws once at most: the order in which the operands of
// + or a call's arguments are evaluated differs between compilers.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}

    uint64_t Next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(Next() % n); }
    uint32_t Between(uint32_t lo, uint32_t hi) { return lo + Below(hi - lo + 1); }
    bool Percent(uint32_t p) { return Below(100) < p; }
    // Every power of two up to max as likely as the next: small values are
    // common and large ones still come.
    uint32_t LogUniform(uint32_t max) {
        uint32_t bits = 0;
        while (bits < 31 && (uint32_t{1} << bits) <= max) ++bits;
        const uint32_t e = Below(bits + 1);
        if (e == 0) return 0;
        const uint32_t low = uint32_t{1} << (e - 1);
        return std::min(max, low + Below(low));
    }
    template <typename T, size_t N>
    const T& Pick(const T (&table)[N]) {
        return table[Below(N)];
    }

private:
    uint64_t state_;
};

const char* const kWords[] = {"index", "static", "api",    "v2",     "img",   "assets", "news", "user",
                              "cart",  "search", "js",     "css",    "fonts", "media",  "feed", "item",
                              "login", "about",  "detail", "thumbs", "cdn",   "video",  "docs", "list"};
const char* const kHosts[] = {"www.example.com", "static.example.net", "api.example.org", "cdn.example.test",
                              "shop.example",    "news.example.com",   "img.example.net", "10.1.2.3:8080"};
const char* const kAgents[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36",
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148",
    "curl/8.5.0",
    "Wget/1.21.4",
    "python-requests/2.31.0",
};
const char* const kTypes[] = {"text/html; charset=utf-8", "application/json", "text/css",
                              "application/javascript",   "image/png",        "text/plain"};

// Text-like bytes (never MZ at the start), or any byte values.
std::string Filler(Random& random, size_t length, bool binary) {
    std::string bytes(length, '\0');
    uint64_t word = 0;
    for (size_t i = 0; i < length; ++i) {
        if (i % 8 == 0) word = random.Next();
        const auto byte = static_cast<unsigned char>(word >> (i % 8 * 8));
        bytes[i] = binary ? static_cast<char>(byte) : static_cast<char>(byte % 4 == 0 ? ' ' : 'a' + byte % 26);
    }
    return bytes;
}

std::string Token(Random& random, size_t length) {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string text(length, 'x');
    for (char& c : text) c = kAlphabet[random.Below(sizeof(kAlphabet) - 1)];
    return text;
}

struct Transaction {
    std::string requestHead;
    std::string requestBody;  // framed as the head says
    bool expectContinue = false;
    std::string response;  // interim answers included
    bool closes = false;   // the connection ends after it
};

class ConnectionWriter {
public:
    ConnectionWriter(const CorpusProfile& profile, Random& random) : profile_(profile), random_(random) {
        host_ = random_.Pick(kHosts);
        agent_ = random_.Pick(kAgents);
    }

    Transaction Make(bool last) {
        Transaction t;
        const bool upload = random_.Percent(profile_.uploadPercent);
        static const char* const kPlain[] = {"GET", "GET", "GET",  "GET",     "GET",    "GET",
                                             "GET", "GET", "HEAD", "OPTIONS", "DELETE", "GET"};
        const std::string method = upload ? (random_.Percent(75) ? "POST" : "PUT") : random_.Pick(kPlain);
        const bool revalidate = method == "GET" && random_.Percent(8);
        t.closes = last && random_.Percent(30);

        std::string head = method + " " + Target();
        head += random_.Percent(3) ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
        head += "Host: " + host_ + "\r\n";
        for (uint32_t n = random_.Between(profile_.minHeaderLines, profile_.maxHeaderLines); n > 0; --n)
            head += RequestLine();
        if (revalidate) head += "If-None-Match: \"" + Token(random_, 16) + "\"\r\n";
        if (t.closes) head += "Connection: close\r\n";
        if (upload) {
            const uint32_t length = random_.LogUniform(64 << 10);
            const std::string body = Filler(random_, length, random_.Percent(20));
            head += "Content-Type: application/x-www-form-urlencoded\r\n";
            if (random_.Percent(25)) {
                head += "Transfer-Encoding: chunked\r\n";
                t.requestBody = Chunked(body);
            } else {
                head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
                t.requestBody = body;
            }
            t.expectContinue = !body.empty() && random_.Percent(20);
            if (t.expectContinue) head += "Expect: 100-continue\r\n";
        }
        t.requestHead = head + "\r\n";
        t.response = Response(method, revalidate, t.closes);
        if (t.expectContinue) t.response = "HTTP/1.1 100 Continue\r\n\r\n" + t.response;
        return t;
    }

private:
    std::string Target() {
        std::string path;
        if (random_.Percent(3)) path += "/pass";
        for (uint32_t n = random_.Between(1, 5); n > 0; --n) path += "/" + std::string(random_.Pick(kWords));
        if (random_.Percent(40)) path += random_.Percent(50) ? ".html" : ".js";
        if (random_.Percent(30)) {
            path += "?q=" + Token(random_, random_.Between(1, 24));
            path += "&page=" + std::to_string(random_.Below(50));
            if (random_.Percent(10)) path += "&x=%2F" + Token(random_, 6) + "%20y";
        }
        return random_.Percent(5) ? "http://" + host_ + path : path;
    }

    std::string RequestLine() {
        switch (random_.Below(16)) {
            case 0:
                return "User-Agent: " + agent_ + "\r\n";
            case 1:
                return "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n";
            case 2:
                return "Accept-Language: en-US,en;q=0.5\r\n";
            case 3:
                return "Accept-Encoding: gzip, deflate, br\r\n";
            case 4:
                return "Referer: http://" + host_ + "/" + random_.Pick(kWords) + "\r\n";
            case 5: {
                std::string cookie = "Cookie: ";
                for (uint32_t n = random_.Between(1, 12); n > 0; --n) {
                    cookie += Token(random_, random_.Between(2, 8)) + "=";
                    cookie += Token(random_, random_.Between(4, 48)) + "; ";
                }
                cookie.resize(cookie.size() - 2);
                return cookie + "\r\n";
            }
            case 6:
                return "Cache-Control: max-age=0\r\n";
            case 7:
                return "Connection: keep-alive\r\n";
            case 8:
                return "X-Requested-With: XMLHttpRequest\r\n";
            case 9:
                return "Sec-Fetch-Mode: navigate\r\n";
            case 10:
                return "Authorization: Bearer " + Token(random_, random_.Between(20, 200)) + "\r\n";
            case 11:
                return "X-Forwarded-For: 198.51.100." + std::to_string(random_.Below(255)) + "\r\n";
            case 12:
                return "Origin: http://" + host_ + "\r\n";
            case 13:
                return "DNT: 1\r\n";
            case 14:
                return "If-Modified-Since: Sat, 02 Jan 2027 03:00:00 GMT\r\n";
            default:
                const std::string name = "X-Trace-" + Token(random_, 4);
                return name + ": " + Token(random_, random_.Between(1, 64)) + "\r\n";
        }
    }

    // The body in chunked coding: sizes of every scale, now and then an
    // extension, upper-case digits or a trailer.
    std::string Chunked(const std::string& body) {
        std::string coded;
        const bool upper = random_.Percent(20);
        for (size_t at = 0; at < body.size();) {
            const size_t n = std::min<size_t>(body.size() - at, 1 + random_.LogUniform(16384));
            coded += HexNumber(n, upper) + (random_.Percent(5) ? ";ext=v" : "") + "\r\n";
            coded.append(body, at, n);
            coded += "\r\n";
            at += n;
        }
        coded += "0\r\n";
        if (random_.Percent(10)) coded += "X-Checksum: " + Token(random_, 12) + "\r\n";
        return coded + "\r\n";
    }

    std::string Response(const std::string& method, bool revalidate, bool closes) {
        static const int kStatuses[] = {200, 200, 200, 200, 200, 200, 200, 200, 200, 200,
                                        200, 200, 200, 200, 204, 301, 302, 404, 206, 500};
        int status = revalidate && random_.Percent(70) ? 304 : random_.Pick(kStatuses);
        if (method == "OPTIONS") status = 204;
        const bool bodiless = method == "HEAD" || status == 204 || status == 304;
        const bool executable = status == 200 && random_.Percent(profile_.executablePercent);
        const uint32_t length =
            status == 200 || status == 206 ? random_.LogUniform(profile_.maxBodyBytes) : random_.LogUniform(512);
        std::string body;
        const char* type = random_.Pick(kTypes);
        if (executable) {
            body = "MZ" + Filler(random_, std::max<uint32_t>(length, 64), true);
            type = random_.Percent(50) ? "application/octet-stream" : "application/x-msdownload";
        } else {
            body = Filler(random_, length, std::string_view(type) == "image/png");
        }

        std::string text;
        if (random_.Percent(2)) text += "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n";
        static const char* const kReasons[] = {
            "OK",        "No Content",      "Moved Permanently", "Found",
            "Not Found", "Partial Content", "Not Modified",      "Internal Server Error"};
        const char* reason = status == 200   ? kReasons[0]
                             : status == 204 ? kReasons[1]
                             : status == 301 ? kReasons[2]
                             : status == 302 ? kReasons[3]
                             : status == 404 ? kReasons[4]
                             : status == 206 ? kReasons[5]
                             : status == 304 ? kReasons[6]
                                             : kReasons[7];
        // A response read to the close ends the connection.
        const bool toClose = closes && !bodiless && random_.Percent(40);
        text += std::string(toClose && random_.Percent(50) ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(status) + " " +
                reason + "\r\n";
        text += "Server: " + std::string(random_.Percent(50) ? "nginx/1.24.0" : "Apache/2.4.58 (Unix)") + "\r\n";
        text += "Date: Sat, 02 Jan 2027 03:" + std::to_string(10 + random_.Below(50));
        text += ":" + std::to_string(10 + random_.Below(50)) + " GMT\r\n";
        if (!bodiless || method == "HEAD") text += "Content-Type: " + std::string(type) + "\r\n";
        if (status == 301 || status == 302) text += "Location: http://" + host_ + "/" + random_.Pick(kWords) + "\r\n";
        if (random_.Percent(30)) text += "ETag: \"" + Token(random_, 16) + "\"\r\n";
        if (random_.Percent(20)) text += "Set-Cookie: sid=" + Token(random_, 32) + "; Path=/; HttpOnly\r\n";
        if (random_.Percent(30))
            text += "Cache-Control: public, max-age=" + std::to_string(random_.Below(86400)) + "\r\n";
        if (random_.Percent(15)) text += "Vary: Accept-Encoding\r\n";
        if (status == 206) text += "Content-Range: bytes 0-" + std::to_string(body.size()) + "/*\r\n";
        if (closes) text += "Connection: close\r\n";
        if (bodiless) {
            // A HEAD answer names the length of the body it does not send.
            if (method == "HEAD") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
            return text + "\r\n";
        }
        if (toClose) return text + "\r\n" + body;
        if (random_.Percent(profile_.chunkedPercent))
            return text + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(body);
        return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    const CorpusProfile& profile_;
    Random& random_;
    std::string host_;
    std::string agent_;
};

// Adds one direction's bytes as QuorScanData calls, cut in one of several ways.
class ChunkCutter {
public:
    ChunkCutter(DigestCorpus* corpus, Random& random) : corpus_(corpus), random_(random) {}

    void Flight(int32_t direction, const std::string& bytes) {
        if (bytes.empty()) return;
        std::vector<size_t> cuts;
        const uint32_t style = random_.Below(100);
        if (style < 42) {
            static const uint32_t kSegments[] = {1448, 1448, 1448, 1360, 536, 8192};
            const uint32_t segment = random_.Pick(kSegments);
            for (size_t at = segment; at < bytes.size(); at += segment) cuts.push_back(at);
        } else if (style < 62) {
            for (size_t at = random_.Between(1, 2048); at < bytes.size(); at += random_.Between(1, 2048))
                cuts.push_back(at);
        } else if (style < 72) {
            // Whole, as one read of a host with large buffers takes it.
        } else if (style < 84) {
            // Around the end of each head: the blank line cut from its head,
            // the body's first bytes cut from the rest.
            for (size_t at = bytes.find("\r\n\r\n"); at != std::string::npos; at = bytes.find("\r\n\r\n", at + 4)) {
                cuts.push_back(at + random_.Below(4));
                cuts.push_back(at + 4 + random_.Below(3));
            }
        } else if (style < 97) {
            // Small pieces through the start of the first head, or single
            // bytes; full segments after them.
            const size_t most = style < 95 ? 16 : 1;
            const size_t small = std::min<size_t>(bytes.size(), style < 95 ? 256 : 128);
            size_t at = random_.Between(1, most);
            for (; at < small; at += random_.Between(1, most)) cuts.push_back(at);
            for (at += 1448; at < bytes.size(); at += 1448) cuts.push_back(at);
        } else {
            cuts.push_back(random_.Below(static_cast<uint32_t>(std::min<size_t>(bytes.size(), 0xFFFFFFFFu))));
        }
        // No call larger than 64 KiB.
        std::vector<size_t> all = cuts;
        for (size_t at = 65536; at < bytes.size(); at += 65536) all.push_back(at);
        std::sort(all.begin(), all.end());
        size_t from = 0;
        for (const size_t at : all) {
            if (at <= from || at >= bytes.size()) continue;
            Add(direction, std::string_view(bytes).substr(from, at - from));
            from = at;
        }
        Add(direction, std::string_view(bytes).substr(from));
    }

private:
    void Add(int32_t direction, std::string_view bytes) {
        DigestConnection& connection = corpus_->connections.back();
        connection.chunks.push_back({direction, static_cast<uint32_t>(bytes.size()), corpus_->bytes.size()});
        corpus_->bytes.append(bytes);
        corpus_->payloadBytes += bytes.size();
        ++corpus_->chunkCount;
    }

    DigestCorpus* corpus_;
    Random& random_;
};

}  // namespace

DigestCorpus GenerateCorpus(const CorpusProfile& profile) {
    DigestCorpus corpus;
    corpus.name = profile.name;
    Random random(profile.seed);
    ChunkCutter cutter(&corpus, random);
    for (uint32_t c = 0; c < profile.connections; ++c) {
        corpus.connections.emplace_back();
        ConnectionWriter writer(profile, random);
        const uint32_t count = random.Between(1, profile.maxTransactions);
        std::vector<Transaction> transactions;
        for (uint32_t i = 0; i < count; ++i) transactions.push_back(writer.Make(i + 1 == count));

        for (size_t i = 0; i < transactions.size();) {
            const Transaction& first = transactions[i];
            if (first.expectContinue) {
                // The body waits for the interim answer.
                const size_t interim = first.response.find("\r\n\r\n") + 4;
                cutter.Flight(1, first.requestHead);
                cutter.Flight(2, first.response.substr(0, interim));
                cutter.Flight(1, first.requestBody);
                cutter.Flight(2, first.response.substr(interim));
                ++i;
                continue;
            }
            // Pipelined: several requests leave before the first answer.
            size_t end = i + 1;
            if (random.Percent(profile.pipelinedPercent)) {
                const size_t most = i + random.Between(2, 4);
                while (end < transactions.size() && end < most && !transactions[end].expectContinue) ++end;
            }
            std::string requests;
            std::string responses;
            for (size_t k = i; k < end; ++k) {
                requests += transactions[k].requestHead + transactions[k].requestBody;
                responses += transactions[k].response;
            }
            cutter.Flight(1, requests);
            cutter.Flight(2, responses);
            i = end;
        }
    }
    return corpus;
}

}  // namespace quortest
