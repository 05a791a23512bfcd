// SPDX-License-Identifier: MIT
#include "MessageTracker.h"

#include <algorithm>
#include <cctype>

namespace quorhost {
namespace {

// http-parser's answers from on_headers_complete.
enum HeadersAnswer : int { kBodyFollows = 0, kNoBody = 1, kNoBodyLeavesHttp = 2 };

// A header name is kept to at most 64 characters, well beyond the 16 compared here, so a name that
// was cut can't pass for this one. The cast keeps bytes above 0x7F from reaching tolower as
// negative values, which is undefined.
bool IsContentEncoding(std::string_view name) {
    constexpr std::string_view kName = "content-encoding";
    return name.size() == kName.size() && std::equal(name.begin(), name.end(), kName.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

}  // namespace

// One table serves both streams: each callback finds its Stream through parser->data. Callbacks
// not set here stay null and http-parser passes over them. Those that are set return 0 to go on,
// since another value would stop the parser with an error, except from on_headers_complete, where
// 1 and 2 have meanings of their own.
const http_parser_settings MessageTracker::kSettings = [] {
    http_parser_settings settings{};
    settings.on_message_begin = &MessageTracker::OnMessageBegin;
    settings.on_url = &MessageTracker::OnUrl;
    settings.on_header_field = &MessageTracker::OnHeaderField;
    settings.on_header_value = &MessageTracker::OnHeaderValue;
    settings.on_headers_complete = &MessageTracker::OnHeadersComplete;
    settings.on_body = &MessageTracker::OnBody;
    settings.on_message_complete = &MessageTracker::OnMessageComplete;
    return settings;
}();

// Runs a throwaway parser that accepts either kind and looks at which one it settled on. A lone
// "H" could begin HTTP/1.1 or HEAD, so the type stays HTTP_BOTH and the answer is kUnknown. The
// error is tested first: bytes that fail anywhere give kNeither even if a type was already chosen.
MessageTracker::Start MessageTracker::Classify(std::string_view bytes) {
    if (bytes.empty()) return Start::kUnknown;
    http_parser parser{};
    http_parser_init(&parser, HTTP_BOTH);
    const http_parser_settings none{};
    http_parser_execute(&parser, &none, bytes.data(), bytes.size());
    if (HTTP_PARSER_ERRNO(&parser) != HPE_OK) return Start::kNeither;
    if (parser.type == HTTP_REQUEST) return Start::kRequest;
    if (parser.type == HTTP_RESPONSE) return Start::kResponse;
    return Start::kUnknown;
}

// The parsers point at the member streams and the streams at this object, so a tracker must stay
// at its address; that is why copying is deleted.
MessageTracker::MessageTracker() {
    http_parser_init(&request_.parser, HTTP_REQUEST);
    http_parser_init(&response_.parser, HTTP_RESPONSE);
    request_.parser.data = &request_;
    response_.parser.data = &response_;
    request_.owner = this;
    response_.owner = this;
}

// State is reset when a message begins and not when one ends, so BodyBytes and HeaderLines still
// tell of the last message between two.
int MessageTracker::OnMessageBegin(http_parser* parser) {
    Stream& stream = StreamOf(parser);
    stream.inMessage = true;
    stream.inBody = false;
    stream.lastWasValue = false;
    stream.target.clear();
    stream.bodyBytes = 0;
    stream.headerLines = 0;
    stream.field.clear();
    stream.contentEncoding.clear();
    stream.bodyBegun = false;
    return 0;
}

int MessageTracker::OnUrl(http_parser* parser, const char* at, size_t length) {
    Stream& stream = StreamOf(parser);
    // The inner min keeps the subtraction from wrapping below zero. With 250 characters held, a
    // piece of 20 adds 6; with 256 held, it adds none.
    stream.target.append(at, std::min(length, kMaxTarget - std::min(kMaxTarget, stream.target.size())));
    return 0;
}

int MessageTracker::OnHeaderField(http_parser* parser, const char* at, size_t length) {
    Stream& stream = StreamOf(parser);
    // A name may come in pieces; a line begins where a value came last.
    if (stream.lastWasValue || stream.headerLines == 0) {
        ++stream.headerLines;
        stream.field.clear();
    }
    stream.field.append(at, std::min(length, kMaxName - std::min(kMaxName, stream.field.size())));
    stream.lastWasValue = false;
    return 0;
}

// A value may come in pieces too. lastWasValue is still false at a line's first piece, so "gz" and
// "ip" join to "gzip", while a second line "br" makes it "gzip, br".
int MessageTracker::OnHeaderValue(http_parser* parser, const char* at, size_t length) {
    Stream& stream = StreamOf(parser);
    if (IsContentEncoding(stream.field)) {
        // Several lines list their codings in order, as one line would.
        if (!stream.lastWasValue && !stream.contentEncoding.empty()) stream.contentEncoding += ", ";
        stream.contentEncoding.append(
            at, std::min(length, kMaxTarget - std::min(kMaxTarget, stream.contentEncoding.size())));
    }
    stream.lastWasValue = true;
    return 0;
}

// Requests queue here in the order sent, and the response at hand is matched to the oldest. inBody
// is set even for a message without a body; it means only that the head is over.
int MessageTracker::OnHeadersComplete(http_parser* parser) {
    Stream& stream = StreamOf(parser);
    MessageTracker& self = *stream.owner;
    stream.inBody = true;
    if (&stream == &self.request_) {
        // Bounds the memory held for a client whose requests go unanswered, at the cost of the
        // oldest request.
        if (self.requests_.size() >= kMaxQueued) self.requests_.pop_front();
        self.requests_.push_back({http_method_str(static_cast<http_method>(parser->method)), stream.target});
        return kBodyFollows;
    }
    // Copied, because OnMessageComplete may take the request off the queue while the response
    // still has to be described.
    self.answered_ = self.requests_.empty() ? Request{} : self.requests_.front();
    // A response to HEAD may state a Content-Length and send no body. Without this answer, the
    // parser would swallow that many bytes of the next response.
    if (self.answered_.method == "HEAD") return kNoBody;
    if (self.answered_.method == "CONNECT" && parser->status_code / 100 == 2) {
        self.tunnelled_ = true;
        return kNoBodyLeavesHttp;
    }
    return kBodyFollows;
}

// The sink hears BodyBegins with the first bytes only, so a message without body bytes never
// reaches it. The bytes are counted whether or not a sink is set.
int MessageTracker::OnBody(http_parser* parser, const char* at, size_t length) {
    Stream& stream = StreamOf(parser);
    stream.bodyBytes += length;
    MessageTracker& self = *stream.owner;
    if (self.sink_ != nullptr) {
        if (!stream.bodyBegun) {
            stream.bodyBegun = true;
            self.sink_->BodyBegins(self.DirectionOf(stream), self.MessageOf(stream), stream.contentEncoding);
        }
        self.sink_->BodyData(self.DirectionOf(stream), at, length);
    }
    return 0;
}

int MessageTracker::OnMessageComplete(http_parser* parser) {
    Stream& stream = StreamOf(parser);
    MessageTracker& self = *stream.owner;
    self.EndBody(stream, true);
    stream.inMessage = false;
    stream.inBody = false;
    // An interim response answers nothing yet; a final one takes its request.
    if (&stream == &self.response_ && (parser->status_code >= 200 || parser->status_code == 101) &&
        !self.requests_.empty())
        self.requests_.pop_front();
    return 0;
}

// Once reading is false nothing sets it back, so later bytes of that stream are dropped here.
void MessageTracker::Execute(Stream& stream, const char* data, size_t length) {
    if (!stream.reading) return;
    http_parser_execute(&stream.parser, &kSettings, data, length);
    if (HTTP_PARSER_ERRNO(&stream.parser) != HPE_OK) {
        stream.reading = false;
        // At the close http-parser fails a message that was cut short: that is no misreading.
        stream.failed = length > 0;
        return;
    }
    if (stream.parser.upgrade) {
        // A request that asks for an upgrade or a tunnel stops being readable
        // here; only the answer tells whether the connection left HTTP.
        stream.reading = false;
        // An answer that leaves HTTP ends both directions. tunnelled_ was set while the head was
        // parsed, so a CONNECT's 2xx isn't counted as an upgrade as well.
        if (&stream == &response_) {
            upgraded_ = upgraded_ || !tunnelled_;
            request_.reading = false;
        }
    }
}

void MessageTracker::Feed(HostDirection direction, const uint8_t* data, size_t length) {
    Execute(Of(direction), reinterpret_cast<const char*>(data), length);
}

// Only a body without a stated length completes this way. Any other message stays inMessage, for
// InProgress to report, and its body stays begun until EndBodies.
void MessageTracker::Close() {
    // http-parser takes an empty piece as the end of the stream.
    for (Stream* stream : {&request_, &response_})
        if (stream->reading && stream->inMessage) Execute(*stream, nullptr, 0);
}

// Unlike Yield, this leaves failed alone, so InProgress still reports the message the hole cut.
void MessageTracker::Lose(HostDirection direction) {
    Of(direction).reading = false;
    EndBody(Of(direction), false);
}

// Clearing bodyBegun first makes a second call harmless: after Lose, EndBodies doesn't tell the
// sink of the same body again.
void MessageTracker::EndBody(Stream& stream, bool complete) {
    if (!stream.bodyBegun) return;
    stream.bodyBegun = false;
    if (sink_ != nullptr) sink_->BodyEnds(DirectionOf(stream), complete);
}

void MessageTracker::EndBodies() {
    for (Stream* stream : {&request_, &response_}) EndBody(*stream, false);
}

void MessageTracker::Yield(HostDirection direction) {
    Stream& stream = Of(direction);
    stream.reading = false;
    stream.failed = true;
    EndBody(stream, false);
}

std::optional<std::string> MessageTracker::ResponseDue() const {
    if (response_.inMessage || requests_.empty() || upgraded_ || tunnelled_) return std::nullopt;
    return "the response to " + requests_.front().method + " " + requests_.front().target;
}

std::optional<MessageTracker::Unfinished> MessageTracker::InProgress(HostDirection direction) const {
    const Stream& stream = Of(direction);
    // Past what http-parser could not read the module may well have read on:
    // the host cannot tell where that message ended.
    if (!stream.inMessage || stream.failed || upgraded_ || tunnelled_) return std::nullopt;
    Unfinished out;
    out.inBody = stream.inBody;
    out.bodyBytes = stream.bodyBytes;
    out.message = MessageOf(stream);
    const unsigned flags = stream.parser.flags;
    // http-parser counts content_length down as the body arrives: of 1000 bytes with 400 read, it
    // holds 600. In a chunked body it speaks of the current chunk only, so nothing is claimed
    // there.
    if (stream.inBody && (flags & F_CONTENTLENGTH) != 0 && (flags & F_CHUNKED) == 0)
        out.missing = stream.parser.content_length;
    return out;
}

std::string MessageTracker::MessageOf(const Stream& stream) const {
    if (&stream == &request_) {
        return stream.target.empty()
                   ? std::string("a request")
                   : std::string("the request ") + http_method_str(static_cast<http_method>(stream.parser.method)) +
                         " " + stream.target;
    }
    // Until the head is complete answered_ still belongs to the response before, so the queue's
    // front is named instead.
    const Request& request = stream.inBody ? answered_ : (requests_.empty() ? Request{} : requests_.front());
    std::string message = "the response";
    if (stream.parser.status_code != 0) message += " " + std::to_string(stream.parser.status_code);
    if (!request.method.empty()) message += " to " + request.method + " " + request.target;
    return message;
}

}  // namespace quorhost
