// SPDX-License-Identifier: MIT
// Types that every part of the host shares: the host's numbering of a
// connection's two streams and the exit status of a command.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorhost {

// The host's numbering of a connection's two streams, as QuorScanData and the
// output callback take it.
enum class HostDirection : uint32_t { kToServer = 1, kToClient = 2 };

// Arrays kept per stream are indexed 0 (to the server) and 1 (to the client).
constexpr size_t Index(HostDirection direction) { return direction == HostDirection::kToServer ? 0 : 1; }
constexpr HostDirection DirectionAt(size_t index) {
    return index == 0 ? HostDirection::kToServer : HostDirection::kToClient;
}

// Of several captures the worst counts: kExitContract, then kExitInput, then kExitQuality.
enum ExitStatus {
    kExitOk = 0,
    kExitUsage = 1,     // the command line
    kExitInput = 2,     // an unreadable capture, a bad policy, a module that does not load
    kExitContract = 3,  // the module broke the host contract (blocks left, bad calls)
    kExitQuality = 4,   // --strict: a capture lacks part of its traffic
};

}  // namespace quorhost
