// SPDX-License-Identifier: MIT
// The relay's addresses: the forms --listen and --upstream take, and one
// server the relay connects to.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <string>

namespace quorhost {

// "host:port" forms of --listen and --upstream; false when text is not one,
// with why (if given) saying what is wrong. An IPv6 address takes brackets.
// A listen address without a host is loopback; only it may have port 0.
bool ParseHostPort(const std::string& text, bool listen, std::string* host, uint16_t* port, std::string* why = nullptr);

// "a.b.c.d:port" (an IPv4-mapped address as IPv4) or "[v6]:port".
std::string EndpointText(const asio::ip::tcp::endpoint& endpoint);

// The address --listen names: an IP address, not a name, and a port (0: any free).
bool ListenEndpoint(const std::string& text, asio::ip::tcp::endpoint* endpoint, std::string* error);

class Upstream {
public:
    // Resolves text (ADDR:PORT, [V6]:PORT or NAME:PORT) to its first address.
    // False after setting error.
    bool Resolve(const std::string& text, asio::io_context& io, std::string* error);
    // A later resolution of the same name.
    void Moved(const asio::ip::tcp::endpoint& endpoint);

    const asio::ip::tcp::endpoint& endpoint() const { return endpoint_; }
    // As events and the start line name it.
    const std::string& text() const { return text_; }
    const std::string& host() const { return host_; }
    uint16_t port() const { return port_; }
    // A name, not an address: what it resolves to may change.
    bool named() const { return named_; }

private:
    asio::ip::tcp::endpoint endpoint_;
    std::string text_;
    std::string host_;
    uint16_t port_ = 0;
    bool named_ = false;
};

}  // namespace quorhost
