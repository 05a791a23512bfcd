// SPDX-License-Identifier: MIT
// The result of one ScanData call, which every phase the call runs may raise:
// a block, an action or a stop ends the call; a failure outweighs every pass
// or wait of the same call.
#pragma once

#include <quorhttp/quorhttp.h>

class CallResult {
public:
    void Reset() { value_ = QUOR_NO_VERDICT_CALL; }
    ResultCode Value() const { return value_; }
    // Takes result unless an earlier phase of the call left a stronger one.
    void Raise(ResultCode result);

private:
    ResultCode value_ = QUOR_NO_VERDICT_CALL;
};
