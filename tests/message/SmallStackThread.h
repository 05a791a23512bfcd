// SPDX-License-Identifier: MIT
// Runs a function on a thread with a stack of a chosen size, which
// std::thread cannot give; used to show that deep input does not recurse.
#pragma once

#include <cstddef>
#include <functional>

namespace messagetest {

// Starts fn on a new thread with a stack of stackBytes, waits for it, and
// returns false when the thread could not be created.
bool RunOnThreadWithStack(size_t stackBytes, const std::function<void()>& fn);

}  // namespace messagetest
