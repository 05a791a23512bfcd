#include "config/KeywordMatcher.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "frame/Trace.h"
#include "message/HttpKeywordTable.h"

namespace {

uint8_t Fold(uint8_t b) { return static_cast<uint8_t>((b >= 'A' && b <= 'Z') ? b - 'A' + 'a' : b); }

// Fold on eight bytes at once: 0x20 is added to every byte from 'A' to 'Z'.
uint64_t FoldWord(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    const uint64_t ascii = w & (0x7F * kOnes);
    const uint64_t atLeastA = ascii + (0x80 - 'A') * kOnes;
    const uint64_t aboveZ = ascii + (0x80 - 'Z' - 1) * kOnes;
    const uint64_t upper = atLeastA & ~aboveZ & ~w & (0x80 * kOnes);
    return w | (upper >> 2);
}

template <typename Word>
uint64_t Load(const void* p) {
    Word w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Whether the n bytes at data fold to the n bytes at folded; reads no byte
// beyond either.
bool FoldedEqual(const uint8_t* data, const unsigned char* folded, size_t n) {
    if (n < 4) {
        for (size_t i = 0; i < n; ++i) {
            if (Fold(data[i]) != folded[i]) return false;
        }
        return true;
    }
    if (n < 8) {
        // Two words of four, overlapping unless n is 4.
        return FoldWord(Load<uint32_t>(data)) == Load<uint32_t>(folded) &&
               FoldWord(Load<uint32_t>(data + n - 4)) == Load<uint32_t>(folded + n - 4);
    }
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        if (FoldWord(Load<uint64_t>(data + i)) != Load<uint64_t>(folded + i)) return false;
    }
    // The last, overlapping word.
    return i == n || FoldWord(Load<uint64_t>(data + n - 8)) == Load<uint64_t>(folded + n - 8);
}

constexpr size_t kNoColon = ~size_t{0};

// The offset of the first colon among the first window bytes, or kNoColon.
size_t FindColon(const uint8_t* data, size_t window) {
    size_t at = 0;
#if defined(__SSE2__)
    // Sixteen bytes a compare: cheaper than a call for a search this short.
    const __m128i colons = _mm_set1_epi8(':');
    for (; at + 16 <= window; at += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        const int hits = _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, colons));
        if (hits != 0) return at + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
    }
#endif
    if (at == window) return kNoColon;
    const auto* colon = static_cast<const uint8_t*>(std::memchr(data + at, ':', window - at));
    return colon != nullptr ? static_cast<size_t>(colon - data) : kNoColon;
}

// A byte and its folded form hash alike: OR-ing 0x20 lowers an upper-case
// letter and leaves its lower-case form as it is.
size_t NameHash(size_t length, uint8_t first, uint8_t last) { return length * 31 + (first | 0x20) * 7 + (last | 0x20); }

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
        for (unsigned char c : entry.first) used[Fold(c)] = true;
    }
    uint32_t classes = 0;
    uint8_t classOf[256] = {};
    for (int c = 0; c < 256; ++c) {
        if (used[c]) classOf[c] = static_cast<uint8_t>(classes++);
    }
    // At most 255 classes can be used, plus the column of unused bytes.
    for (int b = 0; b < 256; ++b) byteClass_[b] = used[Fold(b)] ? classOf[Fold(b)] : static_cast<uint8_t>(classes);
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
    IndexNames(keywords);
    QTRACE(CONFIG_MATCHER_BUILT, TraceU32(static_cast<uint32_t>(keywords.size())), TraceU32(classes));
}

