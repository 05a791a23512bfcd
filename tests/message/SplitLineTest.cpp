// SPDX-License-Identifier: MIT
// A head line that a chunk boundary cuts must leave exactly the state the
// whole line leaves: the stored fields and everything built from the line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FieldProbes.h"

namespace {

using messagetest::Escaped;
using messagetest::FeedPieces;
using messagetest::FeedWhole;
using messagetest::ForEverySplit;
using messagetest::HeadLine;
using messagetest::kNamed;
using messagetest::RequestProbe;
using messagetest::ResponseProbe;
using messagetest::Snapshot;

// Puts each piece in its own brackets, so a failure message shows where the line was cut: the
// pieces 12 and 34 read [12][34], and an empty piece reads [].
std::string Label(const std::vector<std::string_view>& pieces) {
    std::string label;
    for (const auto piece : pieces) label.append("[").append(Escaped(piece)).append("]");
    return label;
}

// For each line of the head in turn, every split of that line (the others
// whole) against the head fed whole.
template <class Probe>
void ExpectSplitsChangeNothing(const std::vector<HeadLine>& head) {
    // The reference run. The result of each line is kept because some heads hold lines that fail
    // or are rejected on purpose: a split line must give the same result as the whole one, not a
    // particular value.
    Probe whole;
    std::vector<int32_t> wholeResults;
    for (const auto& line : head) wholeResults.push_back(FeedWhole(whole, line));
    const auto expected = Snapshot(whole);

    for (size_t cut = 0; cut < head.size(); ++cut) {
        SCOPED_TRACE(testing::Message() << "line " << cut << ": \"" << Escaped(head[cut].value) << "\"");
        ForEverySplit(head[cut].value, [&](const std::vector<std::string_view>& pieces) {
            // A new probe for every split, since one probe gathers state over a whole head; fields
            // left from the previous split would make the comparison meaningless.
            Probe split;
            for (size_t i = 0; i < head.size(); ++i) {
                // Lines before the cut one build the state it meets, and lines after it show
                // whether leftovers of the pieces leak into later input.
                const int32_t rc = i == cut ? FeedPieces(split, head[i], pieces) : FeedWhole(split, head[i]);
                EXPECT_EQ(rc, wholeResults[i]) << Label(pieces);
            }
            const auto actual = Snapshot(split);
            // Inside the lambda a failed ASSERT returns from this call only, not from the
            // enclosing function. The result check above is an EXPECT, so the states are still
            // compared after a mismatch there.
            ASSERT_EQ(actual, expected) << Label(pieces);
        });
    }
}

TEST(SplitLines, Request) {
    // Each inner list is one head fed in order to one probe, so the order is part of the case: the
    // second Host meets the stored first one, and in the last head a length arrives between a
    // failed request line and its replacement.
    const std::vector<std::vector<HeadLine>> heads = {
        {
            {HTTP_METHOD_GET, "/images/logo.png?q=a%20b HTTP/1.1"},
            {HTTP_HDR_HOST, "  www.example.com  "},
            {HTTP_HDR_USER_AGENT, " Mozilla/5.0 (X11; Linux)"},
            {HTTP_HDR_REFERER, " http://ref.example/p?x=1 "},
            {HTTP_HDR_ACCEPT, " */*"},
            {kNamed, " trace-1 ", "X-Trace"},
            {HTTP_HDR_CONTENT_LENGTH, " 1234 "},
            {HTTP_HDR_TRANSFER_ENCODING, " gzip, chunked"},
        },
        {
            {HTTP_METHOD_POST, " /a http/1.0 HTTP/1.1"},  // lower case, two markers, two blanks
            {HTTP_HDR_HOST, " first.example"},
            {HTTP_HDR_HOST, " second.example"},
            {HTTP_HDR_CONTENT_LENGTH, " 12abc"},
        },
        {
            {HTTP_METHOD_HEAD, "/x HTTP/2"},  // fails: no target
            {HTTP_HDR_CONTENT_LENGTH, " 100"},
            {HTTP_METHOD_GET, "/y HTTP/2.0"},  // replaces the request line
            {HTTP_KW_VERSION, "1.1 200 OK"},   // rejected
        },
    };
    for (const auto& head : heads) ExpectSplitsChangeNothing<RequestProbe>(head);
}

TEST(SplitLines, Response) {
    // The length values put cuts in awkward places, such as between 0 and x in 0x1F or between the
    // digits of 10. The last head sends the same length text before and after the status line, so
    // that both states are covered.
    const std::vector<std::vector<HeadLine>> heads = {
        {
            {HTTP_KW_VERSION, "1.1 200 OK"},
            {HTTP_HDR_LOCATION, "  http://a.example/next?p=1  "},
            {HTTP_HDR_CONTENT_LENGTH, " 0x1F "},
            {HTTP_HDR_SERVER, " test/1.0"},
            {kNamed, " v", "X-Unlisted"},
            {HTTP_HDR_TRANSFER_ENCODING, " chunked"},
        },
        {
            {HTTP_KW_VERSION, "1.0 2000 Odd"},
            {HTTP_HDR_CONTENT_LENGTH, " size 10 of 20"},
            {HTTP_HDR_LOCATION, " /one"},
            {HTTP_HDR_LOCATION, " /two "},
        },
        {
            {HTTP_KW_VERSION, "1.1 304 Not Modified"},
            {HTTP_HDR_CONTENT_LENGTH, " 500"},
            {HTTP_METHOD_GET, "/ HTTP/1.1"},  // rejected
            {HTTP_KW_VERSION, "2 200"},       // fails
        },
        {
            {HTTP_HDR_CONTENT_LENGTH, " bytes"},  // before the status line
            {HTTP_KW_VERSION, "1.1 206 Partial"},
            {HTTP_HDR_CONTENT_LENGTH, " bytes"},
        },
    };
    for (const auto& head : heads) ExpectSplitsChangeNothing<ResponseProbe>(head);
}

}  // namespace
