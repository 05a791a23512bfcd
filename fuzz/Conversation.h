// SPDX-License-Identifier: MIT
// The connections the differential targets feed the module, decoded from the
// fuzzer's input in one of two forms.
//
// Grammar form (any input not in the text form): byte 0 configuration, byte 1
// host policy, byte 2 cut plan, bytes 3-4 cut seed, then exchanges, each one
// op byte (bits 0-2 the kind, the rest its variant) and the choices it reads:
//   0 a request and its response          4 an upgrade, switched or refused
//   1 2-5 requests packed, then answers   5 raw bytes in either direction
//   2 a 100-continue upload               6 HEAD, 204 and 304 answers
//   3 CONNECT and what the tunnel carries 7 an early answer to an upload
// Requests and responses take their start line, header lines (hostile ones
// too: folds, lines without a colon, bare CRs, long lines, a second start
// line), framing (none, Content-Length, chunked with extensions and trailers,
// duplicate or conflicting lengths, Transfer-Encoding with a length) and body
// from the bytes that follow, each message one cut byte (0 none, 1-127 that
// many bytes after its start, 128-255 before its end). Missing bytes read as
// 0. The cut plan, bits 0-1: the message cuts, every byte (runs of up to 4
// KiB; longer ones in random pieces of up to 65 bytes), random pieces of up
// to 2^(bits 2-4) + 1 bytes, or the random pieces and the message cuts.
//
// Text form, for regression inputs written by hand: the first line "quor-raw",
// then lines of
//   config N | policy N        the two bytes of the grammar form (0x.. or decimal)
//   > [cut N ...|every N]      a run from the client, cut at these offsets
//   < [cut N ...|every N]      a run from the server
//   "C-escaped bytes" [* N]    bytes of the current run, N times
// Escapes: \r \n \t \0 \\ \" \xHH. Other lines are ignored.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "support/ByteSource.h"
#include "support/Sha1.h"

namespace convfuzz {

// Directions as the host numbers them.
constexpr int32_t kClient = 1;
constexpr int32_t kServer = 2;

// The bytes one direction sends before the other answers.
struct Run {
    int32_t direction = kClient;
    // Never empty once decoded. Runs built by the grammar alternate in direction, but the text
    // form may hold two runs in a row from the same side.
    std::string bytes;
    std::vector<size_t> cuts;  // offsets strictly inside bytes, ascending, distinct
};

// A decoded input. The config and policy bytes are only carried along here, and nothing in this
// header interprets them.
struct Connection {
    uint8_t config = 0;
    uint8_t policy = 0;
    std::vector<Run> runs;
};

// Generated connections stop growing here: larger inputs add nothing the
// grammar cannot reach in less. Longer runs are not cut at every byte: one
// call a byte would make an input slow to run for nothing.
constexpr size_t kMaxConnectionBytes = 64 * 1024;
// A run of exactly this length is still cut at every byte; one byte more and Finish falls back to
// random pieces.
constexpr size_t kMaxRunCutAtEveryByte = 4096;

// Gives text that can stand between double quotes on one line. Newlines and quotes are escaped
// because Unquote stops at a bare quote and DecodeText splits its input at each newline.
inline std::string Escaped(std::string_view bytes) {
    std::string text;
    for (const char c : bytes) {
        // Goes through unsigned char so that a byte such as 0x80 is formatted as 80; where char is
        // signed, it would otherwise reach snprintf as a negative int.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '\r':
                text += "\\r";
                break;
            case '\n':
                text += "\\n";
                break;
            case '\t':
                text += "\\t";
                break;
            case '\\':
                text += "\\\\";
                break;
            case '"':
                text += "\\\"";
                break;
            default:
                if (u < 0x20 || u >= 0x7F) {
                    // Room for the backslash, the x, two digits and the terminating NUL. The two
                    // digits are always written out, so a literal digit that follows in the text
                    // is not taken into the escape.
                    char hex[5];
                    std::snprintf(hex, sizeof(hex), "\\x%02x", u);
                    text += hex;
                } else {
                    text += c;
                }
        }
    }
    return text;
}

