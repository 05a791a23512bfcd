// SPDX-License-Identifier: MIT
// Message boundaries against llhttp: a connection from Conversation.h is fed
// run by run to one session and, in the same order, to two strict llhttp
// parsers (no lenient flag), one a direction, the response parser told what
// it answers as a client is: no body after HEAD, 1xx, 204 and 304, the end of
// HTTP after a 2xx to CONNECT or a 101. Where llhttp reads a direction to
// its end without an error, every message it finds, up to a switch of
// protocol, must be scanned by the module in that order: the request line's
// method and target or the status code, and the body (the body item; when
// the record is marked cut at the limit, a prefix of llhttp's body). Each
// response record names the request llhttp pairs it with, and a digest the
// module hands over is the SHA-1 of its own message's body; a response body
// that begins with MZ must come with one, since the host asks for digests in
// every record. A module that stops (result 9) for a tunnel, an upgrade,
// HTTP/2 or a verdict (as its trace channel names the cause) owes no scans
// after the stop; any other difference traps, after the transcripts and
// the input in its text form went to stderr (QUOR_FUZZ_VERBOSE prints them
// for every input). Not compared, since llhttp's reading is its own: a
// connection whose requests hold an HTTP/0.9 request line (llhttp reads
// header lines after it, where servers take the line for a message of its
// own) and the head a direction ends in (what llhttp makes of it depends on
// bytes that never came).
//
// The configuration and host policy bytes of the input are not used: body
// limits are far above what the grammar sends, header lines as many, and
// response bodies are scanned once, complete.
#include <gtest/gtest.h>
#include <llhttp.h>
#include <quorhttp/quorhttp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Conversation.h"
#include "platform/LibraryEntry.h"
#include "trace/Trace.h"
#include "trace/TraceMessages.h"
#include "support/ExportHarness.h"
#include "support/Failure.h"
#include "support/Sha1.h"

namespace {

using convfuzz::Connection;
using convfuzz::Escaped;
using convfuzz::Run;
using quortest::FakeHost;
using Digest = std::array<uint8_t, SCAN_DIGEST_SIZE>;

Digest Sha1(std::string_view bytes) {
    const std::optional<Digest> digest = quortest::ReferenceSha1(bytes);
    if (!digest) std::abort();
    return *digest;
}

std::string Shown(std::string_view bytes) {
    if (bytes.size() <= 200) return "\"" + Escaped(bytes) + "\"";
    return "\"" + Escaped(bytes.substr(0, 140)) + "\"...(" + std::to_string(bytes.size()) + " bytes)...\"" +
           Escaped(bytes.substr(bytes.size() - 40)) + "\"";
}

// ---- llhttp's reading -----------------------------------------------------------

struct ReferenceMessage {
    std::string method;  // requests: the method token as sent
    std::string target;
    int status = 0;  // responses
    std::string body;
    bool headComplete = false;
    bool complete = false;
    size_t answers = 0;  // responses: the index of the request they answer
    bool interim = false;
};

class Reference;

// One direction's parser. Requests go first in each exchange, so a response
// head finds the request it answers already read, or it answers none that
// llhttp knows: then the direction ends there for the comparison.
class ReferenceStream {
public:
    ReferenceStream(llhttp_type_t type, const ReferenceStream* requests) : requests_(requests) {
        llhttp_settings_init(&settings_);
        settings_.on_message_begin = &OnMessageBegin;
        settings_.on_method = &OnMethod;
        settings_.on_url = &OnUrl;
        settings_.on_headers_complete = &OnHeadersComplete;
        settings_.on_body = &OnBody;
        settings_.on_message_complete = &OnMessageComplete;
        llhttp_init(&parser_, type, &settings_);
        parser_.data = this;
    }
    ReferenceStream(const ReferenceStream&) = delete;
    ReferenceStream& operator=(const ReferenceStream&) = delete;

