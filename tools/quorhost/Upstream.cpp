#include "Upstream.h"

#include <algorithm>

namespace quorhost {

using asio::ip::tcp;

bool ParseHostPort(const std::string& text, bool listen, std::string* host, uint16_t* port) {
    std::string portText;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        *host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            if (!listen) return false;
            host->clear();
            portText = text;
        } else {
            *host = text.substr(0, colon);
            portText = text.substr(colon + 1);
            if (host->find(':') != std::string::npos) return false;  // IPv6 needs brackets
        }
    }
    if (host->empty()) {
        if (!listen) return false;
        *host = "127.0.0.1";
    }
    if (portText.empty() || portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const unsigned long value = std::stoul(portText);
    if (value > 65535 || (!listen && value == 0)) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

std::string EndpointText(const tcp::endpoint& endpoint) {
    const asio::ip::address address = endpoint.address();
    if (address.is_v6() && !address.to_v6().is_v4_mapped())
        return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
    const std::string text = address.is_v6()
                                 ? asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string()
                                 : address.to_string();
    return text + ":" + std::to_string(endpoint.port());
}

namespace {

// ParseHostPort, with the error named after the option.
bool SplitHostPort(const std::string& text, bool listen, std::string* host, uint16_t* port, std::string* error) {
    if (ParseHostPort(text, listen, host, port)) return true;
    *error = std::string(listen ? "--listen" : "--upstream") + " takes ADDR:PORT, not \"" + text + "\"";
    return false;
}

}  // namespace

bool ListenEndpoint(const std::string& text, tcp::endpoint* endpoint, std::string* error) {
    std::string host;
    uint16_t port = 0;
    if (!SplitHostPort(text, true, &host, &port, error)) return false;
    asio::error_code failure;
    const asio::ip::address address = asio::ip::make_address(host, failure);
    if (failure) {
        *error = "--listen: \"" + host + "\" is not an IP address";
        return false;
    }
    *endpoint = tcp::endpoint(address, port);
    return true;
}

bool Upstream::Resolve(const std::string& text, asio::io_context& io, std::string* error) {
    std::string host;
    uint16_t port = 0;
    if (!SplitHostPort(text, false, &host, &port, error)) return false;
    asio::error_code failure;
    tcp::resolver resolver(io);
    const auto found = resolver.resolve(host, std::to_string(port), failure);
    if (failure || found.empty()) {
        *error = "--upstream: cannot resolve \"" + host + "\": " + failure.message();
        return false;
    }
    endpoint_ = found.begin()->endpoint();
    text_ = EndpointText(endpoint_);
    return true;
}

}  // namespace quorhost
