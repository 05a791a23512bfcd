// ProcessChunk: which phases run for a chunk, in which order the callbacks see
// them, and which transaction a chunk lands in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "StreamHarness.h"

namespace streamtest {
namespace {

struct Step {
    uint32_t direction;
    std::string bytes;
    uint32_t result;
    std::vector<Event> events;
    std::deque<int32_t> headAnswers = {};
};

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
        EXPECT_EQ(Feed(step.direction, step.bytes), step.result);
        EXPECT_EQ(Describe(recorder.Take()), Describe(step.events));
    }
    EXPECT_EQ(Transactions(), s.transactionsAfter);
}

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
        Scenario{"BytesAfterACompleteResponseAreIgnored",
                 {{0, "GET / HTTP/1.1\r\n\r\n", STREAM_COMPLETE, {Head(0, 0), Body(0, 0)}},
                  {1,
                   "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 404 Not",
                   STREAM_COMPLETE,
                   {Head(1, 0), Body(1, 0)}},
                  // The rest of the second response starts a new transaction's head: its
                  // first line is no status line, so its length cannot be known.
                  {1, " Found\r\nContent-Length: 0\r\n\r\n", STREAM_INVALID, {Head(1, 0), Body(1, 7)}}},
                 2},
        Scenario{"ResponseOnEmptyTableThenRequest",
                 {{1, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", STREAM_COMPLETE, {Head(1, 0), Body(1, 0)}},
                  {0, "GET / HTTP/1.1\r\n\r\n", STREAM_COMPLETE, {Head(0, 0), Body(0, 0)}}},
                 1},
        Scenario{"FailedHeadStillReachesTheHeadCallbackOnly",
                 {{0, "GET / HTTP/1.1\r\nbroken", STREAM_NEED_MORE, {Head(0, 2)}},
                  {0, "\r\n\r\n", STREAM_BAD_LINE, {Head(0, 3)}}},
                 1}),
    [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

class StreamProcessor : public ::testing::Test, public ProcessorRig {};

TEST_F(StreamProcessor, HeadAnswerZeroLeavesTheBodyBytesUncounted) {
    recorder.headAnswers = {0};
    EXPECT_EQ(Feed(kRequest, std::string(kPost) + "abc"), STREAM_COMPLETE);
    EXPECT_EQ(Newest()->request.GetBodyLength(), 0u);
    EXPECT_EQ(Feed(kRequest, "uvwxyz"), STREAM_COMPLETE);
    EXPECT_EQ(BodyOf(Newest()->request), "uvwxyz");
}

TEST_F(StreamProcessor, EmptyChunkCallsNothing) {
    resultSlot = 12345;
    EXPECT_EQ(processor.ProcessChunk(nullptr, 5, kKey, kRequest, 0, &resultSlot), STREAM_INVALID);
    EXPECT_EQ(processor.ProcessChunk(Bytes("GET "), 0, kKey, kRequest, 0, &resultSlot), STREAM_INVALID);
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(resultSlot, 12345);
    EXPECT_EQ(Transactions(), 0u) << "no transaction is made for nothing";
}

TEST_F(StreamProcessor, CallbacksGetTheContextAndTheResultSlot) {
    int32_t slot = 0;
    processor.ProcessChunk(Bytes("GET / HTTP/1.1\r\n\r\n"), 18, kKey, kRequest, 0, &slot);
    EXPECT_EQ(recorder.slotsSeen, (std::vector<int32_t*>{&slot, &slot}));
    EXPECT_EQ(slot, 0) << "the processor never writes the slot";
}

TEST_F(StreamProcessor, WithoutCallbacksACompleteHeadGoesStraightToTheBody) {
    processor.SetCallbacks(nullptr, nullptr, nullptr);
    EXPECT_EQ(Feed(kRequest, std::string(kPost) + "abcdef"), STREAM_COMPLETE);
    EXPECT_EQ(BodyOf(Newest()->request), "abcdef");
}

TEST_F(StreamProcessor, RequestsBeforeAResponseEachMakeATransaction) {
    EXPECT_EQ(Feed(kRequest, "GET /a HTTP/1.1\r\n\r\n"), STREAM_COMPLETE);
    EXPECT_EQ(Feed(kRequest, "GET /b HTTP/1.1\r\n\r\n"), STREAM_COMPLETE);
    ASSERT_EQ(Transactions(), 2u);
    CHttpTransaction* second = Newest();
    EXPECT_EQ(Feed(kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n"), STREAM_NEED_MORE);
    EXPECT_FALSE(second->response.IsHeadComplete()) << "the response went to the first request";
    EXPECT_EQ(Feed(kResponse, "done"), STREAM_COMPLETE);
    EXPECT_EQ(Transactions(), 2u);
    EXPECT_EQ(Feed(kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), STREAM_COMPLETE);
    EXPECT_TRUE(second->response.IsBodyComplete()) << "the next response pairs with the second request";
}

TEST_F(StreamProcessor, ResponseOnEmptyTableKeepsItsTransactionForTheRequest) {
    EXPECT_EQ(Feed(kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), STREAM_COMPLETE);
    CHttpTransaction* made = Newest();
    EXPECT_FALSE(made->request.IsHeadComplete());
    EXPECT_EQ(Feed(kRequest, "GET /late HTTP/1.1\r\n\r\n"), STREAM_COMPLETE);
    EXPECT_EQ(Newest(), made);
    EXPECT_EQ(made->request.RequestLine(), "GET /late HTTP/1.1");
}

TEST_F(StreamProcessor, TransactionBoundGivesAnErrorWithoutCallback) {
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    for (uint32_t i = 0; i < CHttpTransactionTable::kMaxTransactionsPerKey; ++i) {
        ASSERT_EQ(Feed(kRequest, request), STREAM_COMPLETE) << i;
    }
    recorder.events.clear();
    resultSlot = 777;
    EXPECT_EQ(Feed(kRequest, request), STREAM_ERROR);
    EXPECT_TRUE(recorder.events.empty());
    EXPECT_EQ(resultSlot, 777);
    EXPECT_EQ(Transactions(), CHttpTransactionTable::kMaxTransactionsPerKey);
    EXPECT_EQ(Feed(kResponse, "HTTP/1.1 200 OK\r\n\r\n"), STREAM_INVALID) << "open responses still pair";

    processor.ClearTransactions();
    EXPECT_EQ(Feed(kRequest, request), STREAM_COMPLETE);
}

}  // namespace
}  // namespace streamtest
