// SPDX-License-Identifier: MIT
#include "StatsEndpoint.h"

#include <http_parser.h>

#include <array>
#include <memory>
#include <string_view>

#include "Upstream.h"

namespace quorhost {

using asio::ip::tcp;

namespace {

// Answers HTTP scrapes on one background thread: a self-renewing accept hands each connection to a
// session, which feeds what it reads to the parser until the message is complete, picks an answer
// by path and closes. The handlers share that single thread, so the session count and parser state
// need no lock. Pending operations hold shared pointers to their session, which lives until the
// last of them is gone. Listen has to succeed before Start.
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kTextType = "text/plain; charset=utf-8";

}  // namespace

// One scraper's connection: its request head read with http-parser, one answer, the close.
class StatsEndpoint::Session : public std::enable_shared_from_this<Session> {
public:
    Session(StatsEndpoint& owner, tcp::socket socket) : owner_(owner), socket_(std::move(socket)), timer_(owner.io_) {
        ++owner_.open_;
        http_parser_init(&parser_, HTTP_REQUEST);
        parser_.data = this;
    }
    ~Session() { --owner_.open_; }

    // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
    // session. Close cancels the deadline, and the cancelled wait then arrives with an error and
    // does nothing.
    void Start() {
        timer_.expires_after(kTimeout);
        timer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
            if (!error) self->Close();
        });
        Read();
    }

private:
    static const http_parser_settings kSettings;

    void Read() {
        // Not zero, since OnRead reads again only while read_ is below the limit; after 8000 bytes
        // the room is 192.
        const size_t room = std::min(buffer_.size(), kMaxHeadBytes - read_);
        socket_.async_read_some(
            asio::buffer(buffer_.data(), room),
            [self = shared_from_this()](const asio::error_code& error, size_t length) { self->OnRead(error, length); });
    }

    void OnRead(const asio::error_code& error, size_t length) {
        if (error) {
            Close();
            return;
        }
        read_ += length;
        http_parser_execute(&parser_, &kSettings, buffer_.data(), length);
        // Tested before the parser's error, because the pause in on_message_complete leaves
        // HPE_PAUSED there even for a good request.
        if (complete_) {
            Answer();
        } else if (HTTP_PARSER_ERRNO(&parser_) != HPE_OK) {
            Respond("400 Bad Request", kTextType, "bad request\n");
        } else if (read_ >= kMaxHeadBytes) {
            Respond("431 Request Header Fields Too Large", kTextType, "request head too large\n");
        } else {
            Read();
        }
    }

    void Answer() {
        head_ = parser_.method == HTTP_HEAD;
        const bool get = parser_.method == HTTP_GET || head_;
        // Without a query find gives npos and the whole URL stays; "/metrics?x=1" becomes
        // "/metrics".
        const std::string_view path = std::string_view(url_).substr(0, url_.find('?'));
        if (get && path == "/metrics") {
            Respond("200 OK", kMetricsType, owner_.source_.MetricsText());
        } else if (get && path == "/healthz") {
            if (owner_.source_.Accepting())
                Respond("200 OK", kTextType, "ok\n");
            else
                Respond("503 Service Unavailable", kTextType, "draining\n");
        } else {
            Respond("404 Not Found", kTextType, "not found: /metrics and /healthz are served\n");
        }
    }

    void Respond(std::string_view status, std::string_view type, const std::string& body) {
        answer_ = "HTTP/1.1 ";
        answer_.append(status);
        answer_ += "\r\nContent-Type: ";
        answer_.append(type);
        answer_ += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        // A HEAD answer keeps the Content-Length of the GET but drops the body. head_ is still
        // false when OnRead rejects a request, so those answers carry their text.
        if (!head_) answer_ += body;
        // answer_ is a member because asio::buffer only points at it and the write finishes after
        // this method returns.
        asio::async_write(socket_, asio::buffer(answer_),
                          [self = shared_from_this()](const asio::error_code& error, size_t) {
                              asio::error_code ignored;
                              if (!error) self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                              self->Close();
                          });
    }

    // May run twice: closing the socket fails a pending read, whose handler calls Close again.
    void Close() {
        asio::error_code ignored;
        timer_.cancel();
        socket_.close(ignored);
    }

    StatsEndpoint& owner_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    http_parser parser_{};
    std::array<char, 2048> buffer_{};
    size_t read_ = 0;
    std::string url_;
    bool complete_ = false;
    bool head_ = false;
    std::string answer_;
};

const http_parser_settings StatsEndpoint::Session::kSettings = [] {
    http_parser_settings settings{};
    // The URL arrives in pieces as TCP cut it; the head's bound bounds it.
    settings.on_url = [](http_parser* parser, const char* at, size_t length) {
        static_cast<Session*>(parser->data)->url_.append(at, length);
        return 0;
    };
    settings.on_message_complete = [](http_parser* parser) {
        static_cast<Session*>(parser->data)->complete_ = true;
        // One request a connection: what follows it is not read.
        http_parser_pause(parser, 1);
        return 0;
    };
    return settings;
}();

StatsEndpoint::StatsEndpoint(Source& source) : source_(source) {}

StatsEndpoint::~StatsEndpoint() { Stop(); }

bool StatsEndpoint::Listen(const std::string& address, std::string* error) {
    tcp::endpoint endpoint;
    if (!ListenEndpoint(address, &endpoint, error)) return false;
    asio::error_code failure;
    acceptor_.open(endpoint.protocol(), failure);
    // Each step runs only when the earlier ones succeeded, so failure keeps the first error.
    if (!failure) acceptor_.set_option(tcp::acceptor::reuse_address(true), failure);
    if (!failure) acceptor_.bind(endpoint, failure);
    if (!failure) acceptor_.listen(static_cast<int>(kMaxConnections), failure);
    if (failure) {
        *error = "cannot listen for --stats on " + address + ": " + failure.message();
        return false;
    }
    return true;
}

// Asks the socket itself, so a requested port 0 shows as the port the system chose.
std::string StatsEndpoint::LocalText() const { return EndpointText(acceptor_.local_endpoint()); }

void StatsEndpoint::Start() {
    // Queued before the thread starts, because run returns at once when the context has no work.
    Accept();
    thread_ = std::thread([this] { io_.run(); });
}

void StatsEndpoint::Stop() {
    // Not joinable means never started or already stopped, so the destructor may call this again.
    if (!thread_.joinable()) return;
    io_.stop();
    thread_.join();
}

void StatsEndpoint::Accept() {
    acceptor_.async_accept([this](const asio::error_code& error, tcp::socket socket) {
        if (!acceptor_.is_open()) return;
        if (error) {
            acceptRetry_.expires_after(kAcceptRetry);
            acceptRetry_.async_wait([this](const asio::error_code& timer) {
                if (!timer) Accept();
            });
            return;
        }
        // The session's constructor raises open_: with 7 alive the next connection is served, with
        // 8 it is closed.
        if (open_ < kMaxConnections) {
            std::make_shared<Session>(*this, std::move(socket))->Start();
        } else {
            asio::error_code ignored;
            socket.close(ignored);
        }
        Accept();
    });
}

}  // namespace quorhost
