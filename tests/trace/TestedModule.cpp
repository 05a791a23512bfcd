// test_trace links the module and calls its exports directly, so that the
// trace points it checks are the ones of this program's copy of the module.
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
