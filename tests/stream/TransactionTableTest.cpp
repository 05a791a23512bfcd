// SPDX-License-Identifier: MIT
// Pairing of request and response chunks with transactions.
#include <gtest/gtest.h>

#include "stream/HttpTransactionTable.h"
#include "stream/TransactionTablePeer.h"

namespace {

// Both helpers use this key unless a test passes another; the tests need only that kKey + 1 is a
// different key.
constexpr int32_t kKey = 443;

// As the processor takes a chunk: the oldest transaction open in the
// direction, or a new one.
CHttpTransaction* Find(CHttpTransactionTable& table, StreamDirection direction, int32_t key = kKey) {
    if (CHttpTransaction* open = table.FindOpen(key, direction)) return open;
    CHttpTransactionTable::Node* node = nullptr;
    EXPECT_EQ(table.CreateTransaction(key, &node), TABLE_OK);
    return node != nullptr ? &node->transaction : nullptr;
}

CHttpTransaction* Newest(const CHttpTransactionTable& table, int32_t key = kKey) {
    return TransactionTablePeer::Newest(table, key);
}

TEST(TransactionTable, EmptyTableHasNoNewestAndCreatesOnFirstChunk) {
    CHttpTransactionTable table;
    EXPECT_EQ(Newest(table), nullptr);
    EXPECT_EQ(table.FindOpen(kKey, STREAM_REQUEST), nullptr);

    CHttpTransaction* first = Find(table, STREAM_REQUEST);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Newest(table), first);
    EXPECT_EQ(table.CountFor(kKey), 1u);
    EXPECT_FALSE(first->request.IsHeadComplete());
    EXPECT_FALSE(first->response.IsBodyComplete());
    EXPECT_EQ(first->requestLineState.pendingId, HTTP_KW_NONE);
    EXPECT_EQ(first->responseChunkedState.phase, CHUNK_AT_SIZE_LINE);
}

TEST(TransactionTable, OpenMessagesKeepTheirTransaction) {
    CHttpTransactionTable table;
    CHttpTransaction* first = Find(table, STREAM_REQUEST);
    first->request.SetHeadComplete();
    EXPECT_EQ(Find(table, STREAM_REQUEST), first) << "a complete head with an open body still takes the request chunks";
    EXPECT_EQ(Find(table, STREAM_RESPONSE), first) << "its response side is open too";
    EXPECT_EQ(table.CountFor(kKey), 1u);
}

TEST(TransactionTable, SecondRequestAfterACompletedOneIsAppended) {
    CHttpTransactionTable table;
    CHttpTransaction* first = Find(table, STREAM_REQUEST);
    first->request.SetBodyComplete();
    CHttpTransaction* second = Find(table, STREAM_REQUEST);
    EXPECT_NE(second, first);
    EXPECT_EQ(Newest(table), second);
    EXPECT_EQ(table.CountFor(kKey), 2u);
    EXPECT_EQ(Find(table, STREAM_RESPONSE), first) << "the response still goes to the oldest open response side";
}

TEST(TransactionTable, PipelinedResponsesPairOldestFirstUntilCleared) {
    CHttpTransactionTable table;
    CHttpTransaction* first = Find(table, STREAM_REQUEST);
    first->request.SetBodyComplete();
    CHttpTransaction* second = Find(table, STREAM_REQUEST);
    second->request.SetBodyComplete();

    EXPECT_EQ(Find(table, STREAM_RESPONSE), first);
    first->response.SetBodyComplete();
    EXPECT_EQ(Find(table, STREAM_RESPONSE), second)
        << "without a clearing the next response pairs with the next request";

    // What the session does after a complete response.
    table.Clear();
    EXPECT_EQ(table.CountFor(kKey), 0u);
    CHttpTransaction* fresh = Find(table, STREAM_RESPONSE);
    EXPECT_FALSE(fresh->request.IsHeadComplete()) << "the second response's request side is empty";
    EXPECT_EQ(table.CountFor(kKey), 1u);
}

TEST(TransactionTable, ResponseOnEmptyTableTakesTheNextRequest) {
    CHttpTransactionTable table;
    CHttpTransaction* made = Find(table, STREAM_RESPONSE);
    EXPECT_EQ(Find(table, STREAM_REQUEST), made);
    EXPECT_EQ(table.CountFor(kKey), 1u);
}

