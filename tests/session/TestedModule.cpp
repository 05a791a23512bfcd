// test_session links the module and calls its exports directly.
#include "e2e/ExportHarness.h"

namespace quortest {

const ModuleExports& TestedModule() {
    static const ModuleExports exports{
        &QuorInit,      &QuorExit,     &QuorMain,        &QuorMainEx,   &QuorDisconnectAllSessions,
        &QuorCreateCtx, &QuorScanData, &QuorFreeContext, &QuorIsSupport};
    return exports;
}

std::string TestedModuleError() { return {}; }

}  // namespace quortest
