// SPDX-License-Identifier: MIT
#include "message/ProtocolDetection.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "message/HttpKeywordTable.h"

namespace {

int32_t Detect(std::string_view bytes) {
    return DetectHttp(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(DetectHttp, FirstBytes) {
    struct Case {
        std::string bytes;
        int32_t result;
    };
    const Case cases[] = {
        {"GET /index.html HTTP/1.1\r\nHost: a\r\n\r\n", 0},
        {"get /index.html http/1.1\r\n", 0},
        {"gEt /", 0},
        {"HTTP/1.1 200 OK\r\n", 0},
        {"http/1.0 404", 0},
        {"HEAD / HTTP/1.1", 0},
        {"POST /form HTTP/1.1", 0},
        {"PUT /x HTTP/1.1", 0},
        {"DELETE /x HTTP/1.1", 0},
        {"TRACE / HTTP/1.1", 0},
        {"OPTIONS * HTTP/1.1", 0},
        {"CONNECT a.example:443 HTTP/1.1", 0},
        {"PATCH /x HTTP/1.1", 0},
        {"GET ", 0},
        {"GET", 11},
        {"PATCH", 11},
        {"HT", 11},
        {"HE", 11},
        {"HTTP", 11},
        {"", 11},
        {"GET  ", 0},  // only the keyword's bytes are examined
        // As servers take requests: empty lines and blanks before the
        // method, a tab before the target, any method token.
        {"GET\t/", 0},
        {" GET /", 0},
        {"\r\nGET /", 0},
        {"\n\r\n\tget /", 0},
        {"\r\n", 11},
        {"PROPFIND /dav HTTP/1.1\r\n", 0},
        {"purge /x http/1.0", 0},
        {"MKCOL /x", 11},
        {"MKCOL /x\r\n", 9},  // the HTTP/0.9 form is believed of listed methods only
        {"GET /x\r\n", 0},
        {"GETX", 11},
        {"GETX:", 9},
        {"GET\r\n", 9},
        // The HTTP/2 preface is no HTTP/1 request.
        {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 9},
        {"PRI * HTTP/2.0", 9},
        {"PRI * HT", 11},
        {"\x16\x03\x01\x02\x00", 9},
        {"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n", 9},
        {"SSH-2.0-OpenSSH", 11},
        {"S", 11},
        {"EHLO mail.example\r\n", 9},
        {"HTTPS/1.1", 9},
        {"Host: a", 9},
        {std::string("\0GET ", 5), 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(Detect(c.bytes), c.result);
    }
}

TEST(DetectHttp, NullDataIsNotHttpWhateverTheLength) {
    EXPECT_EQ(DetectHttp(nullptr, 0), 9);
    EXPECT_EQ(DetectHttp(nullptr, 5), 9);
    EXPECT_EQ(DetectHttp(nullptr, SIZE_MAX), 9);
}

TEST(DetectHttp, LengthBoundsTheExaminedBytes) {
    const std::string line = "GET / HTTP/1.1";
    EXPECT_EQ(DetectHttp(reinterpret_cast<const uint8_t*>(line.data()), 3), 11);
    EXPECT_EQ(DetectHttp(reinterpret_cast<const uint8_t*>(line.data()), 4), 0);
    EXPECT_EQ(DetectHttp(reinterpret_cast<const uint8_t*>(line.data()), 0), 11);
}

// Every prefix of every keyword, in upper and lower case, from a heap block of
// exactly that size: the address sanitizer reports any read beyond it.
TEST(DetectHttp, NeverReadsPastTheLength) {
    for (const auto& [id, keyword] : BuildDetectionKeywordTable()) {
        for (const bool lower : {false, true}) {
            std::string text = keyword;
            if (lower) {
                for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            for (size_t n = 0; n <= text.size(); ++n) {
                SCOPED_TRACE(testing::Message() << text << " first " << n);
                auto block = std::make_unique<uint8_t[]>(n);
                std::memcpy(block.get(), text.data(), n);
                EXPECT_EQ(DetectHttp(block.get(), n), n == text.size() ? 0 : 11);
            }
        }
    }
}

}  // namespace