// The connection in the text form: what a regression file holds.
inline std::string TextForm(const Connection& connection) {
    char number[16];
    std::string text = "quor-raw\n";
    std::snprintf(number, sizeof(number), "0x%02x", connection.config);
    text += "config " + std::string(number) + "\n";
    std::snprintf(number, sizeof(number), "0x%02x", connection.policy);
    text += "policy " + std::string(number) + "\n";
    for (const Run& run : connection.runs) {
        text += run.direction == kClient ? ">" : "<";
        // The first cut is the candidate step. Cuts lie strictly inside the run, so 0 can only
        // mean that there are none, and the next line then never calls back() on an empty vector.
        const size_t step = run.cuts.empty() ? 0 : run.cuts[0];
        // The tail may not be longer than the step, since reading "every" would cut it again. Ten
        // bytes cut at 3, 6 and 9 become "every 3"; cut only at 3 and 6 they leave a tail of 4 and
        // are listed one by one.
        bool even = step != 0 && run.bytes.size() - run.cuts.back() <= step;
        for (size_t i = 0; even && i < run.cuts.size(); ++i) even = run.cuts[i] == step * (i + 1);
        // One or two cuts are written out even when they are evenly spaced; the short form starts
        // at three.
        if (even && run.cuts.size() > 2) {
            text += " every " + std::to_string(step);
        } else if (!run.cuts.empty()) {
            text += " cut";
            for (const size_t cut : run.cuts) text += " " + std::to_string(cut);
        }
        text += "\n\"" + Escaped(run.bytes) + "\"\n";
    }
    return text;
}

// Splits a run at its cuts, or gives it whole when cut is false. The views point into run.bytes,
// so the run must outlive them unchanged. Cuts must ascend, or the unsigned at - from wraps.
// "abcdef" with cuts 2 and 5 gives "ab", "cde" and "f".
inline std::vector<std::string_view> Pieces(const Run& run, bool cut) {
    std::vector<std::string_view> pieces;
    const std::string_view bytes(run.bytes);
    size_t from = 0;
    if (cut) {
        for (const size_t at : run.cuts) {
            pieces.push_back(bytes.substr(from, at - from));
            from = at;
        }
    }
    // The remainder after the last cut, or the whole run without cuts, so the result has at least
    // one piece.
    pieces.push_back(bytes.substr(from));
    return pieces;
}

namespace detail {

using Source = quortest::ByteSource;

// Runs grow as messages are sent; a message of the other direction opens the next run.
class Builder {
public:
    // Bytes sent so far in both directions together. Grammar::Send and the loop in Decode use it
    // to stop growing the connection.
    size_t Size() const { return size_; }

    // Appends a message to the current run, or opens a new run when the direction changes. The cut
    // byte counts within this message, while the stored offset counts from the start of the run.
    void Send(int32_t direction, std::string_view bytes, uint8_t cut = 0) {
        // Returning before a run is opened keeps empty runs out, and lets messages on both sides
        // of an empty one join in the same run.
        if (bytes.empty()) return;
        if (runs_.empty() || runs_.back().direction != direction) runs_.push_back({direction, {}, {}});
        Run& run = runs_.back();
        const size_t start = run.bytes.size();
        run.bytes.append(bytes);
        size_ += bytes.size();
        if (cut == 0) return;
        // Low values count from the front, high ones from the back: in a 10-byte message 4 cuts
        // after 4 bytes, and 130 cuts 130 - 127 = 3 bytes before the end, at 7. A message no
        // longer than the distance from its end gets offset 0, which means no cut.
        const size_t offset = cut < 128 ? cut : bytes.size() > size_t{cut} - 127 ? bytes.size() - (cut - 127) : 0;
        // A cut at or past either end of the message is dropped, so 50 does nothing to a 20-byte
        // message. This keeps each stored offset strictly inside its run.
        if (offset > 0 && offset < bytes.size()) run.cuts.push_back(start + offset);
    }

