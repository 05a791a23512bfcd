// SPDX-License-Identifier: MIT
// The body phase: Content-Length, chunked coding, bodies read until the
// connection closes, limits, the two record flags and allocation sizes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "StreamHarness.h"
#include "support/BodyBufferTestAccess.h"

namespace streamtest {
namespace {

// Checks where the stream processor lets a message body end, how much of it is kept and how its
// store grows. Tests either send deliveries through Feed, then read the callback events from
// recorder, the kept bytes from the newest transaction or the flags of the current record, or use
// DirectRun, which calls the phases by hand so that the unread rest of a chunk shows in the
// cursor. The rig's config is shared state and has to be set before the bytes it governs. A loop
// whose cases can leave a transaction behind clears the table before the next case.
class BodyFraming : public ::testing::Test, public ProcessorRig {
protected:
    // The message side that the newest transaction holds for a direction.
    CHttpFieldManager& Side(StreamDirection direction) {
        // ADD_FAILURE does not leave the function, so a reference still has to be returned. The
        // static transaction gives the caller an empty message to read, and the test goes on to
        // its other checks.
        CHttpTransaction* t = Newest();
        if (t == nullptr) {
            ADD_FAILURE() << "no transaction";
            static CHttpTransaction none;
            t = &none;
        }
        return direction == kRequest ? static_cast<CHttpFieldManager&>(t->request) : t->response;
    }
    // Needs a transaction in the table; the tests call it between the deliveries of an unfinished
    // request, when there is one.
    ChunkedBodyState& Chunked(StreamDirection direction) {
        CHttpTransaction* t = Newest();
        return direction == kRequest ? t->requestChunkedState : t->responseChunkedState;
    }
};

// Phases run by hand on a transaction of the test's own, to see the cursor.
struct DirectRun {
    explicit DirectRun(ProcessorRig& r) : rig(r) {}

    ProcessorRig& rig;
    CHttpTransaction t;
    // The phases advance data and lower length as they consume, so after a completed body length
    // counts the bytes left over and data points at the first of them. It points into the caller's
    // chunk and owns nothing.
    ChunkCursor cursor{};

    // Builds the cursor anew for the request side and ties it to the fields, line state and chunk
    // state in t, which later Body calls go on using. What the head leaves unread stays in the
    // cursor for Body().
    uint32_t Head(std::string_view chunk) {
        cursor = ChunkCursor{Bytes(chunk), static_cast<uint32_t>(chunk.size()), &t.request, &t.requestLineState,
                             &t.requestChunkedState};
        return rig.RunHead(&cursor);
    }
    uint32_t Body() { return rig.RunRequestBody(&cursor); }
    // Plays the arrival of a further chunk: data and length are replaced, which discards any
    // unread rest, while the pointers to the fields and parse states stay and carry the body's
    // progress across chunks.
    uint32_t Body(std::string_view chunk) {
        cursor.data = Bytes(chunk);
        cursor.length = static_cast<uint32_t>(chunk.size());
        return Body();
    }
};

TEST_F(BodyFraming, RequestWithoutFramingCompletesWithoutConsuming) {
    DirectRun run(*this);
    // A request with neither Content-Length nor Transfer-Encoding has no body, so XYZ has to stay
    // unread for whatever comes after this request.
    ASSERT_EQ(run.Head("GET / HTTP/1.1\r\nHost: a\r\n\r\nXYZ"), STREAM_COMPLETE);
    EXPECT_EQ(run.Body(), STREAM_COMPLETE);
    EXPECT_EQ(run.cursor.length, 3u);
    EXPECT_TRUE(run.t.request.IsBodyComplete());
    EXPECT_EQ(run.t.request.GetBodyLength(), 0u);
}

TEST_F(BodyFraming, ContentLengthTakesOnlyTheAnnouncedBytes) {
    DirectRun run(*this);
    ASSERT_EQ(run.Head("POST /f HTTP/1.1\r\nContent-Length: 10\r\n\r\n"), STREAM_COMPLETE);
    EXPECT_EQ(run.Body(), STREAM_NEED_MORE) << "the head ended with the chunk";
    EXPECT_EQ(run.t.request.GetBodyLength(), 0u);
    // Four of ten bytes are in, so the next chunk may give up six of its ten, 456789; that makes 4
    // + 6 = 10 and leaves ABCD in the cursor.
    EXPECT_EQ(run.Body("0123"), STREAM_NEED_MORE);
    EXPECT_EQ(run.t.request.GetBodyLength(), 4u);
    EXPECT_EQ(run.Body("456789ABCD"), STREAM_COMPLETE);
    EXPECT_EQ(BodyOf(run.t.request), "0123456789");
    EXPECT_EQ(run.cursor.length, 4u) << "the bytes after the body are left unexamined";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(run.cursor.data), 4), "ABCD");
}

