// SPDX-License-Identifier: MIT
// The transactions of one connection, in creation order per stream key. A
// chunk of a direction belongs to the oldest transaction whose message in that
// direction is not complete; that is how responses pair with requests.
#pragma once

#include <cstdint>
#include <vector>

#include "stream/HttpTransaction.h"
#include "stream/StreamDirection.h"

enum TableResult : int32_t {
    TABLE_OK = 0,
    TABLE_INCONSISTENT = 1,  // also: no transaction for the key
    TABLE_FULL = 4,          // the key holds kMaxTransactionsPerKey open transactions
    TABLE_NO_MEMORY = 5,
};

class CHttpTransactionTable {
public:
    // Open transactions one key may hold between two clearings: requests that
    // keep arriving with no response completing would otherwise grow memory
    // without bound. The table makes one more, which the processor scans and
    // lets go once its request is read.
    static constexpr uint32_t kMaxTransactionsPerKey = 1024;

    // A transaction and its link, in one allocation.
    struct Node {
        CHttpTransaction transaction;
        Node* next = nullptr;
    };

    CHttpTransactionTable() = default;
    ~CHttpTransactionTable();
    CHttpTransactionTable(const CHttpTransactionTable&) = delete;
    CHttpTransactionTable& operator=(const CHttpTransactionTable&) = delete;

    TableResult CreateTransaction(int32_t streamKey, Node** out);
    // The oldest transaction of the key whose message in the direction is not
    // complete, or null; makes nothing.
    CHttpTransaction* FindOpen(int32_t streamKey, StreamDirection direction);
    // Destroys one transaction of the key; false when the key does not hold it.
    bool Remove(int32_t streamKey, const CHttpTransaction* transaction);
    void Clear();

    // Transactions held for a key: what the open-transaction bound counts.
    uint32_t CountFor(int32_t streamKey) const;

private:
    // Tests reach the lists through it.
    friend struct TransactionTablePeer;

    struct KeyList {
        int32_t key = 0;
        Node* head = nullptr;
        Node* tail = nullptr;
        uint32_t count = 0;
    };
    KeyList* ListFor(int32_t streamKey);
    const KeyList* ListFor(int32_t streamKey) const;

    // A connection uses one key or very few, so a short vector searched in
    // order beats a tree; clearing it keeps its storage for the next exchange.
    std::vector<KeyList> lists_;
    uint64_t nextSerial_ = 1;
};
