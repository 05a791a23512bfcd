// SPDX-License-Identifier: MIT
#include "message/HttpKeywordTable.h"

#include <array>

#include "message/CharClass.h"

namespace {

HttpKeywordTable BuildKeywordTable() {
    HttpKeywordTable table;
    for (int32_t id = 0; id < kKeywordIdCount; ++id) {
        // Identifiers without a text, such as 44 and 45, get no entry.
        if (!kKeywordTexts[id].empty()) table.emplace(id, std::string(kKeywordTexts[id]));
    }
    return table;
}

// Identifier-indexed view of the table, so that the per-line lookups of the
// field managers need no map search.
struct KeywordTextIndex {
    std::array<const std::string*, kKeywordIdCount> texts{};
    std::string empty;

    explicit KeywordTextIndex(const HttpKeywordTable& table) {
        for (const auto& [id, text] : table) {
            // The pointers stay valid because the map is static and never changes after it is
            // built.
            if (id >= 0 && id < kKeywordIdCount) texts[id] = &text;
        }
    }
};

}  // namespace

const HttpKeywordTable& GetHttpKeywordTable() {
    static const HttpKeywordTable table = BuildKeywordTable();
    return table;
}

const std::string& KeywordText(int32_t id) {
    static const KeywordTextIndex index(GetHttpKeywordTable());
    if (id < 0 || id >= kKeywordIdCount || index.texts[id] == nullptr) return index.empty;
    return *index.texts[id];
}

HttpMethodId ListedMethodId(std::string_view token) {
    for (int32_t id = HTTP_METHOD_HEAD; id <= HTTP_METHOD_PATCH; ++id) {
        std::string_view keyword = kKeywordTexts[id];
        keyword.remove_suffix(1);  // its blank
        if (token.size() != keyword.size()) continue;
        size_t i = 0;
        while (i < token.size() &&
               FoldCase(static_cast<uint8_t>(token[i])) == FoldCase(static_cast<uint8_t>(keyword[i])))
            ++i;
        if (i == token.size()) return id;
    }
    return HTTP_METHOD_NONE;
}
