// SPDX-License-Identifier: MIT
#include "stream/HttpTransactionTable.h"

#include <new>

#include "trace/Trace.h"

// Keeps the open transactions of each stream key in a singly linked list, oldest first, and owns
// their nodes. New ones go in at the tail and FindOpen searches from the head, so responses meet
// requests in the order they were sent. A key's list exists only while it has a transaction, which
// CreateTransaction relies on when it appends. Nodes stay at their address until removed, but a
// list entry may move whenever the vector of lists changes.
CHttpTransactionTable::~CHttpTransactionTable() { Clear(); }

// The pointer is good only until a list is added or erased.
CHttpTransactionTable::KeyList* CHttpTransactionTable::ListFor(int32_t streamKey) {
    for (KeyList& list : lists_) {
        if (list.key == streamKey) return &list;
    }
    return nullptr;
}

const CHttpTransactionTable::KeyList* CHttpTransactionTable::ListFor(int32_t streamKey) const {
    for (const KeyList& list : lists_) {
        if (list.key == streamKey) return &list;
    }
    return nullptr;
}

// With requests A and B waiting, the first response goes to A, and B is found only once A's
// response is complete. A transaction that a response started alone is likewise found by the next
// request.
CHttpTransaction* CHttpTransactionTable::FindOpen(int32_t streamKey, StreamDirection direction) {
    KeyList* list = ListFor(streamKey);
    if (list == nullptr) return nullptr;
    for (Node* node = list->head; node != nullptr; node = node->next) {
        const CHttpTransaction& t = node->transaction;
        const bool open = direction == STREAM_REQUEST    ? !t.request.IsBodyComplete()
                          : direction == STREAM_RESPONSE ? !t.response.IsBodyComplete()
                                                         : false;
        if (open) {
            QTRACE(TABLE_OPEN_TRANSACTION, TraceI32(streamKey), TraceU32(direction), TracePtr(&node->transaction));
            return &node->transaction;
        }
    }
    return nullptr;
}

bool CHttpTransactionTable::Remove(int32_t streamKey, const CHttpTransaction* transaction) {
    KeyList* list = ListFor(streamKey);
    if (list == nullptr) return false;
    Node* previous = nullptr;
    for (Node* node = list->head; node != nullptr; previous = node, node = node->next) {
        if (&node->transaction != transaction) continue;
        (previous != nullptr ? previous->next : list->head) = node->next;
        // The new tail is the node before, or null if this was the only one, in which case the
        // list itself is erased below.
        if (list->tail == node) list->tail = previous;
        --list->count;
        delete node;
        // Only the address is traced; the transaction is already gone.
        QTRACE(TABLE_REMOVED, TracePtr(transaction), TraceU32(list->count));
        // A key without transactions has no list: an empty one would read as damaged.
        if (list->head == nullptr) lists_.erase(lists_.begin() + (list - lists_.data()));
        return true;
    }
    return false;
}

TableResult CHttpTransactionTable::CreateTransaction(int32_t streamKey, Node** out) {
    KeyList* list = ListFor(streamKey);
    // Refuses only when the count is already above the bound, so one transaction more than the
    // bound can exist. The stream processor uses that place for a request it drops once read.
    if (list != nullptr && list->count > kMaxTransactionsPerKey) {
        QTRACE(TABLE_LIMIT, TraceI32(streamKey), TraceU32(list->count));
        return TABLE_FULL;
    }
    // Appending writes through the tail, so a list without nodes is refused before anything is
    // allocated.
    if (list != nullptr && list->head == nullptr) {
        QTRACE(TABLE_INCONSISTENT, TraceI32(streamKey));
        return TABLE_INCONSISTENT;
    }
    Node* node = new (std::nothrow) Node;
    if (node == nullptr) {
        QTRACE(TABLE_NO_MEMORY, TraceI32(streamKey));
        return TABLE_NO_MEMORY;
    }
    if (list == nullptr) {
        try {
            // The entry starts with no tail and a count of zero, because the lines shared with the
            // append case set both. If the vector cannot grow, the node has no owner yet and is
            // deleted here.
            lists_.push_back(KeyList{streamKey, node, nullptr, 0});
        } catch (const std::bad_alloc&) {
            QTRACE(TABLE_NO_MEMORY, TraceI32(streamKey));
            delete node;
            return TABLE_NO_MEMORY;
        }
        list = &lists_.back();
    } else {
        list->tail->next = node;
    }
    list->tail = node;
    ++list->count;
    // Clear leaves the counter alone, so a serial is not handed out again after the table was
    // emptied.
    node->transaction.serial = nextSerial_++;
    *out = node;
    QTRACE(TABLE_CREATED, TracePtr(&node->transaction), TraceI32(streamKey), TraceU32(list->count));
    return TABLE_OK;
}

void CHttpTransactionTable::Clear() {
    uint32_t dropped = 0;
    for (KeyList& list : lists_) {
        dropped += list.count;
        Node* node = list.head;
        while (node != nullptr) {
            // Read before the delete, which takes the link with it.
            Node* next = node->next;
            delete node;
            node = next;
        }
    }
    lists_.clear();
    QTRACE_IF(dropped != 0, TABLE_CLEARED, TraceU32(dropped));
}

// An unknown key counts as zero, the same as one whose transactions were all removed.
uint32_t CHttpTransactionTable::CountFor(int32_t streamKey) const {
    const KeyList* list = ListFor(streamKey);
    return list == nullptr ? 0 : list->count;
}
