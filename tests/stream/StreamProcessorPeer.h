// SPDX-License-Identifier: MIT
// The tests' way into a stream processor: what production never asks.
#pragma once

#include "stream/HttpStreamProcessor.h"

struct StreamProcessorPeer {
    static const CHttpTransactionTable& Transactions(const CHttpStreamProcessor& processor) {
        return processor.transactions_;
    }
    // Forgets every transaction, as a fresh connection would have none.
    static void ClearTransactions(CHttpStreamProcessor& processor) {
        processor.transactions_.Clear();
        processor.heldHeadBytes_ = 0;
    }
};