    // Applies the cut plan to the collected runs and hands them over. Call it once, after the last
    // Send, because it moves the runs out of the builder.
    std::vector<Run> Finish(uint8_t plan, uint16_t seed) {
        const uint32_t mode = plan & 3;
        // Ranges from 2, when the three bits are 0, to 129, when they are 7.
        const size_t most = (size_t{1} << ((plan >> 2) & 7)) + 1;
        // The added 1 matters for seed 0: the xorshift below never leaves state 0, so it would
        // yield nothing but zeros. The state carries on from run to run, and the same plan and
        // seed give the same cuts again.
        uint32_t state = seed * 2654435761u + 1;
        auto random = [&state] {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            return state;
        };
        for (Run& run : runs_) {
            // Length is tested for each run, so under this plan short runs can be cut at every
            // byte while a long one in the same connection gets random pieces.
            if (mode == 1 && run.bytes.size() <= kMaxRunCutAtEveryByte) {
                run.cuts.clear();
                for (size_t at = 1; at < run.bytes.size(); ++at) run.cuts.push_back(at);
            } else if (mode != 0) {
                // Only plan 3 keeps the message cuts and adds random ones to them; the others
                // replace them.
                if (mode != 3) run.cuts.clear();
                // The next line adds 1 to a remainder of this step, so pieces run from 1 byte up
                // to the step itself.
                const size_t step = mode == 1 ? 64 : most;
                // Starting at 1 or more and advancing by at least 1 keeps cuts inside the run and
                // distinct from each other, and makes the loop end even for a one-byte run.
                for (size_t at = 1 + random() % step; at < run.bytes.size(); at += 1 + random() % step)
                    run.cuts.push_back(at);
            }
            // Plan 3 appends random cuts behind the message cuts, so the list is out of order and
            // may hold the same offset twice. Pieces needs it ascending.
            std::sort(run.cuts.begin(), run.cuts.end());
            run.cuts.erase(std::unique(run.cuts.begin(), run.cuts.end()), run.cuts.end());
        }
        // A member is not moved implicitly on return; without std::move all the runs would be
        // copied.
        return std::move(runs_);
    }

private:
    std::vector<Run> runs_;
    size_t size_ = 0;
};

// The modulo makes any input byte a valid index, so byte 30 picks entry 6 of a 24-entry table.
// Adding or reordering entries changes what existing inputs decode to.
template <typename T, size_t N>
const T& Pick(const T (&table)[N], uint8_t choice) {
    return table[choice % N];
}

// What Framed decides about a message: the headers that announce the body and the bytes really
// sent, which need not agree.
struct Body {
    std::string framing;              // the framing header lines, each with its CRLF
    std::vector<std::string> pieces;  // the body as sent: one piece, or one a chunk and the last chunk
};

// One request or response, kept in parts so that Exchange can send the head and pieces of the body
// at different moments.
struct Message {
    std::string method;  // requests only
    // Start line, header lines, framing and the closing blank line. The framing is already in
    // here, which is why Text does not add body.framing again.
    std::string head;
    Body body;
    std::string Text() const {
        std::string text = head;
        for (const std::string& piece : body.pieces) text += piece;
        return text;
    }
};

// Turns input bytes into messages and passes them to the builder. The order of the Byte() calls is
// the input format: adding, dropping or moving one shifts the meaning of everything after it in
// existing inputs. Both references must outlive the object.
class Grammar {
public:
    Grammar(Source& in, Builder& out) : in_(in), out_(out) {}

    // Reads at least the op byte on each call, which is what lets the loop in Decode come to an
    // end. The variant has five bits, 0 to 31.
    void Exchange() {
        const uint8_t op = in_.Byte();
        const uint8_t variant = op >> 3;
        switch (op & 7) {
            case 0: {
                const Message request = Request(true);
                Send(kClient, request.Text());
                // The response needs the request's method, because an answer to HEAD has its body
                // removed by default. Its choices are read before Send reads the cut byte.
                Send(kServer, Response(request.method, true).Text());
                break;
            }
            case 1: {
                std::vector<std::string> methods;
                for (int n = 2 + (variant & 3); n > 0; --n) {
                    const Message request = Request(true);
                    methods.push_back(request.method);
                    Send(kClient, request.Text());
                }
                // All requests go out before the first answer, so they share one client run, and
                // the answers follow in the order of the requests.
                for (const std::string& method : methods) Send(kServer, Response(method, true).Text());
                break;
            }
            case 2: {
                Message request = Request(true, "Expect: 100-continue\r\n");
                // Head and body are sent apart so that interim answers can fall between them. With
                // variant bits 0 and 1 both clear nothing does, and the two end up in the same
                // client run.
                Send(kClient, request.head);
                if (variant & 1) Send(kServer, "HTTP/1.1 100 Continue\r\n\r\n");
                if (variant & 2) Send(kServer, "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n");
                std::string body;
                for (const std::string& piece : request.body.pieces) body += piece;
                // An empty body adds no bytes, but the Send below may still consume its cut byte.
                Send(kClient, body);
                Send(kServer, Response(request.method, true).Text());
                break;
            }
            case 3:
                Connect(variant);
                break;
            case 4:
                Upgrade(variant);
                break;
            case 5:
                // The length is a single byte, so one exchange carries at most 255 raw bytes. They
                // get no framing and may continue whatever message came before.
                Send(variant & 1 ? kServer : kClient, in_.Take(in_.Byte()));
                break;
            case 6: {
                static const char* const kMethods[] = {"HEAD", "GET", "HEAD", "POST"};
                // Variant bit 0 decides whether the request has a body and bits 1-2 choose the
                // method. The status of the answer comes from the bytes Response reads, not from
                // the op.
                const Message request = Request(variant & 1, "", false, Pick(kMethods, variant >> 1));
                Send(kClient, request.Text());
                Send(kServer, Response(request.method, true).Text());
                break;
            }
            default: {
                // The server answers while the upload is still coming.
                Message request = Request(true, "", true);
                Send(kClient, request.head);
                // Number of pieces sent before the answer, from 1 to all of them. With 4 pieces
                // and variant 6 it is 1 + 6 % 4 = 3, so one piece follows the answer; when it
                // equals the count, nothing does.
                const size_t early = request.body.pieces.empty() ? 0 : 1 + variant % request.body.pieces.size();
                std::string first, rest;
                for (size_t i = 0; i < request.body.pieces.size(); ++i)
                    (i < early ? first : rest) += request.body.pieces[i];
                Send(kClient, first);
                Send(kServer, Response(request.method, true).Text());
                Send(kClient, rest);
                break;
            }
        }
    }

private:
    void Send(int32_t direction, std::string_view bytes) {
        // The test comes before the append, so the message that crosses the limit is sent whole
        // and the total may exceed it. Later messages are dropped without reading a cut byte.
        if (out_.Size() >= kMaxConnectionBytes) return;
        out_.Send(direction, bytes, in_.Byte());
    }