TEST(TransactionTable, OtherDirectionsMatchNothing) {
    CHttpTransactionTable table;
    CHttpTransaction* first = Find(table, STREAM_REQUEST);
    EXPECT_NE(Find(table, static_cast<StreamDirection>(2)), first);
    EXPECT_EQ(table.CountFor(kKey), 2u);
}

TEST(TransactionTable, KeysHaveSeparateLists) {
    CHttpTransactionTable table;
    CHttpTransaction* a = Find(table, STREAM_REQUEST, 1);
    CHttpTransaction* b = Find(table, STREAM_REQUEST, 2);
    EXPECT_NE(a, b);
    EXPECT_EQ(Newest(table, 1), a);
    EXPECT_EQ(Newest(table, 2), b);
    table.Clear();
    EXPECT_EQ(Newest(table, 1), nullptr);
    EXPECT_EQ(Newest(table, 2), nullptr);
}

TEST(TransactionTable, ClearTwiceLeavesAUsableTable) {
    CHttpTransactionTable table;
    table.Clear();
    Find(table, STREAM_REQUEST);
    table.Clear();
    table.Clear();
    EXPECT_EQ(Newest(table), nullptr);
    EXPECT_NE(Find(table, STREAM_REQUEST), nullptr);
    EXPECT_EQ(table.CountFor(kKey), 1u);
}

TEST(TransactionTable, CreationStopsAtTheBoundUntilCleared) {
    CHttpTransactionTable table;
    // One more than the bound, whose head is scanned before the processor stops.
    for (uint32_t i = 0; i <= CHttpTransactionTable::kMaxTransactionsPerKey; ++i) {
        CHttpTransactionTable::Node* node = nullptr;
        ASSERT_EQ(table.CreateTransaction(kKey, &node), TABLE_OK) << i;
    }
    CHttpTransactionTable::Node* node = nullptr;
    EXPECT_EQ(table.CreateTransaction(kKey, &node), TABLE_FULL);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(table.FindOpen(kKey, static_cast<StreamDirection>(2)), nullptr) << "no direction 2";
    EXPECT_EQ(table.CountFor(kKey), CHttpTransactionTable::kMaxTransactionsPerKey + 1);
    EXPECT_NE(Find(table, STREAM_REQUEST, kKey + 1), nullptr) << "the bound is per key";

    table.Clear();
    EXPECT_EQ(table.CreateTransaction(kKey, &node), TABLE_OK);
}

// One transaction goes when its exchange is done; the others keep their
// order, and a key left without any has no list.
TEST(TransactionTable, RemoveDropsOneTransaction) {
    CHttpTransactionTable table;
    CHttpTransactionTable::Node* nodes[3] = {};
    for (auto*& node : nodes) ASSERT_EQ(table.CreateTransaction(kKey, &node), TABLE_OK);
    EXPECT_LT(nodes[0]->transaction.serial, nodes[1]->transaction.serial);
    EXPECT_FALSE(table.Remove(kKey + 1, &nodes[1]->transaction)) << "another key holds nothing of it";
    EXPECT_TRUE(table.Remove(kKey, &nodes[1]->transaction));
    EXPECT_FALSE(table.Remove(kKey, &nodes[1]->transaction)) << "gone already";
    EXPECT_EQ(table.CountFor(kKey), 2u);
    EXPECT_EQ(table.FindOpen(kKey, STREAM_REQUEST), &nodes[0]->transaction);
    EXPECT_EQ(Newest(table), &nodes[2]->transaction);
    EXPECT_TRUE(table.Remove(kKey, &nodes[2]->transaction));
    EXPECT_EQ(Newest(table), &nodes[0]->transaction) << "the tail moved back";
    CHttpTransactionTable::Node* node = nullptr;
    ASSERT_EQ(table.CreateTransaction(kKey, &node), TABLE_OK);
    EXPECT_EQ(Newest(table), &node->transaction);
    EXPECT_TRUE(table.Remove(kKey, &nodes[0]->transaction));
    EXPECT_TRUE(table.Remove(kKey, &node->transaction));
    EXPECT_EQ(table.CountFor(kKey), 0u);
    EXPECT_EQ(table.FindOpen(kKey, STREAM_REQUEST), nullptr);
    EXPECT_NE(Find(table, STREAM_REQUEST), nullptr) << "an emptied key takes new transactions";
}

}  // namespace