void KeywordMatcher::IndexNames(const std::map<std::string, int32_t>& keywords) {
    names_.clear();
    std::fill(std::begin(nameStarts_), std::end(nameStarts_), false);
    std::fill(std::begin(walkStarts_), std::end(walkStarts_), false);
    std::map<std::string, int32_t> folded;
    for (const auto& [text, id] : keywords) {
        std::string f;
        for (unsigned char c : text) f += static_cast<char>(Fold(c));
        folded[f] = id;  // the later one wins, as in the walk
    }
    std::vector<std::pair<std::string, int32_t>> indexed;
    for (const auto& [text, id] : folded) {
        if (text.size() < 2 || text.size() > kMaxIndexedKeyword || text.find(':') != text.size() - 1) continue;
        bool begunByOther = false;
        for (const auto& other : folded) {
            if (other.first.size() < text.size() && text.compare(0, other.first.size(), other.first) == 0) {
                begunByOther = true;
            }
        }
        if (!begunByOther) indexed.emplace_back(text, id);
    }
    // Every byte that folds to the keyword's first.
    auto markStart = [](bool(&starts)[256], const std::string& keyword) {
        for (int b = 0; b < 256; ++b) {
            if (Fold(static_cast<uint8_t>(b)) == static_cast<uint8_t>(keyword[0])) starts[b] = true;
        }
    };
    for (const auto& entry : folded) {
        const std::string& text = entry.first;
        const bool isIndexed =
            std::any_of(indexed.begin(), indexed.end(), [&text](const auto& k) { return k.first == text; });
        if (!isIndexed) markStart(walkStarts_, text);
    }
    if (indexed.empty()) return;
    size_t size = 16;
    while (size < indexed.size() * 4) size *= 2;
    names_.assign(size, NameEntry{});
    nameMask_ = size - 1;
    for (const auto& [text, id] : indexed) {
        const size_t name = text.size() - 1;
        size_t slot = NameHash(name, static_cast<uint8_t>(text[0]), static_cast<uint8_t>(text[name - 1])) & (size - 1);
        while (names_[slot].length != 0) slot = (slot + 1) & (size - 1);
        names_[slot].length = static_cast<uint32_t>(text.size());
        names_[slot].id = id;
        std::memcpy(names_[slot].folded, text.data(), text.size());
        markStart(nameStarts_, text);
    }
}

KeywordMatcher::NameLookup KeywordMatcher::FindName(const uint8_t* data, size_t length, size_t* consumed,
                                                    int32_t* id) const {
    const size_t name = FindColon(data, length < kMaxIndexedKeyword ? length : kMaxIndexedKeyword);
    if (name == kNoColon) return NAME_UNDECIDED;
    // An indexed keyword ends at the line's first colon, and none begins with one.
    if (name == 0) return NAME_ABSENT;
    const size_t mask = nameMask_;
    for (size_t slot = NameHash(name, data[0], data[name - 1]) & mask;; slot = (slot + 1) & mask) {
        const NameEntry& entry = names_[slot];
        if (entry.length == 0) return NAME_ABSENT;
        // The colon itself needs no compare.
        if (entry.length == name + 1 && FoldedEqual(data, entry.folded, name)) {
            if (consumed != nullptr) *consumed = name + 1;
            if (id != nullptr) *id = entry.id;
            return NAME_FOUND;
        }
    }
}

int32_t KeywordMatcher::Match(const KeywordNode* start, const KeywordNode** resumeSlot, const uint8_t* data,
                              size_t length, size_t* consumed, int32_t* id) const {
    if (consumed != nullptr) *consumed = 0;
    // Unbuilt, or built from no keyword: nothing begins anywhere.
    if (nodes_.empty()) return KEYWORD_NO_MATCH;
    if (start == nullptr && length > 0 && nameStarts_[data[0]]) {
        const NameLookup lookup = FindName(data, length, consumed, id);
        if (lookup == NAME_FOUND) return KEYWORD_MATCHED;
        // No indexed keyword is here; unless another can begin with this
        // byte, the walk has nothing to find either.
        if (lookup == NAME_ABSENT && !walkStarts_[data[0]]) return KEYWORD_NO_MATCH;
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

const KeywordMatcher& GetHeaderKeywordMatcher() {
    // A failed build leaves the static uninitialised, so the next call tries again.
    struct Built {
        KeywordMatcher matcher;
        Built() { BuildMatcherFromTable(matcher, GetHttpKeywordTable()); }
    };
    static const Built built;
    return built.matcher;
}
