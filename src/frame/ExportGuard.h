// The one place where exceptions stop: every export runs its body through
// Guarded, which turns anything thrown into the export's failure value.
#pragma once

#include <utility>

template <typename Result, typename Body>
Result Guarded(Result failure, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        return failure;
    }
}