    std::string Line(std::string_view text, uint8_t choice) const {
        // Mostly CRLF; sometimes a bare LF, which servers take too.
        return std::string(text) + ((choice & 0x20) ? "\n" : "\r\n");
    }

    // From 1 to 255 * 16 + 1 = 4081 characters, never empty.
    std::string Long(uint8_t size) const { return std::string(size_t{size} * 16 + 1, 'l'); }

    std::string HeaderLine(bool request) {
        static const char* const kRequestLines[] = {
            "User-Agent: ua/1",
            "Referer: http://r.example/",
            "Accept: */*",
            "Cookie: a=b",
            "Connection: keep-alive",
            "X-A: 1",
            "X-A: 1\r\n folded",
            "X-A: 1\r\n\tfolded",
            " folded",
            "no colon",
            "Host : evil",
            "X-C: a\rb",
            "X-B:",
            ": empty name",
            "HTTP/1.1 200 OK",
            "Connection: close",
            "Transfer-Encoding: chunked",
            "Content-Length: 5",
            "X-N: a\0b",
            "Content-Length:\r\n 5",
            "Expect: 100-continue",
            "Upgrade: websocket",
            "Host: second",
            "X-Long: ",
        };
        static const char* const kResponseLines[] = {
            "Content-Type: text/plain",
            "Server: s",
            "Location: /next",
            "Set-Cookie: a=b",
            "Cache-Control: no-cache",
            "X-A: 1",
            "X-A: 1\r\n folded",
            "Server: s\r\n\tfolded",
            " folded",
            "no colon",
            "Content-Length : 2",
            "X-C: a\rb",
            "Connection: close",
            "Transfer-Encoding: chunked",
            "Content-Length: 5",
            "GET / HTTP/1.1",
            "X-Long: ",
            "Keep-Alive: timeout=5",
        };
        const uint8_t choice = in_.Byte();
        std::string text = request ? Pick(kRequestLines, choice) : Pick(kResponseLines, choice);
        // The table's texts end at a NUL; this one goes on after it.
        if (text == "X-N: a") text = std::string("X-N: a\0b", 8);
        // Only this entry reads a second byte, for its length.
        if (text == "X-Long: ") text += Long(in_.Byte());
        // The same byte chooses the text and the line ending: for requests, 5 and 53 both pick
        // entry 5, but 53 has bit 0x20 set and ends in a bare LF.
        return Line(text, choice);
    }

    std::string StartLine(const std::string& method, const std::string& target, uint8_t form) {
        static const char* const kVersions[] = {"HTTP/1.1", "HTTP/1.0", "HTTP/1.1", "HTTP/2.0",
                                                "http/1.1", "HTTP/1.1", "HTTP/1.9", "HTTP/1.1"};
        // The high four bits choose the shape, and values 0-9 give the ordinary line, so most
        // request lines are well formed.
        switch (form >> 4) {
            case 10:
                return method + "\t" + target + " HTTP/1.1\r\n";
            case 11:
                return " " + method + " " + target + " HTTP/1.1\r\n";
            case 12:
                // HTTP/0.9: no version, no head.
                return method + " " + target + "\r\n";
            case 13:
                return method + "  " + target + " HTTP/1.1\r\n";
            case 14:
                return method + " " + target + " HTTP/1.1\n";
            case 15:
                // The low bits of form also choose the method in Request, so the two are tied:
                // 0xF3 gives PUT with HTTP/2.0.
                return method + " " + target + " " + Pick(kVersions, form) + "\r\n";
            default:
                return method + " " + target + " HTTP/1.1\r\n";
        }
    }

