// Anchored, case-insensitive, resumable keyword trie. Recognises the keyword
// at the start of a line; a keyword cut by the end of a chunk is continued
// from the node handed back in the resume slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

struct KeywordNode {
    uint8_t terminal = 0;
    int32_t id = 0;
    std::unique_ptr<KeywordNode*[]> children;  // class count entries, or null
};

enum KeywordMatchResult : int32_t {
    KEYWORD_MATCHED = 0,   // a complete keyword; consumed and id are set
    KEYWORD_NO_MATCH = 1,  // no keyword can begin here
    KEYWORD_PARTIAL = 2,   // every byte taken inside a keyword; resume slot set
};

class KeywordMatcher {
public:
    struct Alphabet {
        uint8_t fold[256];
        int32_t charClass[256];
        uint64_t classCount;
        // charClass[fold[b]] for every byte b: one lookup per byte in Match.
        int16_t byteClass[256];
    };

    KeywordMatcher() = default;
    ~KeywordMatcher();
    KeywordMatcher(const KeywordMatcher&) = delete;
    KeywordMatcher& operator=(const KeywordMatcher&) = delete;

    // Fills an empty matcher from (keyword text -> id).
    void Build(const std::map<std::string, int32_t>& keywords);

    // start: null for the root, or a node an earlier Match stored in a resume slot.
    int32_t Match(const KeywordNode* start, const KeywordNode** resumeSlot, const uint8_t* data, size_t length,
                  size_t* consumed, int32_t* id) const;

private:
    KeywordNode* NewNode();
    void FreeNode(KeywordNode* node);

    std::unique_ptr<Alphabet> alphabet_;
    KeywordNode* root_ = nullptr;
};

// Process-wide matcher over every keyword of the HTTP keyword table.
const KeywordMatcher& GetHeaderKeywordMatcher();

// Builds a matcher from an (id -> text) table by inverting it.
void BuildMatcherFromTable(KeywordMatcher& matcher, const std::map<int32_t, std::string>& table);
