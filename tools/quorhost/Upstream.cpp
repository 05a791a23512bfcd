// SPDX-License-Identifier: MIT
#include "Upstream.h"

#include <algorithm>

namespace quorhost {

using asio::ip::tcp;

// Turns the text of an address option into a host and port, and endpoints back into text.
// ParseHostPort does the splitting and range checks, and a wrapper puts the option's name in front
// of its reason. ListenEndpoint then accepts only a literal IP address, while Upstream::Resolve
// also looks up names and keeps the first result. Both report failure by returning false with the
// error text set.
bool ParseHostPort(const std::string& text, bool listen, std::string* host, uint16_t* port, std::string* why) {
    auto fail = [why](const std::string& reason) {
        if (why != nullptr) *why = reason;
        return false;
    };
    std::string portText;
    // "[::1]:80" has its closing bracket at 4, so the host is the 3 characters after the opening
    // one and the port starts at 6.
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return fail("takes [IPV6]:PORT with the port after the bracket");
        *host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            if (!listen) return fail("takes ADDR:PORT");
            host->clear();
            portText = text;
        } else {
            *host = text.substr(0, colon);
            portText = text.substr(colon + 1);
            // "::1:80" could be [::1]:80 or [::1:80] without a port.
            if (host->find(':') != std::string::npos) {
                // "::1:80" splits into "::1" and "80"; as "::1" is a valid address, the message
                // offers both readings. For "1:2:80" only the fully bracketed form is offered.
                asio::error_code notV6;
                asio::ip::make_address_v6(*host, notV6);
                const std::string withPort = notV6 ? "" : "[" + *host + "]:" + portText + " (or ";
                return fail("takes an IPv6 address in brackets: " + withPort + "[" + text + "]:PORT" +
                            (notV6 ? "" : ")"));
            }
        }
    }
    // Reached by "8080", ":8080" and "[]:8080" alike.
    if (host->empty()) {
        if (!listen) return fail("takes ADDR:PORT with an address");
        *host = "127.0.0.1";
    }
    // At most five digits, so stoul below can neither throw nor overflow.
    if (portText.empty() || portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail("takes a port of digits, not \"" + portText + "\"");
    const unsigned long value = std::stoul(portText);
    // port is stored only after this check, but host may already be written when the parse fails.
    if (value > 65535 || (!listen && value == 0))
        return fail(listen ? "takes a port up to 65535" : "takes a port from 1 to 65535");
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
    // The reason is worded to follow the option's name: --listen takes a port up to 65535, not
    // "70000".
    std::string why;
    if (ParseHostPort(text, listen, host, port, &why)) return true;
    *error = std::string(listen ? "--listen" : "--upstream") + " " + why + ", not \"" + text + "\"";
    return false;
}

}  // namespace

bool ListenEndpoint(const std::string& text, tcp::endpoint* endpoint, std::string* error) {
    std::string host;
    uint16_t port = 0;
    if (!SplitHostPort(text, true, &host, &port, error)) return false;
    asio::error_code failure;
    // make_address does no lookup, so "localhost:80" fails here.
    const asio::ip::address address = asio::ip::make_address(host, failure);
    if (failure) {
        *error = "--listen: \"" + host + "\" is not an IP address";
        return false;
    }
    *endpoint = tcp::endpoint(address, port);
    return true;
}

bool Upstream::Resolve(const std::string& text, asio::io_context& io, std::string* error) {
    if (!SplitHostPort(text, false, &host_, &port_, error)) return false;
    asio::error_code failure;
    // Only asks whether the host is a literal address; the result is dropped and failure is reused
    // by the lookup.
    asio::ip::make_address(host_, failure);
    named_ = static_cast<bool>(failure);
    tcp::resolver resolver(io);
    // Blocks the calling thread until the lookup ends.
    const auto found = resolver.resolve(host_, std::to_string(port_), failure);
    if (failure || found.empty()) {
        *error = "--upstream: cannot resolve \"" + host_ + "\": " + failure.message();
        return false;
    }
    Moved(found.begin()->endpoint());
    return true;
}

// Sets the endpoint and its text together so they cannot disagree; host_ and port_ stay as the
// option gave them.
void Upstream::Moved(const tcp::endpoint& endpoint) {
    endpoint_ = endpoint;
    text_ = EndpointText(endpoint_);
}

}  // namespace quorhost
