// SPDX-License-Identifier: MIT
#include "config/HttpHandlerConfig.h"

#include <quorhttp/quorhttp.h>

#include <cstring>

#include "trace/Trace.h"

namespace {

// 0x3FFFFF KiB shifts to 0xFFFFFC00, but 0x400000 would wrap to 0, so larger counts become
// 0xFFFFFFFF, which no 32-bit size exceeds.
uint32_t SizeFromKiB(uint32_t kib) { return kib > CHttpHandlerConfig::kMaxSizeKiB ? 0xFFFFFFFFu : kib << 10; }

}  // namespace

void CHttpHandlerConfig::ParseConfigBlock(const void* block) {
    ConfigBlock config;
    std::memcpy(&config, block, sizeof(config));
    maxRequestBodySize = SizeFromKiB(config.maxRequestBodyKiB);
    maxResponseBodySize = SizeFromKiB(config.maxResponseBodyKiB);
    maxHeaderLines = config.maxHeaderLines;
    partialResponseScan = config.partialResponseScan;
    unframedResponseScan = config.unframedResponseScan;
    QTRACE(CONFIG_LIMITS, TraceU32(maxRequestBodySize), TraceU32(maxResponseBodySize), TraceU32(maxHeaderLines));
    QTRACE(CONFIG_SWITCHES, TraceU32(partialResponseScan), TraceU32(unframedResponseScan));
}