    // Bits 0-1 of form choose how the content opens, and letters fill it up to the length, at most
    // 4080. The opening is kept even when it is longer than the length: form 3 with size 0 still
    // gives 7 bytes.
    std::string Content(uint8_t form, uint8_t size) {
        const size_t length = (form & 0x10) ? size_t{size} * 16 : size;
        std::string content;
        switch (form & 3) {
            case 1:
                content = "MZ";
                break;
            case 2:
                // Body bytes that read as a request of their own: a parser that misjudges where
                // the body begins or ends would see another request here.
                content = "GET /blocked HTTP/1.1\r\nHost: h\r\n\r\n";
                break;
            case 3:
                // Looks like the end of a chunked body, so it tells apart a reader that goes by
                // chunk sizes from one that searches for the terminator.
                content = "\r\n0\r\n\r\n";
                break;
            default:
                break;
        }
        while (content.size() < length) content.push_back(static_cast<char>('a' + content.size() % 26));
        if (content.size() > length && (form & 3) == 1) content.resize(std::max<size_t>(length, 2));
        return content;
    }

    // The body in chunked coding: one piece a chunk, the last chunk and
    // trailers as the last piece.
    std::vector<std::string> Chunked(const std::string& content) {
        const uint8_t shape = in_.Byte();
        const size_t count = 1 + (shape & 3);
        std::vector<std::string> pieces;
        size_t at = 0;
        // Stops early when the content runs out, so there can be fewer chunks than count, and none
        // for empty content.
        for (size_t i = 0; i < count && at < content.size(); ++i) {
            const size_t size =
                i + 1 == count ? content.size() - at : std::min(content.size() - at, size_t{in_.Byte()});
            // A chunk of size 0 would end the body in chunked coding. Skipping it still uses up a
            // turn: 10 bytes with count 3 and size bytes 4 and 0 become chunks of 4 and 6.
            if (size == 0) continue;
            std::string sizeLine = quortest::HexNumber(size, shape & 0x04);
            if (shape & 0x08) sizeLine = "00" + sizeLine;
            if (shape & 0x10) sizeLine += ";ext=\"v\"";
            pieces.push_back(sizeLine + "\r\n" + content.substr(at, size) + "\r\n");
            at += size;
        }
        std::string last = (shape & 0x10) ? "0;last\r\n" : "0\r\n";
        if (shape & 0x20) last += "X-Trailer: 1\r\n";
        if (shape & 0x40) last += "X-Other: 2\r\n";
        // Added even for empty content, so a chunked body has at least one piece. The extra CRLF
        // closes the trailer section.
        pieces.push_back(last + "\r\n");
        return pieces;
    }

    // Chooses content and framing together and may make them disagree. Bytes are read in the order
    // framing, form, size, then the choices of Chunked; forced chunking skips the first and a
    // message without a body skips the size.
    Body Framed(bool withBody, bool forceChunked) {
        const uint8_t framing = forceChunked ? 2 : in_.Byte();
        const uint8_t form = in_.Byte();
        const std::string content = withBody ? Content(form, in_.Byte()) : std::string();
        // The length before any chunked coding. Framings that send both headers therefore announce
        // 5 for content that takes up 15 bytes as a single plain chunk with its terminator.
        const std::string n = std::to_string(content.size());
        Body body;
        bool chunked = false;
        switch (framing % 13) {
            // No header announces a body, yet any content is still sent. After a request those
            // bytes stand where the next request would begin.
            case 0:
                break;
            case 1:
            case 2:
                if (framing % 13 == 1) {
                    body.framing = "Content-Length: " + n + "\r\n";
                } else {
                    body.framing = "Transfer-Encoding: chunked\r\n";
                    chunked = true;
                }
                break;
            case 3:
                body.framing = "Content-Length: " + n + "\r\nContent-Length: " + n + "\r\n";
                break;
            case 4:
                // The second length is 3 too high: 5 bytes of content are announced as 5 and as 8.
                body.framing =
                    "Content-Length: " + n + "\r\nContent-Length: " + std::to_string(content.size() + 3) + "\r\n";
                break;
            case 5:
                body.framing = "Transfer-Encoding: chunked\r\nContent-Length: " + n + "\r\n";
                chunked = true;
                break;
            case 6:
                body.framing = "Transfer-Encoding: gzip, chunked\r\n";
                chunked = true;
                break;
            case 7:
                body.framing = "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n";
                chunked = true;
                break;
            case 8:
                body.framing = "Content-Length : " + n + "\r\n";
                break;
            case 9:
                body.framing = "Transfer-Encoding: Chunked\r\n";
                chunked = true;
                break;
            case 10:
                body.framing = "Content-Length: " + n + ", " + n + "\r\n";
                break;
            case 11:
                body.framing = "Transfer-Encoding:\r\n chunked\r\n";
                chunked = true;
                break;
            default:
                body.framing = "Content-Length: +" + n + "\r\n";
                break;
        }
        // Whether the bytes are coded depends on this flag, not on the header text, so odd
        // spellings of Transfer-Encoding still come with a chunked body.
        if (chunked) {
            body.pieces = Chunked(content);
        } else if (!content.empty()) {
            body.pieces.push_back(content);
        }
        return body;
    }