TEST_F(BodyFraming, ContentLengthThroughTheProcessor) {
    // The head completes and the body phase then runs in the same Feed with no bytes left, which
    // is why one delivery reports two events, the second asking for more.
    EXPECT_EQ(Feed(kRequest, "POST /f HTTP/1.1\r\nContent-Length: 10\r\n\r\n"), STREAM_NEED_MORE);
    EXPECT_EQ(recorder.Take(), (std::vector<Event>{Head(0, STREAM_COMPLETE), Body(0, STREAM_NEED_MORE)}));
    EXPECT_EQ(Feed(kRequest, "0123"), STREAM_NEED_MORE);
    // Six of these ten bytes end the body and the other four open a new head, so Feed returns the
    // state of that unfinished head and not the completed body's.
    EXPECT_EQ(Feed(kRequest, "456789GET "), STREAM_NEED_MORE);
    EXPECT_EQ(recorder.Take(),
              (std::vector<Event>{Body(0, STREAM_NEED_MORE), Body(0, STREAM_COMPLETE), Head(0, STREAM_NEED_MORE)}));
    EXPECT_EQ(recorder.lastBody[kRequest], "0123456789");
    EXPECT_EQ(Transactions(), 2u) << "the bytes after the body begin the next request";
}

TEST_F(BodyFraming, ZeroContentLengthCompletesAtOnce) {
    for (StreamDirection direction : {kRequest, kResponse}) {
        SCOPED_TRACE(direction);
        const char* head = direction == kRequest ? "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"
                                                 : "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        // Nothing is left to wait for after the empty line, so both phases complete in one
        // delivery. An unanswered request stays in the table, which is why it is cleared before
        // the other direction is tried.
        EXPECT_EQ(Feed(direction, head), STREAM_COMPLETE);
        EXPECT_EQ(recorder.Take(),
                  (std::vector<Event>{Head(direction, STREAM_COMPLETE), Body(direction, STREAM_COMPLETE)}));
        // A response that no request asked for leaves nothing behind.
        EXPECT_EQ(Transactions(), direction == kRequest ? 1u : 0u);
        StreamProcessorPeer::ClearTransactions(processor);
    }
}

