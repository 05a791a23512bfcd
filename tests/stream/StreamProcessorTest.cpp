// SPDX-License-Identifier: MIT
// ProcessChunk: which phases run for a chunk, in which order the callbacks see
// them, and which transaction a chunk lands in.
#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <string>
#include <vector>

#include "StreamHarness.h"

namespace streamtest {
namespace {

// One Feed call with the status it must return and the events it must raise. In the rows below the
// event statuses are plain numbers: 0 goes with STREAM_COMPLETE, 2 with STREAM_NEED_MORE and 3
// with STREAM_BAD_LINE.
struct Step {
    uint32_t direction;
    std::string bytes;
    uint32_t result;
    std::vector<Event> events;
    // Left empty, the recorder answers 1 to every head callback of the step.
    std::deque<int32_t> headAnswers = {};
};

// The name becomes part of the test's name, so it must be unique in the list and made of letters,
// digits or underscores. The steps share one processor, and transactionsAfter is checked once,
// after the last of them.
struct Scenario {
    const char* name;
    std::vector<Step> steps;
    uint32_t transactionsAfter;
};

class CallbackOrder : public ::testing::TestWithParam<Scenario>, public ProcessorRig {};

TEST_P(CallbackOrder, Steps) {
    const Scenario& s = GetParam();
    for (size_t i = 0; i < s.steps.size(); ++i) {
        const Step& step = s.steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i << ": " << testing::PrintToString(step.bytes));
        recorder.headAnswers = step.headAnswers;
        EXPECT_EQ(Feed(static_cast<StreamDirection>(step.direction), step.bytes), step.result);
        EXPECT_EQ(Describe(recorder.Take()), Describe(step.events));
    }
    EXPECT_EQ(Transactions(), s.transactionsAfter);
}

// Announces six body bytes but carries none, so each row decides how much body follows and where
// it is cut.
const char kPost[] = "POST /p HTTP/1.1\r\nContent-Length: 6\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    StreamProcessor, CallbackOrder,
    ::testing::Values(
        Scenario{"WholeRequestInOneCall",
                 {{0, std::string(kPost) + "abcdef", STREAM_COMPLETE, {Head(0, 0), Body(0, 0)}}},
                 1},
        Scenario{"HeadOverThreeChunks",
                 {{0, "POST /p HT", STREAM_NEED_MORE, {Head(0, 2)}},
                  {0, "TP/1.1\r\nContent-Len", STREAM_NEED_MORE, {Head(0, 2)}},
                  {0, "gth: 6\r\n\r\nabc", STREAM_NEED_MORE, {Head(0, 0), Body(0, 2)}},
                  {0, "def", STREAM_COMPLETE, {Body(0, 0)}}},
                 1},
        Scenario{"HeadAnsweredZeroSkipsTheBodyBytesOfTheChunk",
                 {{0, std::string(kPost) + "abc", STREAM_COMPLETE, {Head(0, 0)}, {0}},
                  {0, "abcdef", STREAM_COMPLETE, {Body(0, 0)}}},
                 1},
        Scenario{"HeadAnswerZeroOnAnOpenHeadChangesNothing",
                 {{0, "POST /p HTTP/1.1\r\n", STREAM_NEED_MORE, {Head(0, 2)}, {0}},
                  {0, "Content-Length: 6\r\n\r\nabcdef", STREAM_COMPLETE, {Head(0, 0), Body(0, 0)}}},
                 1},
        Scenario{"BytesAfterACompleteResponseBeginTheNext",
                 {{0, "GET / HTTP/1.1\r\n\r\n", STREAM_COMPLETE, {Head(0, 0), Body(0, 0)}},
                  {1,
                   "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 404 Not",
                   STREAM_NEED_MORE,
                   {Head(1, 0), Body(1, 0), Head(1, 2)}},
                  {1, " Found\r\nContent-Length: 0\r\n\r\n", STREAM_COMPLETE, {Head(1, 0), Body(1, 0)}}},
                 // Both exchanges are done: the second response answered no request.
                 0},
        Scenario{"RequestsPackedInOneChunk",
                 {{0,
                   "GET /a HTTP/1.1\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzGET /c HTTP/1.1\r\n\r\nGE",
                   STREAM_NEED_MORE,
                   {Head(0, 0), Body(0, 0), Head(0, 0), Body(0, 0), Head(0, 0), Body(0, 0), Head(0, 2)}}},
                 4},
        Scenario{"HeadAnswerZeroStopsBeforeTheNextMessage",
                 {{0, "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", STREAM_COMPLETE, {Head(0, 0)}, {0}},
                  {0, "GET /c HTTP/1.1\r\n\r\n", STREAM_COMPLETE, {Body(0, 0), Head(0, 0), Body(0, 0)}}},
                 2},
        Scenario{
            "EmptyLinesBeforeAStartLineAreSkipped",
            {{0, "\r\n", STREAM_NEED_MORE, {}},
             {0, "\r", STREAM_NEED_MORE, {}},
             {0, "\nGET / HTTP/1.1\r\nContent-Length: 1\r\n\r\nx\r\n\n", STREAM_COMPLETE, {Head(0, 0), Body(0, 0)}},
             {1, "\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n\r\n", STREAM_COMPLETE, {Head(1, 0), Body(1, 0)}}},
            0},
        Scenario{"InterimResponsesAreSkipped",
                 {{0,
                   "POST /u HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n",
                   STREAM_NEED_MORE,
                   {Head(0, 0), Body(0, 2)}},
                  {1, "HTTP/1.1 100 Continue\r\n\r\n", STREAM_NEED_MORE, {Head(1, 2)}},
                  {0, "ok", STREAM_COMPLETE, {Body(0, 0)}},
                  {1,
                   "HTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
                   STREAM_COMPLETE,
                   {Head(1, 0), Body(1, 0)}}},
                 0},
        Scenario{"ResponseOnEmptyTableThenRequest",
                 {{1, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", STREAM_COMPLETE, {Head(1, 0), Body(1, 0)}},
                  {0, "GET / HTTP/1.1\r\n\r\n", STREAM_COMPLETE, {Head(0, 0), Body(0, 0)}}},
                 1},
        Scenario{"FailedHeadStillReachesTheHeadCallbackOnly",
                 {{0, "HTTP/1.1 200", STREAM_NEED_MORE, {Head(0, 2)}}, {0, " OK\r\n", STREAM_BAD_LINE, {Head(0, 3)}}},
                 1}),
    [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// For checks that need the transactions, the body or the result slot, which the step table does
// not look at.
class StreamProcessor : public ::testing::Test, public ProcessorRig {};

// The call reports STREAM_COMPLETE although no body byte was taken. Had "abc" been counted, only
// three of the next six bytes would have fitted into the announced length of 6; instead "uvwxyz"
// is stored whole.
TEST_F(StreamProcessor, HeadAnswerZeroLeavesTheBodyBytesUncounted) {
    recorder.headAnswers = {0};
    EXPECT_EQ(Feed(kRequest, std::string(kPost) + "abc"), STREAM_COMPLETE);
    EXPECT_EQ(Newest()->request.GetBodyLength(), 0u);
    EXPECT_EQ(Feed(kRequest, "uvwxyz"), STREAM_COMPLETE);
    EXPECT_EQ(BodyOf(Newest()->request), "uvwxyz");
}

TEST_F(StreamProcessor, EmptyChunkCallsNothing) {
    EXPECT_EQ(processor.ProcessChunk(nullptr, 5, kKey, kRequest, 0), STREAM_INVALID);
    EXPECT_EQ(processor.ProcessChunk(Bytes("GET "), 0, kKey, kRequest, 0), STREAM_INVALID);
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(Transactions(), 0u) << "no transaction is made for nothing";
}

TEST_F(StreamProcessor, EveryPhaseIsReportedWithItsTransaction) {
    processor.ProcessChunk(Bytes("GET / HTTP/1.1\r\n\r\n"), 18, kKey, kRequest, 0);
    ASSERT_EQ(recorder.events, (std::vector<Event>{Head(0, STREAM_COMPLETE), Body(0, STREAM_COMPLETE)}));
    EXPECT_NE(recorder.events[0].transaction, nullptr);
    EXPECT_EQ(recorder.events[0].transaction, recorder.events[1].transaction);
}

TEST_F(StreamProcessor, WithoutAnOwnerACompleteHeadGoesStraightToTheBody) {
    processor.SetEvents(nullptr);
    EXPECT_EQ(Feed(kRequest, std::string(kPost) + "abcdef"), STREAM_COMPLETE);
    EXPECT_EQ(BodyOf(Newest()->request), "abcdef");
}

// Responses pair with requests in order of arrival, and an exchange leaves the table when its
// response ends.
TEST_F(StreamProcessor, RequestsBeforeAResponseEachMakeATransaction) {
    EXPECT_EQ(Feed(kRequest, "GET /a HTTP/1.1\r\n\r\n"), STREAM_COMPLETE);
    EXPECT_EQ(Feed(kRequest, "GET /b HTTP/1.1\r\n\r\n"), STREAM_COMPLETE);
    ASSERT_EQ(Transactions(), 2u);
    const std::vector<Event> requests = recorder.Take();
    // An assertion, since the indexing below needs four events: head and body of /a at 0 and 1, of
    // /b at 2 and 3.
    ASSERT_EQ(requests.size(), 4u);
    CHttpTransaction* second = requests[2].transaction;
    // The four announced bytes are held back so that the first exchange stays in the table while
    // the second is inspected.
    EXPECT_EQ(Feed(kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n"), STREAM_NEED_MORE);
    EXPECT_FALSE(second->response.IsHeadComplete()) << "the response went to the first request";
    EXPECT_EQ(Feed(kResponse, "done"), STREAM_COMPLETE);
    // The first transaction has been dropped by now, so its pointer may be compared but not
    // followed.
    EXPECT_EQ(recorder.Take().back().transaction, requests[0].transaction);
    EXPECT_EQ(Transactions(), 1u) << "the first exchange is done";
    EXPECT_EQ(Newest(), second);
    EXPECT_EQ(Feed(kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), STREAM_COMPLETE);
    EXPECT_EQ(recorder.Take().back().transaction, second) << "the next response pairs with the second request";
    EXPECT_EQ(Transactions(), 0u);
}

// A response before any request: complete, it answered nothing and leaves
// nothing; still open, the next request joins its transaction.
TEST_F(StreamProcessor, ResponseOnEmptyTable) {
    EXPECT_EQ(Feed(kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), STREAM_COMPLETE);
    EXPECT_EQ(Transactions(), 0u);
    // Two body bytes are outstanding, which keeps the transaction in the table for the request to
    // join.
    EXPECT_EQ(Feed(kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"), STREAM_NEED_MORE);
    CHttpTransaction* made = Newest();
    ASSERT_NE(made, nullptr);
    EXPECT_FALSE(made->request.IsHeadComplete());
    EXPECT_EQ(Feed(kRequest, "GET /late HTTP/1.1\r\n\r\n"), STREAM_COMPLETE);
    // The same pointer shows that the late request filled the empty request side of the existing
    // transaction instead of adding a second one.
    EXPECT_EQ(Newest(), made);
    EXPECT_EQ(made->request.RequestLine(), "GET /late HTTP/1.1");
    // The request was complete already, so the end of the response finishes the exchange and
    // removes it.
    EXPECT_EQ(Feed(kResponse, "ok"), STREAM_COMPLETE);
    EXPECT_EQ(Transactions(), 0u);
}

// A response that answers an upload before it ends (an early 401 or 413)
// leaves the request open: the rest of its body is body, not a new head.
TEST_F(StreamProcessor, EarlyResponseKeepsTheUploadOpen) {
    // The length covers three pieces: 5 bytes here, 6 in "GET /x" and 13 in the rest, 24 together.
    // The later pieces spell a valid request, so taking them for a new head would show up as head
    // events.
    EXPECT_EQ(Feed(kRequest, "POST /up HTTP/1.1\r\nContent-Length: 24\r\n\r\n01234"), STREAM_NEED_MORE);
    EXPECT_EQ(Feed(kResponse, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"), STREAM_COMPLETE);
    // The response is complete, but the exchange stays until the request is complete too.
    EXPECT_EQ(Transactions(), 1u);
    recorder.Take();
    EXPECT_EQ(Feed(kRequest, "GET /x"), STREAM_NEED_MORE);
    EXPECT_EQ(recorder.Take(), (std::vector<Event>{Body(0, STREAM_NEED_MORE)}));
    EXPECT_EQ(Feed(kRequest, " HTTP/1.1\r\n\r\n"), STREAM_COMPLETE);
    EXPECT_EQ(recorder.Take(), (std::vector<Event>{Body(0, STREAM_COMPLETE)}));
    // Read from the recorder's copy, because the transaction was removed before Feed returned.
    EXPECT_EQ(recorder.lastBody[kRequest], "01234GET /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(Transactions(), 0u);
}

// Requests beyond the bound on open transactions are scanned and named, then
// let go: the connection keeps no more, and the answers still pair in order.
TEST_F(StreamProcessor, TransactionBoundKeepsLessAndScansOn) {
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    for (uint32_t i = 0; i < CHttpTransactionTable::kMaxTransactionsPerKey; ++i) {
        ASSERT_EQ(Feed(kRequest, request), STREAM_COMPLETE) << i;
    }
    for (int i = 0; i < 3; ++i) {
        recorder.events.clear();
        EXPECT_EQ(Feed(kRequest, request), STREAM_COMPLETE);
        const std::vector<Event> events = recorder.Take();
        EXPECT_EQ(events, (std::vector<Event>{Head(0, STREAM_COMPLETE), Body(0, STREAM_COMPLETE)}));
        ASSERT_FALSE(events.empty());
        ASSERT_NE(events[0].transaction, nullptr);
        EXPECT_EQ(Transactions(), CHttpTransactionTable::kMaxTransactionsPerKey);
    }
    EXPECT_EQ(Feed(kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), STREAM_COMPLETE) << "answers still pair";
    EXPECT_EQ(Transactions(), CHttpTransactionTable::kMaxTransactionsPerKey - 1);
}

// Pipelined heads without answers are bounded together, not only each on
// its own: what the connection holds stays near the budget, and the heads
// over it are scanned and let go.
TEST_F(StreamProcessor, OpenHeadsShareOneBudget) {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
    const std::string head =
        "GET / HTTP/1.1\r\nX-Big: " + std::string(CHttpStreamProcessor::kMaxHeadBytes - 64, 'b') + "\r\n\r\n";
    const size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
    for (int i = 0; i < 24; ++i) EXPECT_EQ(Feed(kRequest, head), STREAM_COMPLETE) << i;
    EXPECT_LE(Transactions(), 6u);
    const size_t held = mallinfo2().uordblks + mallinfo2().hblkhd - before;
    EXPECT_LT(held, 2 * size_t{CHttpStreamProcessor::kMaxHeldHeadBytes}) << held << " bytes of heap held";
#else
    GTEST_SKIP() << "heap figures need glibc without a sanitizer's allocator";
#endif
}

}  // namespace
}  // namespace streamtest
