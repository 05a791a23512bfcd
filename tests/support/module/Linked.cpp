// SPDX-License-Identifier: MIT
// The module under test is the copy linked into the program: its exports are
// called directly, and trace points, statics and failure injection are this
// program's own. test_<area> and the fuzz targets link this.
#include "support/ExportHarness.h"
#include "support/LinkedModule.h"

namespace quortest {

const ModuleExports& TestedModule() { return LinkedModuleExports(); }

std::string TestedModuleError() { return {}; }

}  // namespace quortest