    // Builds a request from the input. A given method replaces the chosen one, but form is still
    // read and still shapes the start line. The extra text must consist of whole header lines with
    // their line ends.
    Message Request(bool withBody, const std::string& extra = "", bool forceChunked = false,
                    const char* method = nullptr) {
        static const char* const kMethods[] = {"GET",     "POST", "HEAD",     "PUT",   "OPTIONS", "DELETE",
                                               "PURGE",   "POST", "PROPFIND", "PATCH", "get",     "M-SEARCH",
                                               "X!#$%&'", "GET",  "POST",     "LINK"};
        static const char* const kTargets[] = {"/",
                                               "/a",
                                               "/blocked",
                                               "/replace",
                                               "/rewrite",
                                               "/stop",
                                               "/handled",
                                               "http://abs.example/p",
                                               "/a?q=1&r=%2F",
                                               "/%2e%2e/blocked",
                                               "//x",
                                               "/x.exe",
                                               "*",
                                               "/reset",
                                               "http://abs.example:8080/blocked?x",
                                               "/long/"};
        const uint8_t form = in_.Byte();
        const uint8_t targetChoice = in_.Byte();
        const uint8_t lines = in_.Byte();
        Message message;
        message.method = method != nullptr ? method : Pick(kMethods, form);
        std::string target = Pick(kTargets, targetChoice);
        if (target == "/long/") target += Long(in_.Byte());
        message.head = StartLine(message.method, target, form);
        // Bit 3 set leaves Host out; the low three bits add 0 to 7 lines from the table, which may
        // bring in a Host of their own.
        if ((lines & 0x08) == 0) message.head += "Host: h\r\n";
        for (int n = lines & 7; n > 0; --n) message.head += HeaderLine(true);
        message.head += extra;
        // The body is decided before the head is finished, because its framing lines must go in
        // ahead of the blank line.
        message.body = Framed(withBody, forceChunked);
        message.head += message.body.framing;
        // Lets a header line follow the framing, so a second Content-Length or a folded line can
        // come right after it.
        if (lines & 0x10) message.head += HeaderLine(true);
        message.head += (lines & 0x20) ? "\n" : "\r\n";
        return message;
    }

    // Builds the answer to a request with the given method. One byte sets status, version and
    // reason: 0x82 gives "HTTP/1.0 204 X". The second byte sets the number of header lines and the
    // flags used below.
    Message Response(const std::string& method, bool allowBody) {
        static const int kStatuses[] = {200, 200, 204, 304, 404, 200, 206, 500, 302, 100, 103, 200, 201, 410, 199, 999};
        static const char* const kVersions[] = {"HTTP/1.1", "HTTP/1.1", "HTTP/1.0", "HTTP/1.1", "HTTP/2", "HTTP/1.1"};
        const uint8_t statusChoice = in_.Byte();
        const uint8_t lines = in_.Byte();
        const int status = Pick(kStatuses, statusChoice);
        Message message;
        message.head = std::string(Pick(kVersions, statusChoice >> 4)) + " " + std::to_string(status) +
                       ((statusChoice & 0x80) ? " X\r\n" : " OK\r\n");
        for (int n = lines & 7; n > 0; --n) message.head += HeaderLine(false);
        // HEAD, 1xx, 204 and 304 answers carry no body, unless the server lies.
        const bool bodiless = method == "HEAD" || status < 200 || status == 204 || status == 304;
        // Framing is chosen even when the body is then removed, so an answer to HEAD can announce
        // a length without sending the bytes.
        Body body = Framed(allowBody, false);
        if (bodiless && (lines & 0x40) == 0) body.pieces.clear();
        message.head += body.framing;
        message.head += (lines & 0x20) ? "\n" : "\r\n";
        message.body = body;
        // The answer that follows may be interim too and add yet another. This ends with the input
        // at the latest, because missing bytes read as 0 and choice 0 is status 200.
        if (status < 200 && (lines & 0x80)) {
            // The final answer after the interim one.
            Message final = Response(method, allowBody);
            // Appended as a piece of the interim answer, so both leave as one message and share a
            // single cut byte.
            message.body.pieces.push_back(final.Text());
        }
        return message;
    }

