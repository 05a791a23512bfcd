// SPDX-License-Identifier: MIT
#include "HostContext.h"

#include <string>

namespace quorhost {

void HostContext::Open(HostEngine& engine, const ConnectionInfo* given, const ConnectionInfo* own) {
    // Only the addresses are compared. Neither breach stops the call: the context is open
    // afterwards in any case.
    if (given != own) engine.Violation("OpenContext with another ConnectionInfo than the host's");
    if (open_) engine.Violation("OpenContext twice for one session");
    open_ = true;
}

bool HostContext::Close(HostEngine& engine) {
    if (!open_) {
        engine.Violation("CloseContext of a context that is not open");
        return false;
    }
    // Cleared so that a second Close is reported and CheckFreed finds nothing to report.
    open_ = false;
    return true;
}

// Only reports; open_ keeps its value.
void HostContext::CheckFreed(HostEngine& engine, uint64_t connection) const {
    if (open_)
        engine.Violation("QuorFreeContext did not close the host context of connection " + std::to_string(connection));
}

}  // namespace quorhost
