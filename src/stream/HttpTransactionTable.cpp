#include "stream/HttpTransactionTable.h"

#include <new>

#include "frame/Trace.h"

CHttpTransactionTable::~CHttpTransactionTable() { Clear(); }

int32_t CHttpTransactionTable::FindOrCreate(TransactionLookup* lookup) {
    if (lookup == nullptr) {
        QTRACE(TABLE_INVALID);
        return TABLE_INVALID;
    }
    const auto it = lists_.find(lookup->streamKey);
    if (it != lists_.end()) {
        if (it->second.head == nullptr) {
            QTRACE(TABLE_INCONSISTENT, TraceI32(lookup->streamKey));
            return TABLE_INCONSISTENT;
        }
        for (Node* node = it->second.head; node != nullptr; node = node->next) {
            const CHttpTransaction& t = *node->transaction;
            const bool open = lookup->direction == 0   ? !t.request.IsBodyComplete()
                              : lookup->direction == 1 ? !t.response.IsBodyComplete()
                                                       : false;
            if (open) {
                lookup->transaction = node->transaction;
                QTRACE(TABLE_OPEN_TRANSACTION, TraceI32(lookup->streamKey), TraceU32(lookup->direction),
                       TracePtr(lookup->transaction));
                return TABLE_OK;
            }
        }
    }
    Node* node = nullptr;
    const int32_t rc = CreateTransaction(lookup->streamKey, &node);
    if (rc != TABLE_OK) return rc;
    lookup->transaction = node->transaction;
    return TABLE_OK;
}

int32_t CHttpTransactionTable::CreateTransaction(int32_t streamKey, Node** out) {
    auto it = lists_.find(streamKey);
    if (it != lists_.end() && it->second.count >= kMaxTransactionsPerKey) {
        QTRACE(TABLE_LIMIT, TraceI32(streamKey), TraceU32(it->second.count));
        return TABLE_NO_MEMORY;
    }
    Node* node = new (std::nothrow) Node{nullptr, nullptr};
    if (node == nullptr) {
        QTRACE(TABLE_NO_MEMORY, TraceI32(streamKey));
        return TABLE_NO_MEMORY;
    }
    node->transaction = new (std::nothrow) CHttpTransaction();
    if (node->transaction == nullptr) {
        QTRACE(TABLE_NO_MEMORY, TraceI32(streamKey));
        delete node;
        return TABLE_NO_MEMORY;
    }
    if (it == lists_.end()) {
        try {
            it = lists_.emplace(streamKey, KeyList{}).first;
        } catch (const std::bad_alloc&) {
            QTRACE(TABLE_NO_MEMORY, TraceI32(streamKey));
            delete node->transaction;
            delete node;
            return TABLE_NO_MEMORY;
        }
        it->second.head = node;
    } else if (it->second.head == nullptr) {
        QTRACE(TABLE_INCONSISTENT, TraceI32(streamKey));
        delete node->transaction;
        delete node;
        return TABLE_INCONSISTENT;
    } else {
        it->second.tail->next = node;
    }
    it->second.tail = node;
    ++it->second.count;
    *out = node;
    QTRACE(TABLE_CREATED, TracePtr(node->transaction), TraceI32(streamKey), TraceU32(it->second.count));
    return TABLE_OK;
}

int32_t CHttpTransactionTable::FindNewest(TransactionLookup* lookup) const {
    if (lookup == nullptr) {
        QTRACE(TABLE_INVALID);
        return TABLE_INVALID;
    }
    const auto it = lists_.find(lookup->streamKey);
    if (it == lists_.end() || it->second.tail == nullptr) return TABLE_INCONSISTENT;
    lookup->transaction = it->second.tail->transaction;
    return TABLE_OK;
}

void CHttpTransactionTable::Clear() {
    uint32_t dropped = 0;
    for (auto& [key, list] : lists_) {
        dropped += list.count;
        Node* node = list.head;
        while (node != nullptr) {
            Node* next = node->next;
            delete node->transaction;
            delete node;
            node = next;
        }
    }
    lists_.clear();
    QTRACE_IF(dropped != 0, TABLE_CLEARED, TraceU32(dropped));
}

uint32_t CHttpTransactionTable::CountFor(int32_t streamKey) const {
    const auto it = lists_.find(streamKey);
    return it == lists_.end() ? 0 : it->second.count;
}