// The limit bounds what is kept of a body, never where it ends: the body is
// read to its announced end, and the next message begins after it.
TEST_F(BodyFraming, ContentLengthAboveTheLimitKeepsItsFirstBytes) {
    struct Case {
        uint32_t limit;
        const char* kept;
        bool cut;
    };
    // The limits lie around the body length of ten: 0 keeps nothing, 9 drops the last byte and
    // counts as cut, and 10 holds the body exactly and must not be called cut.
    const Case cases[] = {{0, "", true}, {9, "012345678", true}, {10, "0123456789", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        config.maxRequestBodySize = c.limit;
        EXPECT_EQ(Feed(kRequest, "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789"), STREAM_COMPLETE);
        EXPECT_EQ(BodyOf(Side(kRequest)), c.kept);
        EXPECT_LE(Side(kRequest).GetBodyCapacity(), c.limit) << "no room beyond the limit";
        EXPECT_EQ(Side(kRequest).IsBodyCut(), c.cut);
        StreamProcessorPeer::ClearTransactions(processor);
    }
}

TEST_F(BodyFraming, ChunkedBodyInOneChunk) {
    for (StreamDirection direction : {kRequest, kResponse}) {
        SCOPED_TRACE(direction);
        const std::string head = direction == kRequest ? "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                       : "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        EXPECT_EQ(Feed(direction, head + "5\r\nhello\r\n0\r\n\r\n"), STREAM_COMPLETE);
        // Read from the recorder and not from Side, because a completed response that no request
        // asked for has already left the table.
        EXPECT_EQ(recorder.lastBody[direction], "hello");
        StreamProcessorPeer::ClearTransactions(processor);
    }
}

TEST_F(BodyFraming, ChunkSizeLineCutInsideItsExtension) {
    // The line has no line feed yet, so the size is still open: a means 10 now, but a following 0
    // would make it 160. The phase therefore stays in the size line although a value can be read.
    EXPECT_EQ(Feed(kRequest, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\na"), STREAM_NEED_MORE);
    EXPECT_EQ(Chunked(kRequest).phase, CHUNK_IN_SIZE_LINE);
    EXPECT_EQ(Chunked(kRequest).size.Value(), 10u);
    EXPECT_EQ(Feed(kRequest, ";x=y\r\n"), STREAM_NEED_MORE);
    EXPECT_EQ(Chunked(kRequest).phase, CHUNK_IN_DATA);
    EXPECT_EQ(Chunked(kRequest).chunkSize, 10u);
    EXPECT_EQ(Feed(kRequest, "0123456789\r\n0\r\n\r\n"), STREAM_COMPLETE);
    EXPECT_EQ(BodyOf(Side(kRequest)), "0123456789");
}

TEST_F(BodyFraming, ChunkDataCutBeforeItsLineEnd) {
    EXPECT_EQ(Feed(kRequest, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello"), STREAM_NEED_MORE);
    // All five data bytes are in, yet the phase stays CHUNK_IN_DATA until the line end behind them
    // has come; the next delivery opens with just that line end.
    EXPECT_EQ(Chunked(kRequest).phase, CHUNK_IN_DATA);
    EXPECT_EQ(Feed(kRequest, "\r\n3\r\nabc\r\n0\r\n\r\n"), STREAM_COMPLETE);
    EXPECT_EQ(BodyOf(Side(kRequest)), "helloabc");
}

// The trailer section runs to its empty line, however it is cut; nothing of
// it is kept, and it is bounded like a head.
TEST_F(BodyFraming, TrailerSectionEndsAtItsEmptyLine) {
    // These are 39 bytes, of which the last four, NEXT, belong to the following message, so the
    // body proper ends at offset 35. The cuts run from 1 to 38 and fall inside size lines, data,
    // trailer lines and NEXT itself.
    const std::string body = "5\r\nhello\r\n0\r\nX-Trailer: 1\r\nY: 2\r\n\r\nNEXT";
    for (size_t cut = 1; cut < body.size(); ++cut) {
        SCOPED_TRACE(cut);
        DirectRun run(*this);
        ASSERT_EQ(run.Head("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"), STREAM_COMPLETE);
        // With a cut below 35 the first piece is unfinished and the second brings all of NEXT,
        // leaving 4. A cut at 35 or later completes at once and leaves what the piece holds of
        // NEXT: nothing at 35, three bytes at 38.
        const bool cutInBody = cut < body.size() - 4;
        EXPECT_EQ(run.Body(std::string_view(body).substr(0, cut)), cutInBody ? STREAM_NEED_MORE : STREAM_COMPLETE);
        if (cutInBody) {
            EXPECT_EQ(run.Body(std::string_view(body).substr(cut)), STREAM_COMPLETE);
        }
        EXPECT_EQ(run.cursor.length, cutInBody ? 4u : cut - (body.size() - 4)) << "what follows the body is left";
        EXPECT_EQ(BodyOf(run.t.request), "hello");
    }
    // Trailer lines are read, not kept: no bound stops them.
    config.maxHeaderLines = 1;
    // The head has a single field line, Transfer-Encoding, so it still passes with the limit at
    // one; the trailer section below has two.
    DirectRun run(*this);
    ASSERT_EQ(run.Head("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"), STREAM_COMPLETE);
    EXPECT_EQ(run.Body("0\r\nA: 1\r\nB: 2\r\n"), STREAM_NEED_MORE) << "two trailer lines over a limit of one";
    EXPECT_EQ(run.Body("\r\n"), STREAM_COMPLETE);
}

class BodyProbe : public CHttpRequestFieldManager {
public:
    using CHttpFieldManager::body_;
};

// A store as full as 32 bits allow keeps no more, and the body is read on:
// the body phase never asks it to grow past the limit.
TEST_F(BodyFraming, AStoreAtItsLimitKeepsNoMoreAndReadsOn) {
    // This is 16 short of 2^32. Adding a chunk of 32 in 32-bit arithmetic would wrap to 0x10 and
    // look like a small size, so a plain 32-bit sum could not be compared with the limit.
    config.maxRequestBodySize = 0xFFFFFFF0u;
    for (const bool roomFirst : {true, false}) {
        SCOPED_TRACE(roomFirst ? "room for a chunk" : "a chunk's bytes");
        BodyProbe fields;
        LineParseState line;
        ChunkedBodyState chunked;
        const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
        ChunkCursor cursor{Bytes(head), static_cast<uint32_t>(head.size()), &fields, &line, &chunked};
        ASSERT_EQ(RunHead(&cursor), STREAM_COMPLETE);
        // Replaces the bytes and keeps the parse states, as DirectRun::Body does. The cursor is
        // left pointing into the argument, so a temporary string serves for one call and no
        // longer.
        auto body = [&](std::string_view bytes) {
            cursor.data = Bytes(bytes);
            cursor.length = static_cast<uint32_t>(bytes.size());
            return RunRequestBody(&cursor);
        };
        if (!roomFirst) {
            ASSERT_EQ(body("20\r\n"), STREAM_NEED_MORE);
        }
        ASSERT_TRUE(BodyBufferTestAccess::Fake(fields.body_, 0xFFFFFFF0u, 0xFFFFFFF0u));
        // Chunk sizes are hexadecimal, so 20 announces these 32 bytes. They are consumed though
        // none is kept, and more is needed because the closing chunk of size 0 has not come.
        EXPECT_EQ(body(roomFirst ? "20\r\n" + std::string(32, 'x') : std::string(32, 'x')), STREAM_NEED_MORE);
        EXPECT_EQ(fields.GetBodyLength(), 0xFFFFFFF0u) << "nothing more was kept";
        EXPECT_TRUE(fields.IsBodyCut());
    }
}

// Whole or cut, a chunked body keeps the same first bytes.
TEST_F(BodyFraming, ChunkedBodyKeepsItsFirstLimitBytes) {
    // Three of the five bytes fit. They come first as hel, l and o, with the limit met exactly at
    // the first cut, and then as hello in one piece; both ways must keep hel.
    config.maxRequestBodySize = 3;
    EXPECT_EQ(Feed(kRequest, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"), STREAM_NEED_MORE);
    EXPECT_EQ(Feed(kRequest, "l"), STREAM_NEED_MORE);
    EXPECT_EQ(BodyOf(Side(kRequest)), "hel");
    EXPECT_EQ(Feed(kRequest, "o\r\n0\r\n\r\n"), STREAM_COMPLETE);
    StreamProcessorPeer::ClearTransactions(processor);
    EXPECT_EQ(Feed(kRequest, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"), STREAM_NEED_MORE);
    EXPECT_EQ(BodyOf(Side(kRequest)), "hel");
    EXPECT_TRUE(Side(kRequest).IsBodyCut());
}

TEST_F(BodyFraming, ResponsesWithoutUsableFraming) {
    struct Case {
        const char* head;
        uint32_t partial;
        uint32_t unframed;
        uint32_t expected;
    };
    // An unframed body is read until the connection closes when both switches are on, so 200 and
    // 404 give STREAM_NEED_MORE for 1 and 1 and STREAM_INVALID otherwise. Chunked bodies need
    // neither switch, and a 204 or 304 ends at its head.
    const Case cases[] = {
        // Chunked coding is decoded whatever the version, as clients do.
        {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 0, 0, STREAM_COMPLETE},
        {"HTTP/1.0 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n", 0, 0, STREAM_COMPLETE},
        {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 1, 1, STREAM_COMPLETE},
        {"HTTP/1.1 200 OK\r\n\r\n", 0, 0, STREAM_INVALID},
        {"HTTP/1.1 200 OK\r\n\r\n", 1, 0, STREAM_INVALID},
        {"HTTP/1.1 200 OK\r\n\r\n", 0, 1, STREAM_INVALID},
        {"HTTP/1.1 200 OK\r\n\r\n", 1, 1, STREAM_NEED_MORE},
        {"HTTP/1.1 404 Not Found\r\n\r\n", 1, 1, STREAM_NEED_MORE},
        {"HTTP/1.1 404 Not Found\r\n\r\n", 1, 0, STREAM_INVALID},
        {"HTTP/1.1 204 No Content\r\n\r\n", 1, 1, STREAM_NO_BODY},
        {"HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", 0, 0, STREAM_NO_BODY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.head << " switches " << c.partial << c.unframed);
        config.partialResponseScan = c.partial;
        config.unframedResponseScan = c.unframed;
        NewRecord();
        const std::string body = "5\r\nhello\r\n0\r\n\r\n";
        EXPECT_EQ(Feed(kRequest, "GET / HTTP/1.1\r\n\r\n"), STREAM_COMPLETE);
        // Bytes after a bodiless response would begin the next one.
        const std::string head = c.head;
        const bool bodiless = head.find(" 204 ") != std::string::npos || head.find(" 304 ") != std::string::npos;
        EXPECT_EQ(Feed(kResponse, bodiless ? head : head + body), c.expected);
        const bool readToClose = c.expected == STREAM_NEED_MORE;
        EXPECT_EQ((Record()->flags & SCAN_FLAG_READ_TO_CLOSE) != 0, readToClose);
        // A finished response takes its request out of the table, so the body has to be read from
        // the recorder here.
        if (c.expected == STREAM_NO_BODY || c.expected == STREAM_COMPLETE) {
            EXPECT_EQ(Transactions(), 0u);
            if (!bodiless) {
                EXPECT_EQ(recorder.lastBody[kResponse], "hello") << "de-chunked";
            }
        } else {
            // With no framing to decode, the chunk syntax is itself body, and all 15 bytes are
            // kept. A response judged invalid keeps none.
            EXPECT_EQ(BodyOf(Side(kResponse)), readToClose ? body : "") << "stored as it came, framing and all";
            EXPECT_FALSE(Side(kResponse).IsBodyComplete());
        }
        StreamProcessorPeer::ClearTransactions(processor);
    }
}

TEST_F(BodyFraming, ReadUntilCloseStoresWithinTheLimit) {
    config.partialResponseScan = 1;
    config.unframedResponseScan = 1;
    config.maxResponseBodySize = 10;
    NewRecord();
    EXPECT_EQ(Feed(kResponse, "HTTP/1.1 200 OK\r\n\r\n"), STREAM_NEED_MORE);
    EXPECT_NE(Record()->flags & SCAN_FLAG_READ_TO_CLOSE, 0u) << "set already when the head ends the chunk";
    EXPECT_EQ(Feed(kResponse, "abcdef"), STREAM_NEED_MORE);
    // 6 + 4 bytes fill the limit of 10 exactly; it is the k after them that makes the body cut.
    EXPECT_EQ(Feed(kResponse, "ghij"), STREAM_NEED_MORE);
    EXPECT_EQ(Feed(kResponse, "k"), STREAM_NEED_MORE);
    EXPECT_EQ(BodyOf(Side(kResponse)), "abcdefghij") << "bytes past the limit are read, not kept";
    EXPECT_TRUE(Side(kResponse).IsBodyCut());
    // Four deliveries make five events, since the body phase already ran once behind the head,
    // with nothing to read.
    EXPECT_EQ(recorder.Take(),
              (std::vector<Event>{Head(1, STREAM_COMPLETE), Body(1, STREAM_NEED_MORE), Body(1, STREAM_NEED_MORE),
                                  Body(1, STREAM_NEED_MORE), Body(1, STREAM_NEED_MORE)}));
}

// A response without a body completes at its head, whatever its framing
// says, and the bytes after it in the chunk are the next response's: with
// pipelined requests each response pairs with its own request.
TEST_F(BodyFraming, BodilessResponsesCompleteAtTheirHead) {
    struct Case {
        const char* method;
        const char* head;
        uint32_t status;
    };
    // STREAM_NO_BODY is expected where a 204 or 304 comes without framing fields, whatever the
    // method. The other rows end at their head too but report STREAM_COMPLETE, since the method or
    // status overrules the framing.
    const Case cases[] = {
        {"GET", "HTTP/1.1 204 No Content\r\nETag: \"1\"\r\n\r\n", STREAM_NO_BODY},
        {"GET", "HTTP/1.1 304 Not Modified\r\nETag: \"1\"\r\n\r\n", STREAM_NO_BODY},
        {"GET", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", STREAM_COMPLETE},
        {"GET", "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", STREAM_COMPLETE},
        {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", STREAM_COMPLETE},
        {"HEAD", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", STREAM_COMPLETE},
        {"HEAD", "HTTP/1.0 200 OK\r\n\r\n", STREAM_COMPLETE},
        {"HEAD", "HTTP/1.1 304 Not Modified\r\n\r\n", STREAM_NO_BODY},
        {"GET", "HTTP/1.1 101 Switching Protocols\r\nContent-Length: 5\r\n\r\n", STREAM_COMPLETE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.method << " answered by " << c.head);
        NewRecord(SCAN_FLAG_WANT_DIGEST);
        EXPECT_EQ(Feed(kRequest, std::string(c.method) + " /a HTTP/1.1\r\nHost: h\r\n\r\n"
                                                         "GET /b HTTP/1.1\r\nHost: h\r\n\r\n"),
                  STREAM_COMPLETE);
        ASSERT_EQ(Transactions(), 2u);
        recorder.Take();
        // Were the announced framing believed, the second response would be swallowed as body: a
        // length of 1234 would take all of its 40 bytes and still wait for more.
        const std::string chunk = std::string(c.head) + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        EXPECT_EQ(Feed(kResponse, chunk), STREAM_COMPLETE);
        const std::vector<Event> events = recorder.Take();
        EXPECT_EQ(events, (std::vector<Event>{Head(1, STREAM_COMPLETE), Body(1, c.status), Head(1, STREAM_COMPLETE),
                                              Body(1, STREAM_COMPLETE)}));
        // EXPECT_EQ goes on after a mismatch, so the size is asserted before events[2] is indexed.
        ASSERT_EQ(events.size(), 4u);
        EXPECT_NE(events[0].transaction, events[2].transaction) << "each response answers its own request";
        EXPECT_EQ(recorder.lastBody[kResponse], "ok");
        EXPECT_EQ(Transactions(), 0u) << "both exchanges are done";
    }
}

TEST_F(BodyFraming, FirstBytesDecideTheDigestBit) {
    struct Case {
        StreamDirection direction;
        std::string message;
        bool bitKept;
    };
    // The bit stays when the body begins with the two bytes MZ, in that case and order, so mz and
    // ZM clear it. An empty body leaves it as it was.
    const Case cases[] = {
        {kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nMZ\x90!", true},
        {kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nPK\x03\x04", false},
        {kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nmz!!", false},
        {kResponse, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nMZ\r\n0\r\n\r\n", true},
        {kResponse, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nZM\r\n0\r\n\r\n", false},
        // Request bodies are looked at however they are framed.
        {kRequest, "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nPK", false},
        {kRequest, "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nMZ", true},
        {kRequest, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nPK\r\n0\r\n\r\n", false},
        // No body: nothing to look at.
        {kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.message));
        NewRecord(SCAN_FLAG_WANT_DIGEST | SCAN_FLAG_CARRY_4000);
        EXPECT_EQ(Feed(c.direction, c.message), STREAM_COMPLETE);
        EXPECT_EQ((Record()->flags & SCAN_FLAG_WANT_DIGEST) != 0, c.bitKept);
        EXPECT_NE(Record()->flags & SCAN_FLAG_CARRY_4000, 0u) << "other bits stay";
        StreamProcessorPeer::ClearTransactions(processor);
    }
}

// ---- Allocation follows arrivals -------------------------------------------------

std::string RandomBytes(size_t count, uint32_t seed) {
    // The standard fixes what mt19937 yields for a seed, so the bytes repeat from run to run; the
    // cast keeps the low eight bits of each number.
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    return bytes;
}

TEST_F(BodyFraming, HugeAnnouncedSizesReserveOnlyAheadOfArrivals) {
    struct Case {
        StreamDirection direction;
        std::string head;
        std::string firstBytes;  // framing before the data
    };
    // 4294967280 is 0xFFFFFFF0 and ffffffff is 4294967295, both close to the top of 32 bits, so a
    // buffer sized by the announcement alone would ask for about 4 GB.
    const Case cases[] = {
        {kRequest, "POST / HTTP/1.1\r\nContent-Length: 4294967280\r\n\r\n", ""},
        {kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 4294967280\r\n\r\n", ""},
        {kRequest, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "ffffffff\r\n"},
        {kResponse, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "FFFFFFFF;ext\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head + c.firstBytes);
        const std::string sent = RandomBytes(3 * 1448, 7);
        EXPECT_EQ(Feed(c.direction, c.head + c.firstBytes + sent.substr(0, 1448)), STREAM_NEED_MORE);
        // The reference stays good through the feeds below because the body does not end, so its
        // transaction remains in the table.
        CHttpFieldManager& fields = Side(c.direction);
        EXPECT_LE(fields.GetBodyCapacity(), CHttpStreamProcessor::kMaxBodyReserve);
        EXPECT_EQ(Feed(c.direction, std::string_view(sent).substr(1448)), STREAM_NEED_MORE);
        EXPECT_LE(fields.GetBodyCapacity(), CHttpStreamProcessor::kMaxBodyReserve);
        EXPECT_EQ(BodyOf(fields), sent);

        // Past the reserve the buffer grows with what arrives.
        const std::string more = RandomBytes(CHttpStreamProcessor::kMaxBodyReserve, 8);
        for (size_t at = 0; at < more.size(); at += 65536) {
            ASSERT_EQ(Feed(c.direction, std::string_view(more).substr(at, 65536)), STREAM_NEED_MORE);
        }
        EXPECT_EQ(BodyOf(fields), sent + more);
        // The bound is tied to the bytes received, 4344 plus the reserve, and not to the announced
        // size.
        EXPECT_LE(fields.GetBodyCapacity(), 2 * fields.GetBodyLength());
        StreamProcessorPeer::ClearTransactions(processor);
    }
}

}  // namespace
}  // namespace streamtest
