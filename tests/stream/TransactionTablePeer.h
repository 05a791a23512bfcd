// SPDX-License-Identifier: MIT
// The tests' way into a transaction table: what production never asks.
#pragma once

#include <cstdint>

#include "stream/HttpTransactionTable.h"

struct TransactionTablePeer {
    // The transaction of the key made last; null when it holds none.
    static CHttpTransaction* Newest(const CHttpTransactionTable& table, int32_t key) {
        const CHttpTransactionTable::KeyList* list = table.ListFor(key);
        return list != nullptr && list->tail != nullptr ? &list->tail->transaction : nullptr;
    }
};
