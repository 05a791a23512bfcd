// test_e2e reaches the module only as a loaded library.
#include "e2e/ExportHarness.h"

namespace quortest {

const ModuleExports& TestedModule() { return SharedModule().exports(); }

std::string TestedModuleError() {
    const LoadedModule& module = SharedModule();
    return module.ok() ? std::string() : module.path() + ": " + module.error();
}

}  // namespace quortest
