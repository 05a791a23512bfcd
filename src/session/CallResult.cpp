// SPDX-License-Identifier: MIT
#include "session/CallResult.h"

#include "trace/Trace.h"

namespace {

int Weight(ResultCode result) {
    switch (result) {
        case QUOR_BLOCKED:
        case QUOR_HANDLED:
        case QUOR_STOP_INSPECTION:
            return 2;
        case QUOR_FAILED:
            return 1;
        default:
            return 0;
    }
}

}  // namespace

void CallResult::Raise(ResultCode result) {
    if (Weight(result) < Weight(value_)) {
        QTRACE(SESSION_RESULT_KEPT, TraceI32(value_), TraceI32(result));
        return;
    }
    value_ = result;
}
