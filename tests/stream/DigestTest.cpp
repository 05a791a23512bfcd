// SPDX-License-Identifier: MIT
// SHA-1 of executable bodies: the digest itself, its error states, and what
// the body phase feeds into it.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "StreamHarness.h"
#include "support/Sha1.h"

namespace streamtest {
namespace {

// Exercises the Sha1 functions on known, random and damaged input, then checks which digest the
// stream processor hands on for response bodies. The first group calls reset, update and finish
// directly and compares the result with published values or another implementation. The BodyDigest
// group sends whole HTTP responses through Feed and takes ModuleSha1Hex of the plain body as the
// expected value, so it rests on the first group. A record's flags are set by NewRecord before the
// message is fed, and the transactions are cleared between messages so that the next one starts on
// its own.
std::string Hex(const uint8_t* digest) { return quortest::HexOf(digest, Sha1Digest::kDigestSize); }

// The module's own digest of bytes, fed in one piece.
std::string ModuleSha1Hex(std::string_view bytes) {
    Sha1Digest context;
    // EXPECT rather than ASSERT, because a fatal gtest assertion may only stand in a function that
    // returns void.
    EXPECT_EQ(Sha1Reset(&context), SHA1_OK);
    EXPECT_EQ(Sha1Update(&context, Bytes(bytes), bytes.size()), SHA1_OK);
    uint8_t digest[Sha1Digest::kDigestSize];
    EXPECT_EQ(Sha1Finish(&context, digest), SHA1_OK);
    return Hex(digest);
}

TEST(Sha1, PublishedVectors) {
    struct Case {
        std::string message;
        const char* digest;
    };
    // The lengths pick different paddings. "abc" fits one block; the 56-byte message has no room
    // left for the 0x80 byte and the 8-byte length (56 + 1 + 8 = 65), so its padding spills into a
    // second block; a million bytes are exactly 15625 blocks, so the padding gets a block of its
    // own.
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.size());
        EXPECT_EQ(ModuleSha1Hex(c.message), c.digest);

        // The same message in uneven pieces, across block boundaries.
        Sha1Digest context;
        Sha1Reset(&context);
        size_t at = 0;
        // The step runs 1, 4, 13, 40, 24, 73 and so on. It stays within 1 to 97, so the loop moves
        // on each time, and pieces both shorter and longer than a 64-byte block occur. For the
        // empty message no Update is made at all.
        for (size_t piece = 1; at < c.message.size(); piece = piece * 3 % 97 + 1) {
            const size_t n = std::min(piece, c.message.size() - at);
            ASSERT_EQ(Sha1Update(&context, Bytes(c.message) + at, n), SHA1_OK);
            at += n;
        }
        uint8_t digest[Sha1Digest::kDigestSize];
        ASSERT_EQ(Sha1Finish(&context, digest), SHA1_OK);
        EXPECT_EQ(Hex(digest), c.digest);
    }
}

TEST(Sha1, MatchesOpenSslOnRandomMessages) {
    if (!quortest::ReferenceSha1("")) GTEST_SKIP() << "no libcrypto to compare with (the Windows builds)";
    // A fixed seed gives the same messages and cuts on each run, so a failure can be repeated.
    std::mt19937 random(20240601);
    for (int round = 0; round < 300; ++round) {
        // Rounds 0 to 139 use the round as length, which covers each remainder modulo 64 at least
        // twice and with it each padding case. The rest take lengths up to 69999.
        const size_t length = round < 140 ? static_cast<size_t>(round) : random() % 70000;
        std::string message(length, '\0');
        for (char& b : message) b = static_cast<char>(random());
        const std::string expected = quortest::Sha1Hex(message);

        Sha1Digest context;
        Sha1Reset(&context);
        size_t at = 0;
        while (at < length) {
            // A piece may be 0 bytes long. Update must then accept it without changing the digest,
            // and the loop simply draws again.
            const size_t n = std::min<size_t>(length - at, random() % 200);
            ASSERT_EQ(Sha1Update(&context, Bytes(message) + at, n), SHA1_OK);
            at += n;
        }
        uint8_t digest[Sha1Digest::kDigestSize];
        ASSERT_EQ(Sha1Finish(&context, digest), SHA1_OK);
        ASSERT_EQ(Hex(digest), expected) << "length " << length;
    }
}

