// test_session links the module and calls its exports directly.
#include "e2e/ExportHarness.h"
#include "support/LinkedModule.h"

namespace quortest {

const ModuleExports& TestedModule() { return LinkedModuleExports(); }

std::string TestedModuleError() { return {}; }

}  // namespace quortest
