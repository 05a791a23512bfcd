// SPDX-License-Identifier: MIT
// What the host's verdicts do: the result of QuorScanData, whether the
// processor goes on, and what the module writes into the connection.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/ExportHarness.h"

namespace quortest {
namespace {

// This is a marker for AnswerNext and is never queued as a verdict, so it must differ from the
// verdict numbers used in the tables, such as -7.
constexpr int32_t kNoRecord = -1;  // the host hands no record back

class VerdictTest : public ModuleFixture {
protected:
    // Answers the next scan with the verdict, or with no record for kNoRecord.
    void AnswerNext(int32_t verdict) {
        if (verdict != kNoRecord) {
            host_.QueueVerdicts({verdict});
            return;
        }
        bool done = false;
        // The hook stays installed after its first call, so the flag, kept inside the mutable
        // lambda, limits the dropped record to one scan; later scans pass. Tests that loop over
        // cases have to remove the hook themselves.
        host_.SetScanHook([this, done](ScanRequest* r) mutable {
            if (!done) {
                done = true;
                host_.DropRecord(r);
            }
            return VERDICT_PASS;
        });
    }
};

// The request POST /upload with body hello, as the body scan's record holds it.
const std::string kPostHeadText = "POST /upload HTTP/1.1\r\nHost: example.com\r\nContent-Length: 5\r\n\r\n";
// A replacement message writes the items' text as it stands, so the three head lines run together
// and the one line end comes before the body. A rewritten head, as in kPostHeadText, gives each
// line its own line end and closes with an empty line.
const std::string kPostMessageText = "POST /upload HTTP/1.1Host: example.comContent-Length: 5\r\nhello";

TEST_F(VerdictTest, BodyVerdictBecomesTheResult) {
    struct Case {
        int32_t verdict;
        int32_t result;
        uint32_t outputDirection;  // 0: nothing written
        std::string written;
    };
    // A rewritten head is written in the request's own direction, 1, while a replacement goes out
    // in direction 2, the response side. 7 and -7 are not among the verdicts handled, and must end
    // as QUOR_FAILED with nothing written.
    const Case cases[] = {
        {VERDICT_PASS, QUOR_PASS, 0, ""},
        {VERDICT_REWRITE_HEAD, QUOR_HANDLED, 1, kPostHeadText},
        {VERDICT_REPLACE_MESSAGE, QUOR_HANDLED, 2, kPostMessageText},
        {VERDICT_BLOCK, QUOR_BLOCKED, 0, ""},
        {VERDICT_STOP_INSPECTION, QUOR_STOP_INSPECTION, 0, ""},
        {VERDICT_RESET, QUOR_HANDLED, 0, ""},
        {VERDICT_HANDLED, QUOR_HANDLED, 0, ""},
        {VERDICT_RESET_AND_REPLACE, QUOR_HANDLED, 2, kPostMessageText},
        {7, QUOR_FAILED, 0, ""},
        {-7, QUOR_FAILED, 0, ""},
        {kNoRecord, QUOR_FAILED, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verdict);
        host_.ClearCalls();
        // The hook that AnswerNext installs for kNoRecord outlives its case, so each case starts
        // by removing it.
        host_.SetScanHook(nullptr);
        output_.Clear();
        ModuleSession session = Open();
        ASSERT_TRUE(session.ok());
        // Sending the head alone uses up the first scan with the host's default answer and leaves
        // the call pending for the body. AnswerNext must come after it, or the verdict would fall
        // on the head.
        EXPECT_EQ(session.Request(kPostHead), QUOR_PENDING);
        AnswerNext(c.verdict);
        EXPECT_EQ(session.Request(kPostBody), c.result);
        // One head scan and one body scan are expected whatever the verdict, even when the host
        // drops the record on the second.
        EXPECT_EQ(host_.ScanCount(), 2U);

        const auto writes = output_.Calls();
        if (c.outputDirection == 0) {
            EXPECT_TRUE(writes.empty());
            continue;
        }
        ASSERT_EQ(writes.size(), 1U);
        EXPECT_EQ(writes[0].outputContext, output_.Context());
        EXPECT_EQ(writes[0].direction, c.outputDirection);
        EXPECT_EQ(writes[0].more, 0U);
        EXPECT_EQ(writes[0].kind, c.outputDirection == 1 ? uint32_t{QUOR_OUTPUT_HEAD} : uint32_t{QUOR_OUTPUT_MESSAGE});
        EXPECT_EQ(writes[0].bytes, c.written);
    }
}

TEST_F(VerdictTest, HeadVerdictDecidesWhetherTheBodyInTheSameChunkIsExamined) {
    struct Case {
        int32_t verdict;
        bool goesOn;
        int32_t result;  // of the chunk: the body scan's when the processor went on, unless the head failed
    };
    const Case cases[] = {
        {VERDICT_PASS, true, QUOR_PASS},
        {VERDICT_REWRITE_HEAD, false, QUOR_HANDLED},
        {VERDICT_REPLACE_MESSAGE, false, QUOR_HANDLED},
        {VERDICT_BLOCK, false, QUOR_BLOCKED},
        {VERDICT_STOP_INSPECTION, false, QUOR_STOP_INSPECTION},
        {VERDICT_RESET, false, QUOR_HANDLED},
        {VERDICT_HANDLED, false, QUOR_HANDLED},
        {VERDICT_RESET_AND_REPLACE, false, QUOR_HANDLED},
        // The host's mistake on the head is the call's result, though the body
        // that follows passes.
        {7, true, QUOR_FAILED},
        // The items went out with the dropped record, so no body item can be
        // added: the body goes unscanned, and the call reports the failure.
        {kNoRecord, true, QUOR_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verdict);
        host_.ClearCalls();
        host_.SetScanHook(nullptr);
        ModuleSession session = Open();
        ASSERT_TRUE(session.ok());
        AnswerNext(c.verdict);
        EXPECT_EQ(session.Request(kPostHead + kPostBody), c.result);
        const size_t bodyScans = c.goesOn && c.verdict != kNoRecord ? 1 : 0;
        ASSERT_EQ(host_.ScanCount(), 1 + bodyScans);
        if (bodyScans == 1) {
            EXPECT_EQ(LastScanned().scanPoint, uint32_t{SCAN_REQUEST_BODY});
        }

        if (c.verdict == VERDICT_STOP_INSPECTION) {
            // Stopped stays stopped: nothing more is parsed or scanned.
            EXPECT_EQ(session.Request(kPostBody), QUOR_STOP_INSPECTION);
            EXPECT_EQ(host_.ScanCount(), 1U);
        } else if (!c.goesOn) {
            // The body bytes were left unexamined; the direction's next chunk is body.
            EXPECT_EQ(session.Request(kPostBody), QUOR_PASS);
            ASSERT_EQ(host_.ScanCount(), 2U);
            EXPECT_EQ(LastScanned().scanPoint, uint32_t{SCAN_REQUEST_BODY});
            EXPECT_EQ(LastScanned().items.back().bytes, kPostBody);
        }
    }
}

TEST_F(VerdictTest, RewrittenHeadIsEveryTextItemWithItsLineEnd) {
    ModuleSession session = Open();
    ASSERT_TRUE(session.ok());
    host_.QueueVerdicts({VERDICT_REWRITE_HEAD});
    // The head has two text items. Each is written with a line end and one more line end closes
    // the head, so the output is the same bytes as the input, in a single write.
    EXPECT_EQ(session.Request("GET /a HTTP/1.1\r\nHost: h\r\n\r\n"), QUOR_HANDLED);
    const auto writes = output_.Calls();
    ASSERT_EQ(writes.size(), 1U);
    EXPECT_EQ(writes[0].direction, 1U);
    EXPECT_EQ(writes[0].more, 0U);
    EXPECT_EQ(writes[0].kind, uint32_t{QUOR_OUTPUT_HEAD});
    EXPECT_EQ(writes[0].bytes, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n");

    // Items the host adds: a file item and a body contribute nothing; the
    // response head goes out in the response direction.
    output_.Clear();
    // The chain becomes status line, file item, Location, X-Added, body. Only the three text lines
    // reach the output, in that order, so the file item's path is never needed for the write.
    host_.SetScanHook([this](ScanRequest* r) {
        auto items = FakeHost::ItemsOf(r->record);
        items.insert(items.begin() + 1, host_.NewFileItem(SCAN_ITEM_HEADER_LINE, "/nonexistent/quor-item"));
        items.push_back(host_.NewItem(SCAN_ITEM_HEADER_LINE, "X-Added: 1"));
        items.push_back(host_.NewItem(SCAN_ITEM_BODY, "body bytes"));
        // ItemsOf returns a separate vector, so changes to it reach the record only once the items
        // are linked again.
        LinkItems(r->record, items);
        return VERDICT_REWRITE_HEAD;
    });
    EXPECT_EQ(session.Response("HTTP/1.1 302 Found\r\nLocation: /b\r\n\r\n"), QUOR_HANDLED);
    ASSERT_EQ(output_.CallCount(), 1U);
    EXPECT_EQ(output_.Calls()[0].direction, 2U);
    EXPECT_EQ(output_.Calls()[0].bytes, "HTTP/1.1 302 Found\r\nLocation: /b\r\nX-Added: 1\r\n\r\n");
}

TEST_F(VerdictTest, ReplacementMessageIsTheItemsWithALineEndBeforeTheBody) {
    struct Case {
        const char* name;
        bool withBody;
        std::string written;
    };
    // The text already ends with one line end, so the one added by the module forms the empty line
    // that closes the head: "Content-Length: 3", two line ends, then "abc". Without a body the
    // added line end is still written.
    const std::string head = "HTTP/1.1 403 Forbidden\r\nContent-Length: 3\r\n";
    const Case cases[] = {
        {"status item and 3-byte body", true, head + "\r\nabc"},
        {"status item only", false, head + "\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        output_.Clear();
        host_.SetScanHook([&](ScanRequest* r) {
            std::vector<ScanItem*> items = {host_.NewItem(SCAN_ITEM_STATUS_LINE, head)};
            if (c.withBody) items.push_back(host_.NewItem(SCAN_ITEM_BODY, "abc"));
            // The request's own items are swapped for the host's, so nothing of the GET may appear
            // in the output.
            host_.ReplaceItems(r->record, items);
            return VERDICT_REPLACE_MESSAGE;
        });
        ModuleSession session = Open();
        ASSERT_TRUE(session.ok());
        EXPECT_EQ(session.Request(kGetHead), QUOR_HANDLED);
        const auto writes = output_.Calls();
        ASSERT_EQ(writes.size(), 1U);
        // The scan was of a request, yet the replacement is written in direction 2, because it
        // answers the request instead of travelling on with it.
        EXPECT_EQ(writes[0].direction, 2U);
        EXPECT_EQ(writes[0].more, 0U);
        EXPECT_EQ(writes[0].kind, uint32_t{QUOR_OUTPUT_MESSAGE});
        EXPECT_EQ(writes[0].bytes, c.written);
    }
}

TEST_F(VerdictTest, LongReplacementGoesOutInPiecesEndingWithAFullOne) {
    struct Case {
        size_t length;
        std::vector<size_t> pieces;
    };
    // These sizes fit a scheme that holds back the last 31576 bytes and sends what precedes them
    // in pieces of at most that size. For 70000, 38424 bytes come first, as 31576 and 6848, and
    // then the full 31576. For 40000 the first piece is 40000 - 31576 = 8424.
    const Case cases[] = {
        {2, {2}},  // an empty item list still writes a line end
        {31576, {31576}},
        {31577, {1, 31576}},
        {40000, {8424, 31576}},
        {63152, {31576, 31576}},
        {70000, {31576, 6848, 31576}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        output_.Clear();
        std::string text;
        // The text is two characters short of the wanted length because the module adds a line
        // end: length 2 gives an empty text. Writing the test as i + 2 < length avoids an unsigned
        // wrap. The 26-letter cycle does not divide 31576, so full pieces in the wrong order would
        // change the joined text.
        for (size_t i = 0; i + 2 < c.length; ++i) text.push_back(static_cast<char>('a' + i % 26));
        // The hook refers to this iteration's text, so a new one has to be installed in each pass
        // before its session sends anything.
        host_.SetScanHook([&](ScanRequest* r) {
            std::vector<ScanItem*> items;
            if (!text.empty()) items.push_back(host_.NewItem(SCAN_ITEM_STATUS_LINE, text));
            host_.ReplaceItems(r->record, items);
            return VERDICT_RESET_AND_REPLACE;
        });
        ModuleSession session = Open();
        ASSERT_TRUE(session.ok());
        EXPECT_EQ(session.Request(kGetHead), QUOR_HANDLED);

        const auto writes = output_.Calls();
        ASSERT_EQ(writes.size(), c.pieces.size());
        for (size_t i = 0; i < writes.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(writes[i].bytes.size(), c.pieces[i]);
            // The flag is 1 on each piece except the last, so a single-piece message has 0 at
            // once.
            EXPECT_EQ(writes[i].more, i + 1 < writes.size() ? 1U : 0U);
            EXPECT_EQ(writes[i].direction, 2U);
            EXPECT_EQ(writes[i].kind, uint32_t{QUOR_OUTPUT_MESSAGE});
        }
        // Sizes alone would not reveal lost or swapped bytes, so the pieces written in direction 2
        // are also joined and compared with the whole message.
        EXPECT_EQ(output_.Written(2), text + "\r\n");
    }
}

TEST_F(VerdictTest, WithoutAnOutputCallbackNothingIsWrittenAndTheResultStands) {
    // These are the verdicts that otherwise produce output; each must still return QUOR_HANDLED.
    for (int32_t verdict : {VERDICT_REWRITE_HEAD, VERDICT_REPLACE_MESSAGE, VERDICT_RESET_AND_REPLACE}) {
        SCOPED_TRACE(verdict);
        const ConnectionInfo info = Ipv4Info();
        // The output context is still passed, so the null callback alone is what suppresses the
        // write.
        ModuleSession session(&info, nullptr, output_.Context());
        ASSERT_TRUE(session.ok());
        host_.QueueVerdicts({verdict});
        EXPECT_EQ(session.Request(kGetHead), QUOR_HANDLED);
    }
    EXPECT_EQ(output_.CallCount(), 0U);
}

// ---- Records the host hands back ----------------------------------------------

TEST_F(VerdictTest, HostMayHandBackAnotherRecord) {
    // The pointer lives outside the hook so that the body scan's record address can be compared
    // with it later.
    ScanRecord* replacement = nullptr;
    host_.SetScanHook(ByScanPoint({{SCAN_REQUEST_HEAD, [&](ScanRequest* r) {
                                        replacement = host_.NewRecord();
                                        // The copy carries over the record's other fields but also
                                        // its itemList, which points at the old record's chain. It
                                        // is cleared before new items are linked so that the
                                        // replacement never refers to the old ones.
                                        std::memcpy(replacement, r->record, sizeof(ScanRecord));
                                        host_.FreeRecord(r->record);
                                        replacement->itemList = nullptr;
                                        std::vector<ScanItem*> items = {
                                            host_.NewItem(SCAN_ITEM_REQUEST_LINE, "PUT /other HTTP/1.1"),
                                            host_.NewItem(SCAN_ITEM_HEADER_LINE, "X-From-Host: 1")};
                                        LinkItems(replacement, items);
                                        // The old record has been freed, so the request must point
                                        // at the replacement before the hook returns.
                                        r->record = replacement;
                                        return VERDICT_PASS;
                                    }}}));
    ModuleSession session = Open();
    ASSERT_TRUE(session.ok());
    // The new items have no Content-Length, yet the session still waits for the body and finishes
    // after its five bytes. The framing comes from the head as received, not from the host's
    // items.
    EXPECT_EQ(session.Request(kPostHead), QUOR_PENDING);
    EXPECT_EQ(session.Request(kPostBody), QUOR_PASS);
    const RecordSnapshot body = LastScanned();
    // The same address shows that the module goes on with the host's record itself and adds the
    // body item to it, instead of copying its content into the earlier record.
    EXPECT_EQ(body.address, replacement);
    EXPECT_EQ(body.scanPoint, uint32_t{SCAN_REQUEST_BODY});
    EXPECT_EQ(ItemTexts(body), (std::vector<std::string>{"PUT /other HTTP/1.1", "X-From-Host: 1", "hello"}));
    session.Free();
    // Reaching zero means that the session's end also released the replacement record and the
    // items the host created.
    EXPECT_EQ(host_.Allocations().LiveBlocks(), 0U);
}

TEST_F(VerdictTest, HostEditsOfTheChainAreKeptInOrder) {
    host_.SetScanHook(ByScanPoint({{SCAN_REQUEST_HEAD, [this](ScanRequest* r) {
                                        // The items arrive as request line, Host, Content-Length.
                                        // After the edits the chain is the new request line,
                                        // Content-Length, X-Added and the stale body.
                                        auto items = FakeHost::ItemsOf(r->record);
                                        // Replace the request line, drop Host, add a header and a stale body.
                                        host_.FreeItem(items[0]);
                                        items[0] = host_.NewItem(SCAN_ITEM_REQUEST_LINE, "POST /rewritten HTTP/1.1");
                                        // An item taken out of the chain can no longer be reached
                                        // through the record, so the hook frees it before erasing
                                        // the pointer.
                                        host_.FreeItem(items[1]);
                                        items.erase(items.begin() + 1);
                                        items.push_back(host_.NewItem(SCAN_ITEM_HEADER_LINE, "X-Added: yes"));
                                        items.push_back(host_.NewItem(SCAN_ITEM_BODY, "stale"));
                                        LinkItems(r->record, items);
                                        return VERDICT_PASS;
                                    }}}));
    ModuleSession session = Open();
    ASSERT_TRUE(session.ok());
    EXPECT_EQ(session.Request(kPostHead), QUOR_PENDING);
    // Queued only after the head has been scanned, this verdict falls on the body scan, whose
    // record holds the edited chain.
    host_.QueueVerdicts({VERDICT_REWRITE_HEAD});
    EXPECT_EQ(session.Request(kPostBody), QUOR_HANDLED);

    // The body replaced the stale body item; the head text follows the edited chain.
    EXPECT_EQ(ItemTexts(LastScanned()),
              (std::vector<std::string>{"POST /rewritten HTTP/1.1", "Content-Length: 5", "X-Added: yes", "hello"}));
    EXPECT_EQ(output_.Written(1), "POST /rewritten HTTP/1.1\r\nContent-Length: 5\r\nX-Added: yes\r\n\r\n");
}

TEST_F(VerdictTest, FileItemsFromTheHostAreDeletedWithTheItem) {
    std::random_device random;
    // The random part of the name keeps test runs that share the temporary directory from using
    // the same file.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("quor-item-" + std::to_string(random()) + ".bin");
    // The stream is a temporary and closes at the end of this statement, so the text is written
    // out and no handle is open when the file is later deleted.
    std::ofstream(path) << "spilled body";
    ASSERT_TRUE(std::filesystem::exists(path));

    host_.SetScanHook(ByScanPoint({{SCAN_REQUEST_HEAD, [&](ScanRequest* r) {
                                        auto items = FakeHost::ItemsOf(r->record);
                                        // The item is only appended to the chain; from then on the
                                        // container owns it, and deleting the file goes with
                                        // releasing the item.
                                        items.push_back(host_.NewFileItem(SCAN_ITEM_BODY, path.string()));
                                        LinkItems(r->record, items);
                                        return VERDICT_PASS;
                                    }}}));
    ModuleSession session = Open();
    ASSERT_TRUE(session.ok());
    // The GET has no body, so no body scan comes along to replace the host's body item, and the
    // file should last until the session is freed.
    EXPECT_EQ(session.Request(kGetHead), QUOR_PASS);
    EXPECT_TRUE(std::filesystem::exists(path)) << "deleted while the container still holds it";
    session.Free();
    EXPECT_FALSE(std::filesystem::exists(path));
    // This tidies up if the check above failed. The overload with an error code does not throw,
    // and in the normal case the file is already gone.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace
}  // namespace quortest
