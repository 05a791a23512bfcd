// SPDX-License-Identifier: MIT
#include "message/KeywordMatcher.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "message/CharClass.h"
#include "message/HttpKeywordTable.h"
#include "trace/Trace.h"

namespace {

// The trie the table is made from; it lives only while the matcher is built.
struct TrieNode {
    bool terminal = false;
    int32_t id = 0;
    std::map<uint8_t, std::unique_ptr<TrieNode>> children;  // by byte class
};

}  // namespace

void KeywordMatcher::Build(const std::map<std::string, int32_t>& keywords) {
    nodes_.clear();
    if (keywords.empty()) {
        // Like an unbuilt matcher, it matches nothing.
        QTRACE(CONFIG_MATCHER_BUILT, TraceU32(0), TraceU32(0));
        return;
    }
    bool used[256] = {};
    for (const auto& entry : keywords) {
        for (unsigned char c : entry.first) used[FoldCase(c)] = true;
    }
    uint32_t classes = 0;
    uint8_t classOf[256] = {};
    for (int c = 0; c < 256; ++c) {
        if (used[c]) classOf[c] = static_cast<uint8_t>(classes++);
    }
    // At most 255 classes can be used, plus the column of unused bytes.
    for (int b = 0; b < 256; ++b)
        byteClass_[b] = used[FoldCase(static_cast<uint8_t>(b))] ? classOf[FoldCase(static_cast<uint8_t>(b))]
                                                                : static_cast<uint8_t>(classes);
    stride_ = classes + 1;

    TrieNode root;
    for (const auto& [text, id] : keywords) {
        TrieNode* node = &root;
        for (size_t i = 0; i < text.size(); ++i) {
            std::unique_ptr<TrieNode>& child = node->children[byteClass_[static_cast<unsigned char>(text[i])]];
            if (!child) child = std::make_unique<TrieNode>();
            node = child.get();
            if (i + 1 == text.size()) {
                node->terminal = true;
                node->id = id;
            }
        }
    }

    // Number the states in breadth-first order; a terminal ends the match, so
    // what lies beyond one is never reached and gets no row.
    std::vector<const TrieNode*> states{&root};
    ids_.assign(1, 0);
    for (size_t i = 0; i < states.size(); ++i) {
        for (const auto& [k, child] : states[i]->children) {
            if (child->terminal) {
                ids_.push_back(child->id);
            } else {
                states.push_back(child.get());
            }
        }
    }
    firstRow_ = static_cast<uint32_t>(ids_.size()) * stride_;
    if (static_cast<uint64_t>(firstRow_) + static_cast<uint64_t>(states.size()) * stride_ > 0xFFFFFFFFull) {
        throw std::length_error("keyword table too large");
    }
    next_.assign(firstRow_ + states.size() * stride_, 0);
    nodes_.assign(states.size(), KeywordNode{});
    uint32_t terminal = 1;
    uint32_t live = 1;
    for (size_t i = 0; i < states.size(); ++i) {
        const uint32_t row = firstRow_ + static_cast<uint32_t>(i) * stride_;
        nodes_[i].row = row;
        for (const auto& [k, child] : states[i]->children) {
            next_[row + k] = child->terminal ? terminal++ : firstRow_ + live++ * stride_;
        }
    }
    names_.Build(keywords);
    QTRACE(CONFIG_MATCHER_BUILT, TraceU32(static_cast<uint32_t>(keywords.size())), TraceU32(classes));
}

KeywordMatchResult KeywordMatcher::Match(const KeywordNode* start, const KeywordNode** resumeSlot, const uint8_t* data,
                                         size_t length, size_t* consumed, int32_t* id) const {
    if (consumed != nullptr) *consumed = 0;
    // Unbuilt, or built from no keyword: nothing begins anywhere.
    if (nodes_.empty()) return KEYWORD_NO_MATCH;
    if (start == nullptr && length > 0 && names_.Starts(data[0])) {
        const HeaderNameIndex::Lookup lookup = names_.Find(data, length, consumed, id);
        if (lookup == HeaderNameIndex::FOUND) return KEYWORD_MATCHED;
        // No indexed keyword is here; unless another can begin with this
        // byte, the walk has nothing to find either.
        if (lookup == HeaderNameIndex::ABSENT && !names_.WalkStarts(data[0])) return KEYWORD_NO_MATCH;
    }
    size_t row = start != nullptr ? start->row : firstRow_;
    const uint32_t* next = next_.data();
    const uint32_t firstRow = firstRow_;
    for (size_t taken = 0; taken < length;) {
        const uint32_t entry = next[row + byteClass_[data[taken++]]];
        if (entry < firstRow) {
            if (entry == 0) return KEYWORD_NO_MATCH;
            if (consumed != nullptr) *consumed = taken;
            if (id != nullptr) *id = ids_[entry];
            return KEYWORD_MATCHED;
        }
        row = entry;
    }
    if (resumeSlot != nullptr) *resumeSlot = &nodes_[(row - firstRow) / stride_];
    return KEYWORD_PARTIAL;
}

void BuildMatcherFromTable(KeywordMatcher& matcher, const std::map<int32_t, std::string>& table) {
    std::map<std::string, int32_t> inverted;
    for (const auto& [id, text] : table) inverted.emplace(text, id);
    matcher.Build(inverted);
}

const KeywordMatcher& GetHeaderKeywordMatcher() { return BuiltMatcher<&GetHttpKeywordTable>(); }