// The processor's SHA instructions and the portable rounds compress alike,
// and whole blocks taken straight from the input match the gathered ones.
TEST(Sha1, BothBlockFunctionsAgree) {
    std::mt19937 random(1601);
    std::string data(64 * 40, '\0');
    for (char& b : data) b = static_cast<char>(random());
    for (size_t blocks : {size_t{1}, size_t{2}, size_t{7}, size_t{40}}) {
        SCOPED_TRACE(blocks);
        uint32_t portable[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
        uint32_t sha[5];
        // Copied before the portable run, since the block functions update the state in place and
        // both have to start from the same words.
        std::memcpy(sha, portable, sizeof sha);
        Sha1BlocksPortable(portable, Bytes(data), blocks);
        // Without the processor's support the second function cannot run, so only the portable one
        // does; the "abc" check below still holds that one to a known result.
        if (!Sha1HasShaInstructions()) continue;
        Sha1BlocksSha(sha, Bytes(data), blocks);
        EXPECT_EQ(std::memcmp(sha, portable, sizeof sha), 0);
    }
    // "abc" padded into its one block gives the published digest either way.
    uint8_t block[64] = {'a', 'b', 'c', 0x80};
    // The message length in bits, 3 * 8 = 24, in the last byte of the big-endian 64-bit length.
    // The seven bytes before it are zero from the initializer.
    block[63] = 24;
    uint32_t state[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    Sha1BlocksPortable(state, block, 1);
    // The "abc" digest from PublishedVectors as five native words, compared before any conversion
    // to bytes.
    const uint32_t expected[5] = {0xA9993E36u, 0x4706816Au, 0xBA3E2571u, 0x7850C26Cu, 0x9CD0D89Du};
    EXPECT_EQ(std::memcmp(state, expected, sizeof state), 0);
}

TEST(Sha1, FinishIsRepeatableAndEndsInput) {
    Sha1Digest context;
    Sha1Reset(&context);
    Sha1Update(&context, Bytes("abc"), 3);
    uint8_t first[Sha1Digest::kDigestSize];
    uint8_t again[Sha1Digest::kDigestSize];
    ASSERT_EQ(Sha1Finish(&context, first), SHA1_OK);
    ASSERT_EQ(Sha1Finish(&context, again), SHA1_OK);
    EXPECT_EQ(Hex(again), Hex(first));

    EXPECT_EQ(Sha1Update(&context, Bytes("d"), 1), SHA1_STATE_ERROR);
    // Finish succeeded twice on this same context above, so its failure here comes from the
    // refused Update, not from having been finished.
    EXPECT_EQ(Sha1Finish(&context, again), SHA1_STATE_ERROR) << "the error sticks";
    // The length is judged before the context's error, so an empty Update reports success even on
    // a context in error.
    EXPECT_EQ(Sha1Update(&context, Bytes("d"), 0), SHA1_OK) << "nothing to add is no error";
    // Reset leads out of the error state: the digest taken afterwards equals the first one.
    EXPECT_EQ(Sha1Reset(&context), SHA1_OK);
    EXPECT_EQ(Sha1Update(&context, Bytes("abc"), 3), SHA1_OK);
    ASSERT_EQ(Sha1Finish(&context, again), SHA1_OK);
    EXPECT_EQ(Hex(again), Hex(first));
}

TEST(Sha1, NullArgumentsAndBadStates) {
    Sha1Digest context;
    uint8_t digest[Sha1Digest::kDigestSize];
    EXPECT_EQ(Sha1Reset(nullptr), SHA1_NULL);
    Sha1Reset(&context);
    EXPECT_EQ(Sha1Update(nullptr, Bytes("a"), 1), SHA1_NULL);
    EXPECT_EQ(Sha1Update(&context, nullptr, 1), SHA1_NULL);
    // A null pointer is refused only when it is said to hold bytes; with length 0 it is never
    // needed.
    EXPECT_EQ(Sha1Update(&context, nullptr, 0), SHA1_OK);
    EXPECT_EQ(Sha1Finish(nullptr, digest), SHA1_NULL);
    EXPECT_EQ(Sha1Finish(&context, nullptr), SHA1_NULL);

    // Positions inside a 64-byte block run from 0 to 63, so these are the nearest wrong values on
    // either side. The reset in each round clears the error left by the one before.
    for (int16_t index : {int16_t{64}, int16_t{-1}}) {
        Sha1Reset(&context);
        context.blockIndex = index;
        EXPECT_EQ(Sha1Update(&context, Bytes("a"), 1), SHA1_STATE_ERROR) << index;
    }
}

TEST(Sha1, LengthOverflowCorruptsTheContext) {
    Sha1Digest context;
    Sha1Reset(&context);
    // Two bytes short of 2^64 bits.
    context.lengthHigh = 0xFFFFFFFFu;
    context.lengthLow = 0xFFFFFFF0u;
    // The low word goes from 0xFFFFFFF0 to 0xFFFFFFF8 and still fits. The next byte's 8 bits would
    // carry out of both words.
    EXPECT_EQ(Sha1Update(&context, Bytes("a"), 1), SHA1_OK);
    EXPECT_EQ(Sha1Update(&context, Bytes("a"), 1), SHA1_NULL);
    // Overflow is reported with the same code as a null pointer. It is stored in the context,
    // which is why Finish and later Updates return it too.
    EXPECT_EQ(context.corrupted, SHA1_NULL);
    uint8_t digest[Sha1Digest::kDigestSize];
    EXPECT_EQ(Sha1Finish(&context, digest), SHA1_NULL);
    EXPECT_EQ(Sha1Update(&context, Bytes("a"), 1), SHA1_NULL);
}

// ---- What the body phase digests ------------------------------------------------

class BodyDigest : public ::testing::Test, public ProcessorRig {
protected:
    // The session hands a message's digest to its records; here, that of
    // the body that completed last.
    std::string RecordDigest() const { return recorder.lastDigest; }
    // Two hex digits for each of the 20 digest bytes; the tests read this value as nothing
    // digested.
    static std::string Zero() { return std::string(40, '0'); }
};

// Needs a size of at least 2 for the two leading letters. The factor 131 is odd, so any 256
// successive filler bytes hold each byte value once, CR and LF included, and a lost or shifted
// byte changes the digest.
std::string Executable(size_t size) {
    std::string body(size, '\0');
    body[0] = 'M';
    body[1] = 'Z';
    for (size_t i = 2; i < size; ++i) body[i] = static_cast<char>(i * 131 + 7);
    return body;
}

TEST_F(BodyDigest, ContentLengthExecutableGivesTheDigestOfExactlyItsBody) {
    const std::string body = Executable(5000);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n";
    for (size_t piece : {size_t{5000}, size_t{1448}, size_t{63}, size_t{1}}) {
        SCOPED_TRACE(piece);
        NewRecord(SCAN_FLAG_WANT_DIGEST);
        // The first feed carries at least two body bytes even for piece 1, so the decision falls
        // at once here; the cut between the two letters has its own test below.
        EXPECT_EQ(Feed(kResponse, head + body.substr(0, std::max<size_t>(piece, 2))),
                  piece >= 5000 ? STREAM_COMPLETE : STREAM_NEED_MORE);
        // substr shortens the last piece by itself: with 1448 the feeds carry three full pieces
        // and then 656 bytes.
        for (size_t at = std::max<size_t>(piece, 2); at < body.size(); at += piece) {
            Feed(kResponse, std::string_view(body).substr(at, piece));
        }
        EXPECT_EQ(recorder.Take().back(), Body(kResponse, STREAM_COMPLETE));
        EXPECT_EQ(RecordDigest(), ModuleSha1Hex(body));
        StreamProcessorPeer::ClearTransactions(processor);
    }
}

TEST_F(BodyDigest, ChunkedExecutableIsDigestedOverTheDecodedData) {
    const std::string body = Executable(300);
    NewRecord(SCAN_FLAG_WANT_DIGEST);
    // The chunk sizes are hex: 0x100 = 256 and 0x2c = 44 make the 300 bytes. Size lines, the
    // extension and the line ends between chunks must stay out of the digest.
    const std::string message = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100;ext=1\r\n" +
                                body.substr(0, 256) + "\r\n2c\r\n" + body.substr(256) + "\r\n0\r\n\r\n";
    EXPECT_EQ(Feed(kResponse, message), STREAM_COMPLETE);
    EXPECT_EQ(RecordDigest(), ModuleSha1Hex(body));
}

TEST_F(BodyDigest, BodiesThatAreNoExecutableAreNotDigested) {
    struct Case {
        std::vector<std::string> chunks;
    };
    // The second case splits the body after its M, so the deciding byte comes with the next feed.
    // The last two end before a second byte ever arrives.
    const Case cases[] = {
        {{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nPK\x03\x04"}},
        {{"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nM", "X\x90!"}},
        // A body of one byte is no executable.
        {{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nM"}},
        {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nM\r\n", "0\r\n\r\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.chunks));
        NewRecord(SCAN_FLAG_WANT_DIGEST);
        uint32_t result = STREAM_ERROR;
        for (const std::string& chunk : c.chunks) result = Feed(kResponse, chunk);
        EXPECT_EQ(result, STREAM_COMPLETE);
        // The body phase takes the request back from the record once it knows the body is no
        // executable.
        EXPECT_EQ(Record()->flags & SCAN_FLAG_WANT_DIGEST, 0u);
        EXPECT_EQ(RecordDigest(), Zero());
        StreamProcessorPeer::ClearTransactions(processor);
    }
}

// The decision waits for two stored bytes, so a first piece of one byte
// cannot dodge the digest.
TEST_F(BodyDigest, AnExecutableCutAfterItsFirstByteIsDigested) {
    const std::string body = Executable(300);
    // The first delivery cuts the body between two feeds, the second between two chunks within one
    // feed, where 0x12b = 299 bytes follow the single M.
    const std::vector<std::vector<std::string>> deliveries = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\nM", body.substr(1)},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nM\r\n12b\r\n" + body.substr(1) + "\r\n0\r\n\r\n"},
    };
    for (const auto& chunks : deliveries) {
        SCOPED_TRACE(testing::PrintToString(chunks.front()));
        NewRecord(SCAN_FLAG_WANT_DIGEST);
        for (const std::string& chunk : chunks) Feed(kResponse, chunk);
        EXPECT_EQ(RecordDigest(), ModuleSha1Hex(body));
        StreamProcessorPeer::ClearTransactions(processor);
    }
}

TEST_F(BodyDigest, WithoutTheBitNothingIsDigested) {
    // The body below would qualify, so the missing flag alone keeps it from being digested.
    NewRecord(0);
    EXPECT_EQ(Feed(kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nMZ"), STREAM_COMPLETE);
    EXPECT_EQ(RecordDigest(), Zero());
    StreamProcessorPeer::ClearTransactions(processor);

    // No record at all: the body phase has nowhere to look and nothing fails.
    scanData->ReleaseAll();
    EXPECT_EQ(Feed(kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nMZ"), STREAM_COMPLETE);
    EXPECT_EQ(RecordDigest(), Zero());
}

TEST_F(BodyDigest, EveryFinishedBodyStartsAFreshDigest) {
    const std::string first = Executable(100);
    const std::string second = "MZsecond";
    NewRecord(SCAN_FLAG_WANT_DIGEST);
    Feed(kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + first);
    EXPECT_EQ(RecordDigest(), ModuleSha1Hex(first));
    StreamProcessorPeer::ClearTransactions(processor);
    NewRecord(SCAN_FLAG_WANT_DIGEST);
    Feed(kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n" + second);
    // Had the first body's state lived on, this digest would cover 108 bytes instead of 8.
    EXPECT_EQ(RecordDigest(), ModuleSha1Hex(second));
}

TEST_F(BodyDigest, UnfinishedReadUntilCloseBytesStayWithTheirMessage) {
    config.partialResponseScan = 1;
    config.unframedResponseScan = 1;
    NewRecord(SCAN_FLAG_WANT_DIGEST);
    // With neither a length nor chunked coding the body has no end in sight, so its six bytes are
    // taken but no digest is completed.
    EXPECT_EQ(Feed(kResponse, "HTTP/1.1 200 OK\r\n\r\nMZopen"), STREAM_NEED_MORE);
    StreamProcessorPeer::ClearTransactions(processor);
    NewRecord(SCAN_FLAG_WANT_DIGEST);
    Feed(kResponse, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nMZok");
    // If the abandoned bytes leaked into the next message, this would be the digest of
    // "MZopenMZok".
    EXPECT_EQ(RecordDigest(), ModuleSha1Hex("MZok")) << "each message has a digest of its own";
}

}  // namespace
}  // namespace streamtest
