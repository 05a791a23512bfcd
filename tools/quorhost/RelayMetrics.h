// SPDX-License-Identifier: MIT
// The relay's counters in the Prometheus text format, as --stats serves them
// at /metrics: every RelayCounter by its name, and what the relay as a whole
// counts (accepts, refusals, results, verdicts, causes, host memory).
#pragma once

#include <string>

#include "RelayStats.h"

namespace quorhost {

// Every counter family's name begins with this.
inline constexpr const char* kMetricsPrefix = "quorhost_relay_";

// accepting: 1 in quorhost_relay_accepting while the relay takes connections, 0 while it drains.
std::string RelayMetricsText(const RelayTotals& totals, bool accepting);

}  // namespace quorhost
