// SPDX-License-Identifier: MIT
// What the host told about a connection when it opened the session: written
// into every record, and the endpoints that a reset of the connection needs.
#pragma once

#include <quorhttp/quorhttp.h>

#include <cstdint>
#include <string>

class ConnectionFacts {
public:
    // Copies what info holds (its auxText is the host's own and never read);
    // without info every fact stays zero. The address texts are copied, so
    // this may throw std::bad_alloc.
    void Take(const ConnectionInfo* info);
    // The connection's fields of a fresh record. The flag byte of the host's
    // output context marks an HTTPS connection.
    void Fill(ScanRecord& record, const void* outputContext) const;
    // Resets the TCP connection: 0, or the platform's failure status.
    uint32_t ResetConnection() const;

    uint32_t LocalPort() const { return localPort_; }
    uint32_t Secure() const { return secure_; }

private:
    uint32_t secure_ = 0;
    uint32_t hostValue1_ = 0;
    uint32_t hostValue2_ = 0;
    uint32_t localPort_ = 0;
    uint32_t remotePort_ = 0;
    uint64_t hostTag1_ = 0;
    uint64_t hostTag2_ = 0;
    EndpointAddress localAddress_{};
    EndpointAddress remoteAddress_{};
    std::string localAddressText_;
    std::string remoteAddressText_;
};
