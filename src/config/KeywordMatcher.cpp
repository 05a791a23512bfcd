#include "config/KeywordMatcher.h"

#include "frame/Trace.h"
#include "message/HttpKeywordTable.h"

KeywordMatcher::~KeywordMatcher() { FreeNode(root_); }

KeywordNode* KeywordMatcher::NewNode() { return new KeywordNode(); }

void KeywordMatcher::FreeNode(KeywordNode* node) {
    if (node == nullptr) return;
    // Depth is bounded by the longest keyword, so recursion is safe here.
    if (node->children) {
        for (uint64_t k = 0; k < alphabet_->classCount; ++k) FreeNode(node->children[k]);
    }
    delete node;
}

void KeywordMatcher::Build(const std::map<std::string, int32_t>& keywords) {
    auto alphabet = std::make_unique<Alphabet>();
    for (int b = 0; b < 256; ++b) {
        alphabet->fold[b] = static_cast<uint8_t>((b >= 'A' && b <= 'Z') ? b - 'A' + 'a' : b);
        alphabet->charClass[b] = -1;
    }
    bool used[256] = {};
    for (const auto& entry : keywords) {
        for (unsigned char c : entry.first) used[alphabet->fold[c]] = true;
    }
    int32_t next = 0;
    for (int c = 0; c < 256; ++c) {
        if (used[c]) alphabet->charClass[c] = next++;
    }
    alphabet->classCount = static_cast<uint64_t>(next);
    for (int b = 0; b < 256; ++b) alphabet->byteClass[b] = static_cast<int16_t>(alphabet->charClass[alphabet->fold[b]]);
    alphabet_ = std::move(alphabet);

    const uint64_t count = alphabet_->classCount;
    auto newChildren = [count] {
        std::unique_ptr<KeywordNode*[]> children(new KeywordNode*[count]);
        for (uint64_t k = 0; k < count; ++k) children[k] = nullptr;
        return children;
    };
    root_ = NewNode();
    if (!keywords.empty()) root_->children = newChildren();
    for (const auto& [text, id] : keywords) {
        KeywordNode* node = root_;
        for (size_t i = 0; i < text.size(); ++i) {
            if (!node->children) node->children = newChildren();
            const int32_t k = alphabet_->charClass[alphabet_->fold[static_cast<unsigned char>(text[i])]];
            if (node->children[k] == nullptr) node->children[k] = NewNode();
            node = node->children[k];
            if (i + 1 == text.size()) {
                node->terminal = 1;
                node->id = id;
            }
        }
    }
    QTRACE(CONFIG_MATCHER_BUILT, TraceU32(static_cast<uint32_t>(keywords.size())),
           TraceU32(static_cast<uint32_t>(count)));
}

int32_t KeywordMatcher::Match(const KeywordNode* start, const KeywordNode** resumeSlot, const uint8_t* data,
                              size_t length, size_t* consumed, int32_t* id) const {
    size_t taken = 0;
    if (consumed != nullptr) *consumed = 0;
    const KeywordNode* node = start != nullptr ? start : root_;
    if (!alphabet_ || node == nullptr) return KEYWORD_NO_MATCH;
    // Only the root of a matcher built from no keyword lacks children on a
    // path: every other node either has them or ends a keyword.
    if (!node->children) return KEYWORD_NO_MATCH;
    const int16_t* byteClass = alphabet_->byteClass;
    while (taken < length) {
        const int32_t k = byteClass[data[taken]];
        if (k < 0) return KEYWORD_NO_MATCH;
        ++taken;
        node = node->children[k];
        if (node == nullptr) return KEYWORD_NO_MATCH;
        if (node->terminal) {
            if (consumed != nullptr) *consumed = taken;
            if (id != nullptr) *id = node->id;
            return KEYWORD_MATCHED;
        }
    }
    if (resumeSlot != nullptr) *resumeSlot = node;
    return KEYWORD_PARTIAL;
}

void BuildMatcherFromTable(KeywordMatcher& matcher, const std::map<int32_t, std::string>& table) {
    std::map<std::string, int32_t> inverted;
    for (const auto& [id, text] : table) inverted.emplace(text, id);
    matcher.Build(inverted);
}

const KeywordMatcher& GetHeaderKeywordMatcher() {
    // A failed build leaves the static uninitialised, so the next call tries again.
    struct Built {
        KeywordMatcher matcher;
        Built() { BuildMatcherFromTable(matcher, GetHttpKeywordTable()); }
    };
    static const Built built;
    return built.matcher;
}
