// SPDX-License-Identifier: MIT
#include "message/TextBuffer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The field store moves a value to the end by appending a view of the buffer
// itself; when that append must grow the buffer, the bytes are still read
// from the old block. Both growths are taken: out of the inline bytes, and
// from one heap block into the next (where reading freed memory would show
// under the address sanitizer).
TEST(TextBuffer, AppendsPiecesOfItselfAcrossGrowth) {
    TextBuffer text;
    std::string model;
    for (const size_t size : {TextBuffer::kInlineBytes - 3, 3 * TextBuffer::kInlineBytes}) {
        SCOPED_TRACE(size);
        const std::string filler(size - text.size(), static_cast<char>('a' + model.size() % 26));
        text.Append(filler, "");
        model += filler;
        // Past whatever room is left, so that the append grows the buffer.
        const std::string_view own = text.View().substr(1, text.size() - 1);
        const std::string expected = model + std::string(own) + "tail";
        text.Append(own, "tail");
        model = expected;
        EXPECT_EQ(text.View(), model);
    }
}

}  // namespace
