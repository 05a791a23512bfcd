// SPDX-License-Identifier: MIT
// Bodies written out as files: decoded where their one content coding
// decodes, as sent where it does not, named by what they hold.
#include "BodyExtractor.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <string>

#include "RunResult.h"
#include "support/Sha1.h"

namespace quorhost_test {
namespace {

namespace fs = std::filesystem;
using quorhost::BodyExtractor;
using quorhost::HostDirection;

// The test packs a long run of one letter with Gzip, damages a copy of the result, and feeds both
// through a BodyExtractor in small pieces. Each case then looks for a file named by the SHA-256 of
// the bytes that should have been stored, and for a matching last line in fileinfo.json. Both
// cases share one folder, which is searched for leftover partial files at the end and then
// removed.
std::string Gzip(const std::string& text) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, text.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(BodyExtractorTest, DecodedWhereTheCodingDecodesAsSentWhereItBreaks) {
    const fs::path folder = fs::temp_directory_path() / ("quorhost-extract-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    // Much more than one decoding buffer, from a few hundred bytes.
    const std::string plain(3'000'000, 'x');
    const std::string coded = Gzip(plain);
    // The first 20 bytes stay intact, which covers gzip's ten-byte header and the start of the
    // deflate data, so the damage comes only after decoding has begun.
    const std::string broken = coded.substr(0, 20) + std::string(200, '\xff') + coded.substr(20);
    struct Case {
        const char* name;
        std::string sent;
        std::string stored;
        bool decoded;
    };
    const Case cases[] = {
        {"gzip", coded, plain, true},
        {"broken gzip", broken, broken, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BodyExtractor extractor(folder, true, [](nlohmann::ordered_json&) {});
        extractor.BodyBegins(HostDirection::kToClient, "the response 200 to GET /", "gzip");
        // Pieces of 97 bytes split the coded stream at arbitrary points; the last piece is
        // whatever remains, so 200 bytes would go as 97, 97 and 6.
        for (size_t at = 0; at < c.sent.size(); at += 97)
            extractor.BodyData(HostDirection::kToClient, c.sent.data() + at, std::min<size_t>(97, c.sent.size() - at));
        extractor.BodyEnds(HostDirection::kToClient, true);
        EXPECT_EQ(extractor.error(), "");
        const std::string name = quortest::Sha256Hex(c.stored);
        EXPECT_EQ(ReadFile(folder / name), c.stored);
        const std::string index = ReadFile(folder / "fileinfo.json");
        // The search starts before the final newline, so it finds the one that ends the previous
        // line: in "a\nb\n" it starts at 2, finds 1 and yields "b\n". With a single line, npos + 1
        // wraps to 0 and the whole text is taken.
        const std::string last = index.substr(index.rfind('\n', index.size() - 2) + 1);
        const nlohmann::json line = nlohmann::json::parse(last.empty() ? index : last);
        EXPECT_EQ(line.at("fileinfo").at("sha256"), name);
        EXPECT_EQ(line.at("fileinfo").at("decoded"), c.decoded);
    }
    size_t partial = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        partial += entry.path().filename().string().rfind(".partial-", 0) == 0;
    EXPECT_EQ(partial, 0U) << "no file is left half written";
    fs::remove_all(folder);
}

}  // namespace
}  // namespace quorhost_test
