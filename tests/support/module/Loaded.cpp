// SPDX-License-Identifier: MIT
// The module under test is the shared library of the build tree (or
// QUORHTTP_MODULE), loaded at run time: the program sees only its exports, as
// a host does. test_e2e links this.
#include "support/ExportHarness.h"

namespace quortest {

const ModuleExports& TestedModule() { return SharedModule().exports(); }

std::string TestedModuleError() {
    const LoadedModule& module = SharedModule();
    return module.ok() ? std::string() : module.path() + ": " + module.error();
}

}  // namespace quortest
