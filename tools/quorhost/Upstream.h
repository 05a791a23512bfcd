// The relay's addresses: the forms --listen and --upstream take, and the one
// server the relay connects to, resolved once.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <string>

namespace quorhost {

// "host:port" forms of --listen and --upstream; false when text is not one.
// A listen address without a host is loopback; only it may have port 0.
bool ParseHostPort(const std::string& text, bool listen, std::string* host, uint16_t* port);

// "a.b.c.d:port" (an IPv4-mapped address as IPv4) or "[v6]:port".
std::string EndpointText(const asio::ip::tcp::endpoint& endpoint);

// The address --listen names: an IP address, not a name, and a port (0: any free).
bool ListenEndpoint(const std::string& text, asio::ip::tcp::endpoint* endpoint, std::string* error);

class Upstream {
public:
    // Resolves text (ADDR:PORT or NAME:PORT); the first address only: the
    // relay never connects anywhere else. False after setting error.
    bool Resolve(const std::string& text, asio::io_context& io, std::string* error);

    const asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }
    // As events and the start line name it.
    const std::string& text() const { return text_; }

private:
    asio::ip::tcp::endpoint endpoint_;
    std::string text_;
};

}  // namespace quorhost