    void Execute(std::string_view bytes) {
        if (ended_) return;
        const llhttp_errno_t rc = llhttp_execute(&parser_, bytes.data(), bytes.size());
        NoteHttp09();
        if (rc == HPE_OK) return;
        ended_ = true;
        if (rc == HPE_PAUSED_UPGRADE) {
            switched_ = true;
        } else if (!unpaired_) {
            error_ = std::string(llhttp_errno_name(rc)) + ": " + llhttp_get_error_reason(&parser_);
        }
    }

    // Read to its end without an error (a switch of protocol or a response
    // that answers no request llhttp read end it early, not in error).
    // llhttp reads header lines after an HTTP/0.9 request line, where the
    // module (as servers) takes the line for a message of its own: no
    // reading to compare with.
    bool accepted() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    bool switched() const { return switched_; }
    bool unpaired() const { return unpaired_; }
    // The messages whose head llhttp read; with a response that answered no
    // known request, the messages before it.
    const std::vector<ReferenceMessage>& messages() const { return messages_; }

private:
    static ReferenceStream& Of(llhttp_t* parser) { return *static_cast<ReferenceStream*>(parser->data); }

    void NoteHttp09() {
        if (error_.empty() && llhttp_get_http_major(&parser_) == 0 && llhttp_get_http_minor(&parser_) == 9)
            error_ = "HTTP/0.9";
    }

    static int OnMessageBegin(llhttp_t* parser) {
        Of(parser).messages_.emplace_back();
        return 0;
    }
    static int OnMethod(llhttp_t* parser, const char* at, size_t length) {
        Of(parser).messages_.back().method.append(at, length);
        return 0;
    }
    static int OnUrl(llhttp_t* parser, const char* at, size_t length) {
        Of(parser).messages_.back().target.append(at, length);
        return 0;
    }
    static int OnBody(llhttp_t* parser, const char* at, size_t length) {
        Of(parser).messages_.back().body.append(at, length);
        return 0;
    }
    static int OnMessageComplete(llhttp_t* parser) {
        ReferenceStream& self = Of(parser);
        self.messages_.back().complete = true;
        // An interim answer: the final one answers the same request.
        if (self.messages_.back().interim) self.messages_.pop_back();
        return 0;
    }

    // 0 reads the body as framed, 1 reads none, 2 reads none and ends HTTP.
    static int OnHeadersComplete(llhttp_t* parser) {
        ReferenceStream& self = Of(parser);
        ReferenceMessage& message = self.messages_.back();
        message.headComplete = true;
        self.NoteHttp09();
        if (self.requests_ == nullptr) return 0;
        message.status = llhttp_get_status_code(parser);
        if (message.status >= 100 && message.status < 200 && message.status != 101) {
            message.interim = true;
            return 1;
        }
        message.answers = self.finalAnswers_++;
        const std::vector<ReferenceMessage>& requests = self.requests_->messages();
        if (message.answers >= requests.size() || !requests[message.answers].headComplete) {
            self.unpaired_ = true;
            self.messages_.pop_back();
            return -1;
        }
        const std::string& method = requests[message.answers].method;
        if (message.status == 101) return 2;
        if (method == "CONNECT" && message.status < 300) return 2;
        if (method == "HEAD" || message.status == 204 || message.status == 304) return 1;
        return 0;
    }

