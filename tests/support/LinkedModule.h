// SPDX-License-Identifier: MIT
// The exports of the module copy linked into this program, for suites that
// drive the module through its exports without loading the shared library.
#pragma once

#include <quorhttp/quorhttp.h>

#include "support/ModuleLoader.h"

namespace quortest {

inline const ModuleExports& LinkedModuleExports() {
    static const ModuleExports exports{
        &QuorInit,      &QuorExit,     &QuorMain,        &QuorMainEx,   &QuorDisconnectAllSessions,
        &QuorCreateCtx, &QuorScanData, &QuorFreeContext, &QuorIsSupport};
    return exports;
}

}  // namespace quortest
