// SPDX-License-Identifier: MIT
// The host context of one session as the contract wants it: the module opens
// it once inside QuorCreateCtx, with the host's own ConnectionInfo, and
// closes it inside QuorFreeContext. Each breach counts as a violation.
#pragma once

#include <quorhttp/quorhttp.h>

#include <cstdint>

#include "HostEngine.h"

namespace quorhost {

class HostContext {
public:
    // own: the ConnectionInfo the host handed to QuorCreateCtx.
    void Open(HostEngine& engine, const ConnectionInfo* given, const ConnectionInfo* own);
    // False (with a violation) when the context was not open.
    bool Close(HostEngine& engine);
    // After QuorFreeContext: the context must be closed by now.
    void CheckFreed(HostEngine& engine, uint64_t connection) const;
    bool open() const { return open_; }

private:
    bool open_ = false;
};

}  // namespace quorhost