    const ReferenceStream* requests_;
    llhttp_settings_t settings_{};
    llhttp_t parser_{};
    std::vector<ReferenceMessage> messages_;
    size_t finalAnswers_ = 0;
    bool ended_ = false;
    bool switched_ = false;
    bool unpaired_ = false;
    std::string error_;
};

// ---- The module's reading -------------------------------------------------------

struct ScannedMessage {
    std::string startLine;
    std::string url;
    std::optional<std::string> body;
    bool bodyCut = false;
    Digest digest{};
    std::string Describe() const {
        std::string text = Shown(startLine) + " url " + Shown(url);
        if (body) text += " body " + Shown(*body) + (bodyCut ? " (cut)" : "");
        if (digest != Digest{}) text += " sha1 " + quortest::HexOf(digest);
        return text;
    }
};

struct ModuleReading {
    std::vector<ScannedMessage> requests;
    std::vector<ScannedMessage> responses;
    std::vector<std::string> problems;  // scans that fit no message
    std::string stopCause;              // as SESSION_STOPPED named it
    bool stopped = false;               // some call answered 9
};

// SESSION_STOPPED of the trace channel: the cause of a 9.
std::string* g_stopCause = nullptr;

void TraceSink(void*, const platform::Guid* guid, uint16_t number, const platform::TypedTraceArgument* arguments,
               size_t count) {
    constexpr const TraceMessageInfo& stopped = kTraceMessageInfo[TRACE_MSG_SESSION_STOPPED];
    if (g_stopCause == nullptr || number != stopped.number || count == 0 ||
        std::memcmp(guid, &kTraceModuleGuids[stopped.module], sizeof(*guid)) != 0 ||
        arguments[0].kind != platform::TRACE_ARG_STRING || arguments[0].value.size == 0)
        return;
    *g_stopCause = std::string(static_cast<const char*>(arguments[0].value.data), arguments[0].value.size - 1);
}

ModuleReading ReadByModule(FakeHost& host, const Connection& connection, std::vector<int32_t>* results) {
    ModuleReading reading;
    g_stopCause = &reading.stopCause;
    {
        ConnectionInfo info = quortest::Ipv4Info(50000, 80);
        info.localAddressText = nullptr;
        info.remoteAddressText = nullptr;
        quortest::ModuleSession session(&info, nullptr, nullptr);
        if (!session.ok()) std::abort();
        for (const Run& run : connection.runs) {
            const int32_t result = session.Send(run.direction, run.bytes);
            results->push_back(result);
            if (result == QUOR_STOP_INSPECTION) {
                reading.stopped = true;
                break;
            }
        }
        for (const quortest::ScanCall& call : host.ScanCalls()) {
            if (!call.record) continue;
            const quortest::RecordSnapshot& r = *call.record;
            const bool request = r.direction == QUOR_DIRECTION_REQUEST;
            std::vector<ScannedMessage>& messages = request ? reading.requests : reading.responses;
            std::string startLine;
            const std::string* body = nullptr;
            for (const quortest::ItemSnapshot& item : r.items) {
                if (item.kind == (request ? SCAN_ITEM_REQUEST_LINE : SCAN_ITEM_STATUS_LINE)) startLine = item.bytes;
                if (item.kind == SCAN_ITEM_BODY) body = &item.bytes;
            }
            if (r.scanPoint == SCAN_REQUEST_HEAD || r.scanPoint == SCAN_RESPONSE_HEAD) {
                messages.push_back({startLine, r.url, std::nullopt, false, {}});
            } else if (r.scanPoint == SCAN_REQUEST_BODY || r.scanPoint == SCAN_RESPONSE_BODY) {
                if (messages.empty() || messages.back().startLine != startLine || messages.back().body) {
                    reading.problems.push_back("a body scan of " + Shown(startLine) +
                                               " follows no head scan of its message");
                    continue;
                }
                messages.back().body = body != nullptr ? *body : std::string();
                messages.back().bodyCut = r.HasFlag(SCAN_FLAG_TEXT_CUT);
                std::memcpy(messages.back().digest.data(), r.bodyDigest.data(), SCAN_DIGEST_SIZE);
            }
        }
    }
    g_stopCause = nullptr;
    return reading;
}

// The host asks for the digest of every body, in every record it is handed.
int32_t Answer(ScanRequest* request) {
    if (request->record != nullptr) request->record->flags |= SCAN_FLAG_WANT_DIGEST;
    return VERDICT_PASS;
}

// ---- The comparison -------------------------------------------------------------

std::pair<std::string, std::string> MethodAndTarget(std::string_view line) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    size_t at = 0;
    while (at < line.size() && blank(line[at])) ++at;
    size_t end = at;
    while (end < line.size() && !blank(line[end])) ++end;
    const std::string method(line.substr(at, end - at));
    at = end;
    while (at < line.size() && blank(line[at])) ++at;
    end = at;
    while (end < line.size() && !blank(line[end])) ++end;
    return {method, std::string(line.substr(at, end - at))};
}

