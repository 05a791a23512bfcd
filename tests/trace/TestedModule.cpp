// test_trace links the module and calls its exports directly, so that the
// trace points it checks are the ones of this program's copy of the module.
#include "e2e/ExportHarness.h"
#include "support/LinkedModule.h"

namespace quortest {

const ModuleExports& TestedModule() { return LinkedModuleExports(); }

std::string TestedModuleError() { return {}; }

}  // namespace quortest
