// SPDX-License-Identifier: MIT
// The one place where exceptions stop: every export runs its body through
// Guarded, which turns anything thrown into the export's failure value.
#pragma once

#include <utility>

#include "trace/Trace.h"

template <typename Result, typename Body>
Result Guarded(Result failure, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        QTRACE(HANDLER_EXPORT_EXCEPTION);
        return failure;
    }
}