// The digits after the version, as llhttp reads them: fewer than three, or
// none (code 0); -1 without the blank.
int StatusOf(std::string_view line) {
    const size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return -1;
    int status = 0;
    for (size_t at = blank + 1; at < line.size() && at < blank + 4 && line[at] >= '0' && line[at] <= '9'; ++at)
        status = status * 10 + (line[at] - '0');
    return status;
}

class Comparison {
public:
    Comparison(const ModuleReading& module) : module_(module) {}

    const std::vector<std::string>& differences() const { return differences_; }

    // One direction: llhttp's messages against the module's scans.
    void Direction(bool request, const ReferenceStream& reference, const ReferenceStream& requests) {
        const std::vector<ScannedMessage>& scanned = request ? module_.requests : module_.responses;
        const char* side = request ? "request" : "response";
        const std::vector<ReferenceMessage>& expected = reference.messages();
        size_t n = 0;
        for (const ReferenceMessage& message : expected) {
            if (!message.headComplete) break;
            const std::string where = std::string(side) + " " + std::to_string(n);
            if (n >= scanned.size()) {
                if (!module_.stopped) Differ(where + " was not scanned: llhttp reads " + Expected(request, message));
                return;
            }
            const ScannedMessage& got = scanned[n];
            if (request) {
                const auto [method, target] = MethodAndTarget(got.startLine);
                if (method != message.method || target != message.target)
                    Differ(where + ": llhttp reads " + Expected(request, message) + ", the module " + got.Describe());
            } else {
                if (StatusOf(got.startLine) != message.status)
                    Differ(where + ": llhttp reads " + Expected(request, message) + ", the module " + got.Describe());
                const std::vector<ScannedMessage>& asked = module_.requests;
                if (message.answers < asked.size() && got.url != asked[message.answers].url)
                    Differ(where + " answers request " + std::to_string(message.answers) + " (" +
                           asked[message.answers].Describe() + "), but its record names " + Shown(got.url));
            }
            Body(where, request, message, got, n + 1 == scanned.size());
            ++n;
        }
        // Scans past llhttp's messages: only after a switch of protocol,
        // which llhttp does not read on, where llhttp stopped pairing, or
        // when the stream ends inside a head that llhttp still reads (what
        // it makes of the line depends on bytes that never came).
        const bool inHead = n < expected.size();
        const bool llhttpStopped = reference.switched() || reference.unpaired() || requests.switched() || inHead;
        if (scanned.size() > n && !llhttpStopped)
            Differ(std::string(side) + " " + std::to_string(n) + " is no message to llhttp, the module scans " +
                   scanned[n].Describe());
    }

private:
    static std::string Expected(bool request, const ReferenceMessage& message) {
        std::string text =
            request ? Shown(message.method) + " " + Shown(message.target) : "status " + std::to_string(message.status);
        if (message.complete) {
            text += " body " + Shown(message.body);
        } else {
            text += " (incomplete, body so far " + Shown(message.body) + ")";
        }
        return text;
    }

    void Body(const std::string& where, bool request, const ReferenceMessage& message, const ScannedMessage& got,
              bool lastScanned) {
        if (!message.complete) {
            // With response bodies scanned complete only, a body scan says
            // the module saw an end that llhttp did not.
            if (got.body) Differ(where + " ends for the module only: " + got.Describe());
            return;
        }
        if (message.body.empty()) {
            if (got.body && !got.body->empty())
                Differ(where + " has no body to llhttp, the module scans " + got.Describe());
            return;
        }
        if (!got.body) {
            // The stop may have come before the body's end.
            if (!(module_.stopped && lastScanned))
                Differ(where + ": llhttp reads body " + Shown(message.body) + ", the module scans none");
            return;
        }
        const bool same = got.bodyCut ? message.body.starts_with(*got.body) : *got.body == message.body;
        if (!same) Differ(where + ": llhttp reads body " + Shown(message.body) + ", the module " + got.Describe());
        const Digest expected = Sha1(message.body);
        if (got.digest != Digest{} && got.digest != expected)
            Differ(where + ": digest " + quortest::HexOf(got.digest) + " is not the body's " +
                   quortest::HexOf(expected));
        if (!request && got.digest == Digest{} && message.body.starts_with("MZ"))
            Differ(where + ": an executable body without its digest " + quortest::HexOf(expected));
    }

