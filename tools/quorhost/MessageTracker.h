// SPDX-License-Identifier: MIT
// The host's own reading of one connection's HTTP messages, with http-parser:
// where each message begins and ends, which request a response answers, and
// what a connection that ended early left unfinished. It changes nothing the
// module is fed; it only lets the host say what it could not see.
#pragma once

#include <http_parser.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "HostTypes.h"

namespace quorhost {

class MessageTracker {
public:
    enum class Start { kUnknown, kRequest, kResponse, kNeither };
    // What the first bytes of a stream begin with: a request line, a status
    // line, something else, or too little to tell.
    static Start Classify(std::string_view bytes);

    // A message that the host saw begin and not end.
    struct Unfinished {
        std::string message;  // "the request GET /a", "the response 200 to GET /a"
        bool inBody = false;  // else inside the head
        uint64_t bodyBytes = 0;
        std::optional<uint64_t> missing;  // bytes of the body still owed, when its length is known
    };

    // Hears each message's body as the host reads it, its transfer coding
    // undone: for the files a replay extracts.
    class BodySink {
    public:
        virtual void BodyBegins(HostDirection direction, const std::string& message,
                                const std::string& contentEncoding) = 0;
        virtual void BodyData(HostDirection direction, const char* data, size_t length) = 0;
        // complete: the body ended where its framing said; else the stream
        // was lost or ended before.
        virtual void BodyEnds(HostDirection direction, bool complete) = 0;

    protected:
        ~BodySink() = default;
    };

    MessageTracker();
    MessageTracker(const MessageTracker&) = delete;
    MessageTracker& operator=(const MessageTracker&) = delete;

    // Null hears nothing; a sink outlives the tracker or is unset first.
    void SetBodySink(BodySink* sink) { sink_ = sink; }
    // Ends every body begun and not ended, as incomplete.
    void EndBodies();
    void Feed(HostDirection direction, const uint8_t* data, size_t length);
    // The connection was closed: a body read until the close ends there.
    void Close();
    // A hole: nothing more of this stream can be read.
    void Lose(HostDirection direction);
    // The module read this stream otherwise (HTTP/0.9, a bad line, a framing
    // peers disagree on): the host's reading stops and claims nothing unfinished.
    void Yield(HostDirection direction);

    std::optional<Unfinished> InProgress(HostDirection direction) const;
    // Between responses: the one the server owes next ("the response to GET /b").
    std::optional<std::string> ResponseDue() const;
    // The connection left HTTP after a 101 or a CONNECT's 2xx.
    bool Upgraded() const { return upgraded_; }
    bool Tunnelled() const { return tunnelled_; }
    // The current or the last message of a stream: body bytes and header lines.
    uint64_t BodyBytes(HostDirection direction) const { return Of(direction).bodyBytes; }
    uint32_t HeaderLines(HostDirection direction) const { return Of(direction).headerLines; }

private:
    static constexpr size_t kMaxTarget = 256;   // of a request line, as the host describes it
    static constexpr size_t kMaxName = 64;      // of a header name, as far as it is compared
    static constexpr size_t kMaxQueued = 1024;  // requests awaiting their responses

    struct Request {
        std::string method;
        std::string target;
    };
    struct Stream {
        http_parser parser{};
        MessageTracker* owner = nullptr;
        bool reading = true;  // false after an error, a hole or the end of HTTP
        bool failed = false;  // http-parser could not read on
        bool inMessage = false;
        bool inBody = false;
        bool lastWasValue = false;
        std::string field;            // the header name being read (its start)
        std::string contentEncoding;  // the message's Content-Encoding value(s)
        bool bodyBegun = false;       // told to the sink
        std::string target;
        uint64_t bodyBytes = 0;
        uint32_t headerLines = 0;
    };

    static int OnMessageBegin(http_parser* parser);
    static int OnUrl(http_parser* parser, const char* at, size_t length);
    static int OnHeaderField(http_parser* parser, const char* at, size_t length);
    static int OnHeaderValue(http_parser* parser, const char* at, size_t length);
    static int OnHeadersComplete(http_parser* parser);
    static int OnBody(http_parser* parser, const char* at, size_t length);
    static int OnMessageComplete(http_parser* parser);
    static Stream& StreamOf(http_parser* parser) { return *static_cast<Stream*>(parser->data); }

    HostDirection DirectionOf(const Stream& stream) const {
        return &stream == &request_ ? HostDirection::kToServer : HostDirection::kToClient;
    }
    std::string MessageOf(const Stream& stream) const;
    void EndBody(Stream& stream, bool complete);
    Stream& Of(HostDirection direction) { return direction == HostDirection::kToServer ? request_ : response_; }
    const Stream& Of(HostDirection direction) const {
        return direction == HostDirection::kToServer ? request_ : response_;
    }
    void Execute(Stream& stream, const char* data, size_t length);

    static const http_parser_settings kSettings;

    Stream request_;
    Stream response_;
    std::deque<Request> requests_;
    Request answered_;  // the request of the response being read
    bool upgraded_ = false;
    bool tunnelled_ = false;
    BodySink* sink_ = nullptr;
};

}  // namespace quorhost
