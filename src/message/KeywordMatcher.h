// SPDX-License-Identifier: MIT
// Anchored, case-insensitive, resumable keyword matcher. Recognises the
// keyword at the start of a line; a keyword cut by the end of a chunk is
// continued from the node handed back in the resume slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "message/HeaderNameIndex.h"

// A state of the matcher inside a keyword, handed out as a resume point.
struct KeywordNode {
    uint32_t row = 0;
};

enum KeywordMatchResult : int32_t {
    KEYWORD_MATCHED = 0,   // a complete keyword; consumed and id are set
    KEYWORD_NO_MATCH = 1,  // no keyword can begin here
    KEYWORD_PARTIAL = 2,   // every byte taken inside a keyword; resume slot set
};

class KeywordMatcher {
public:
    KeywordMatcher() = default;
    KeywordMatcher(const KeywordMatcher&) = delete;
    KeywordMatcher& operator=(const KeywordMatcher&) = delete;

    // Fills an empty matcher from (keyword text -> id). Keywords equal but
    // for letter case share their states, and the later one's id wins.
    void Build(const std::map<std::string, int32_t>& keywords);

    // start: null for the root, or a node an earlier Match stored in a resume slot.
    KeywordMatchResult Match(const KeywordNode* start, const KeywordNode** resumeSlot, const uint8_t* data,
                             size_t length, size_t* consumed, int32_t* id) const;

private:
    // The trie flattened into one transition table: a row per state inside a
    // keyword, a column per byte class, so that a byte costs one class lookup
    // and one table load. An entry below firstRow_ is no state: 0 ends the
    // match, any other value n is the end of keyword n (ids_[n]); an entry at
    // or above firstRow_ is the row of the next state. The last column is that
    // of bytes no keyword uses, and stays 0.
    uint8_t byteClass_[256] = {};
    uint32_t stride_ = 0;
    uint32_t firstRow_ = 0;
    std::vector<uint32_t> next_;
    std::vector<int32_t> ids_;
    // One per state inside a keyword, in row order: the resume points.
    std::vector<KeywordNode> nodes_;

    // Header names are also found by the name before the line's first colon.
    HeaderNameIndex names_;
};

// Process-wide matcher over every keyword of the HTTP keyword table.
const KeywordMatcher& GetHeaderKeywordMatcher();

// Builds a matcher from an (id -> text) table by inverting it.
void BuildMatcherFromTable(KeywordMatcher& matcher, const std::map<int32_t, std::string>& table);

// The matcher of the table that Table() gives, built once per process. A
// failed build leaves the static uninitialised, so the next call tries again.
template <auto Table>
const KeywordMatcher& BuiltMatcher() {
    struct Built {
        KeywordMatcher matcher;
        Built() { BuildMatcherFromTable(matcher, Table()); }
    };
    static const Built built;
    return built.matcher;
}