    // Variant bits 0-1 choose the authority, bits 2-3 the answer and bit 4 what follows. Variant
    // 20 asks for h:443, is answered 407 and still goes on to send the binary bytes.
    void Connect(uint8_t variant) {
        static const char* const kAuthorities[] = {"h:443", "h:80", "abs.example:8080", "h"};
        const std::string authority = Pick(kAuthorities, variant);
        Send(kClient, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
        switch ((variant >> 2) & 3) {
            case 0:
                Send(kServer, "HTTP/1.1 200 Connection established\r\n\r\n");
                break;
            case 1:
                Send(kServer, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 2\r\n\r\nno");
                break;
            case 2:
                // HTTP has a client ignore Content-Length in a successful answer to CONNECT, so
                // the bytes that follow belong to the tunnel.
                Send(kServer, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
                break;
            default:
                Send(kServer, Response("CONNECT", true).Text());
                break;
        }
        if ((variant & 0x10) == 0) {
            // HTTP inside the tunnel.
            const Message request = Request(true);
            Send(kClient, request.Text());
            Send(kServer, Response(request.method, true).Text());
        } else {
            // The length is given because the literal contains a NUL; without it the string would
            // stop after three bytes. The count has to change along with the literal.
            Send(kClient, std::string("\x16\x03\x01\x00\x05hello", 10));
            Send(kServer, std::string("\x16\x03\x03\x00\x02hi", 7));
        }
    }

    void Upgrade(uint8_t variant) {
        // Framed still picks a framing for a request without a body, so a chunked one sends its
        // last chunk ahead of the server's answer.
        Message request = Request(false, "Connection: Upgrade\r\nUpgrade: websocket\r\n");
        Send(kClient, request.Text());
        if (variant & 1) {
            Send(kServer, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
            Send(kClient, std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11));
            Send(kServer, std::string("\x81\x05hello", 7));
        } else {
            Send(kServer, Response(request.method, true).Text());
        }
        // Independent of bit 0: these HTTP messages may follow a refused upgrade, or arrive on a
        // connection that has already switched.
        if (variant & 2) {
            const Message after = Request(true);
            Send(kClient, after.Text());
            Send(kServer, Response(after.method, true).Text());
        }
    }

    Source& in_;
    Builder& out_;
};

// ---- Text form ---------------------------------------------------------------------

inline bool ParseNumber(std::string_view text, size_t* value) {
    size_t result = 0;
    int base = 10;
    // Needs at least one digit after the prefix; "0x" alone is read as decimal and fails at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return false;
    for (const char c : text) {
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : 99;
        // One test rejects both characters that are no digit, which map to 99, and the letters a-f
        // in a decimal number.
        if (digit >= base) return false;
        result = result * base + digit;
        // Checked after each digit, so the result cannot overflow however long the text is. The
        // largest value accepted is 1048576, and on failure *value stays as it was.
        if (result > kMaxConnectionBytes * 16) return false;
    }
    *value = result;
    return true;
}

// Splits at spaces and tabs without yielding empty words. The words are views into the line and
// live only as long as its text.
inline std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        const size_t from = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
        if (at > from) words.push_back(line.substr(from, at - from));
    }
    return words;
}

// One quoted string and its repeat count; false when the line is none.
inline bool Unquote(std::string_view line, std::string* bytes) {
    // The quote must be the very first character: an indented string is no string and is ignored.
    if (line.empty() || line[0] != '"') return false;
    std::string text;
    size_t at = 1;
    // Correct for hex digits only, so the caller tests both characters with isxdigit first.
    auto hex = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c - 'A' + 10;
    };
    for (; at < line.size() && line[at] != '"'; ++at) {
        // A backslash that ends the line has nothing to escape and is kept as it is. A missing
        // closing quote is accepted too, as the loop also ends with the line.
        if (line[at] != '\\' || at + 1 == line.size()) {
            text.push_back(line[at]);
            continue;
        }
        const char e = line[++at];
        switch (e) {
            case 'r':
                text.push_back('\r');
                break;
            case 'n':
                text.push_back('\n');
                break;
            case 't':
                text.push_back('\t');
                break;
            case '0':
                text.push_back('\0');
                break;
            case 'x':
                // Takes exactly two digits, so "\x411" is the byte 0x41 followed by the character
                // 1. With fewer digits only the x is kept and the rest is read as plain text.
                if (at + 2 < line.size() && std::isxdigit(static_cast<unsigned char>(line[at + 1])) &&
                    std::isxdigit(static_cast<unsigned char>(line[at + 2]))) {
                    text.push_back(static_cast<char>(hex(line[at + 1]) * 16 + hex(line[at + 2])));
                    at += 2;
                } else {
                    text.push_back('x');
                }
                break;
            default:
                // Covers the escaped backslash and quote, and lets an unknown escape stand for its
                // own character.
                text.push_back(e);
        }
    }
    size_t repeat = 1;
    const std::vector<std::string_view> rest = Words(at < line.size() ? line.substr(at + 1) : std::string_view());
    // Anything after the quote other than "* N" with a readable N leaves the string in once; "* 0"
    // adds nothing.
    if (rest.size() == 2 && rest[0] == "*" && !ParseNumber(rest[1], &repeat)) repeat = 1;
    // Bounds what a short line can expand to: 100 bytes repeated 1000 times are held to 65536 /
    // 100 = 655 copies. The max avoids dividing by zero for an empty string.
    repeat = std::min(repeat, kMaxConnectionBytes / std::max<size_t>(text.size(), 1));
    for (size_t i = 0; i < repeat; ++i) bytes->append(text);
    return true;
}

// Reads the lines after the marker in a single pass, then works out the cuts once the length of
// each run is known.
inline Connection DecodeText(std::string_view text) {
    Connection connection;
    // The cuts asked for on a run line. They wait here because the bytes they apply to come on
    // later lines. There is one plan per run, at the same index.
    struct Plan {
        std::vector<size_t> cuts;
        size_t every = 0;
    };
    std::vector<Plan> plans;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        const std::vector<std::string_view> words = Words(line);
        if (words.empty()) continue;
        size_t value = 0;
        if (words[0] == "config" && words.size() > 1 && ParseNumber(words[1], &value)) {
            // Only the low eight bits are kept, so 0x1ff becomes 0xff.
            connection.config = static_cast<uint8_t>(value);
        } else if (words[0] == "policy" && words.size() > 1 && ParseNumber(words[1], &value)) {
            connection.policy = static_cast<uint8_t>(value);
        } else if (words[0] == ">" || words[0] == "<") {
            connection.runs.push_back({words[0] == ">" ? kClient : kServer, {}, {}});
            Plan plan;
            const bool every = words.size() > 1 && words[1] == "every";
            // Starts at 2 because word 1 is the keyword. Words that are no number are skipped, and
            // of several numbers after "every" the last one counts.
            for (size_t i = 2; i < words.size(); ++i) {
                if (!ParseNumber(words[i], &value)) continue;
                if (every) {
                    plan.every = value;
                } else {
                    plan.cuts.push_back(value);
                }
            }
            plans.push_back(plan);
        } else if (!connection.runs.empty() && connection.runs.back().bytes.size() < kMaxConnectionBytes) {
            // Reached only after a first run line and while that run is below the limit, which
            // holds here for each run and not for the whole connection. The result is ignored, so
            // a line that is no string has no effect.
            Unquote(line, &connection.runs.back().bytes);
        }
    }
    // Must come before the empty runs are erased, since erasing shifts the runs and plans[i] would
    // no longer belong to runs[i].
    for (size_t i = 0; i < connection.runs.size(); ++i) {
        Run& run = connection.runs[i];
        std::vector<size_t> cuts = plans[i].cuts;
        if (plans[i].every != 0) {
            // Stops short of the end, so "every 4" over 10 bytes cuts at 4 and 8 and leaves a tail
            // of 2.
            for (size_t c = plans[i].every; c < run.bytes.size(); c += plans[i].every) cuts.push_back(c);
        }
        std::sort(cuts.begin(), cuts.end());
        for (const size_t c : cuts) {
            // Offsets from the file may be 0, past the end or repeated; this restores what Run
            // promises. Comparing with the last kept cut finds duplicates only because the list
            // was just sorted.
            if (c > 0 && c < run.bytes.size() && (run.cuts.empty() || run.cuts.back() != c)) run.cuts.push_back(c);
        }
    }
    // A run without bytes is no run.
    std::erase_if(connection.runs, [](const Run& run) { return run.bytes.empty(); });
    return connection;
}

}  // namespace detail

// The newline is part of the marker: an input that begins with the word but no line end right
// after it is decoded by the grammar.
constexpr std::string_view kTextMarker = "quor-raw\n";

// Any input decodes to some connection, and the same bytes give the same one. In the grammar form,
// an input with nothing after its five leading bytes has no runs.
inline Connection Decode(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.starts_with(kTextMarker)) return detail::DecodeText(input.substr(kTextMarker.size()));
    detail::Source in(data, size);
    Connection connection;
    connection.config = in.Byte();
    connection.policy = in.Byte();
    const uint8_t plan = in.Byte();
    const uint16_t seed = static_cast<uint16_t>(in.Byte() | (in.Byte() << 8));
    detail::Builder builder;
    detail::Grammar grammar(in, builder);
    while (!in.empty() && builder.Size() < kMaxConnectionBytes) grammar.Exchange();
    // Cuts are laid only now, because a run can keep growing until the last exchange has been
    // sent.
    connection.runs = builder.Finish(plan, seed);
    return connection;
}

}  // namespace convfuzz