    void Differ(std::string text) { differences_.push_back(std::move(text)); }

    const ModuleReading& module_;
    std::vector<std::string> differences_;
};

bool AllowedStop(const std::string& cause) {
    return cause == "tunnel" || cause == "upgrade" || cause == "HTTP/2" || cause == "verdict";
}

void PrintMessages(const char* title, const std::vector<ReferenceMessage>& messages) {
    for (const ReferenceMessage& m : messages) {
        std::fprintf(stderr, "  %s %s %s %d body %s%s%s\n", title, Shown(m.method).c_str(), Shown(m.target).c_str(),
                     m.status, Shown(m.body).c_str(), m.headComplete ? "" : " (head incomplete)",
                     m.complete ? "" : " (incomplete)");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quortest::AbortOnTestFailures();
    // The static build has no load hook: register the trace provider here.
    if (!g_traceRegistered.load()) OnLibraryAttach();
    if (QuorLinuxTraceControl(TRACE_LEVEL_ERROR, TRACE_FLAG_HTTP, &TraceSink, nullptr) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Connection connection = convfuzz::Decode(data, size);
    if (connection.runs.empty()) return 0;

    ReferenceStream requests(HTTP_REQUEST, nullptr);
    ReferenceStream responses(HTTP_RESPONSE, &requests);
    for (const Run& run : connection.runs)
        (run.direction == convfuzz::kClient ? requests : responses).Execute(run.bytes);
    // A stream llhttp refuses says nothing about the module's reading; the
    // answers pair with requests as llhttp read them.
    if (!requests.accepted()) return 0;

    FakeHost host;
    host.SetConfig(quortest::GenerousConfig());
    if (QuorInit(host.Table(), host.Registration()) != QUOR_OK) std::abort();
    host.SetScanHook(&Answer);
    std::vector<int32_t> results;
    const ModuleReading module = ReadByModule(host, connection, &results);

    Comparison comparison(module);
    comparison.Direction(true, requests, requests);
    if (responses.accepted()) comparison.Direction(false, responses, requests);
    std::vector<std::string> differences = comparison.differences();
    differences.insert(differences.end(), module.problems.begin(), module.problems.end());
    if (module.stopped && !AllowedStop(module.stopCause))
        differences.insert(differences.begin(), "the module stops for \"" + module.stopCause + "\"");
    if (std::getenv("QUOR_FUZZ_VERBOSE") != nullptr || !differences.empty()) {
        for (const std::string& d : differences) std::fprintf(stderr, "llhttp boundaries: %s\n", d.c_str());
        std::fprintf(stderr, "---- llhttp%s%s\n", responses.accepted() ? "" : " (responses refused: ",
                     responses.accepted() ? "" : (responses.error() + ")").c_str());
        PrintMessages("request", requests.messages());
        PrintMessages("response", responses.messages());
        std::fprintf(stderr, "---- module%s\n", module.stopped ? (" (stopped: " + module.stopCause + ")").c_str() : "");
        for (const ScannedMessage& m : module.requests) std::fprintf(stderr, "  request %s\n", m.Describe().c_str());
        for (const ScannedMessage& m : module.responses) std::fprintf(stderr, "  response %s\n", m.Describe().c_str());
        std::string resultText;
        for (const int32_t r : results) resultText += " " + std::to_string(r);
        std::fprintf(stderr, "  results%s\n---- input in text form\n%s", resultText.c_str(),
                     convfuzz::TextForm(connection).c_str());
    }
    if (!differences.empty()) __builtin_trap();
    return 0;
}
