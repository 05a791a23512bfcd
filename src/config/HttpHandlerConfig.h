// SPDX-License-Identifier: MIT
// Limits and switches of the module, parsed from the host's configuration block.
// The handler holds one; every session copies it when it is created.
#pragma once

#include <cstdint>

class CHttpHandlerConfig {
public:
    // Sizes in KiB above this are stored as unlimited.
    static constexpr uint32_t kMaxSizeKiB = 0x3FFFFF;

    CHttpHandlerConfig() = default;
    CHttpHandlerConfig(const CHttpHandlerConfig&) = default;
    CHttpHandlerConfig& operator=(const CHttpHandlerConfig&) = default;
    virtual ~CHttpHandlerConfig() = default;

    // Replaces every value from a 596-byte block.
    void ParseConfigBlock(const void* block);

    // Limits are in bytes (lines for maxHeaderLines), compared unsigned:
    // exceeded when the measured value is greater.
    uint32_t maxRequestBodySize = 0;
    uint32_t maxResponseBodySize = 0;
    uint32_t maxHeaderLines = 0;
    uint32_t partialResponseScan = 0;
    uint32_t unframedResponseScan = 0;

    // The two readings of the switches, each in one place: exactly 1 scans
    // a response body while it still arrives; both non-zero read a response
    // without framing until the connection closes.
    bool ScansPartialResponses() const { return partialResponseScan == 1; }
    bool ReadsUnframedResponses() const { return partialResponseScan != 0 && unframedResponseScan != 0; }
};
