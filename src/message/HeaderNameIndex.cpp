// SPDX-License-Identifier: MIT
#include "message/HeaderNameIndex.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "message/CharClass.h"

namespace {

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
            if (FoldCase(data[i]) != folded[i]) return false;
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

#if defined(__SSE2__)
// The same compare sixteen bytes at a time, for a name of at most 32 bytes
// with at least as many bytes after data as the compares read.
bool FoldedEqualWide(const uint8_t* data, const unsigned char* folded, const unsigned char* letters, size_t n) {
    auto block = [&](size_t at) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        const __m128i lowered = _mm_or_si128(bytes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(letters + at)));
        const __m128i want = _mm_loadu_si128(reinterpret_cast<const __m128i*>(folded + at));
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(lowered, want)));
    };
    const size_t first = n < 16 ? n : 16;
    const unsigned firstMask = (1u << first) - 1;
    if ((block(0) & firstMask) != firstMask) return false;
    if (n <= 16) return true;
    const unsigned secondMask = (1u << (n - 16)) - 1;
    return (block(16) & secondMask) == secondMask;
}
#endif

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

}  // namespace

void HeaderNameIndex::Build(const std::map<std::string, int32_t>& keywords) {
    entries_.clear();
    std::fill(std::begin(starts_), std::end(starts_), false);
    std::fill(std::begin(walkStarts_), std::end(walkStarts_), false);
    std::map<std::string, int32_t> folded;
    for (const auto& [text, id] : keywords) {
        std::string f;
        for (unsigned char c : text) f += static_cast<char>(FoldCase(c));
        folded[f] = id;  // the later one wins, as in the walk
    }
    std::vector<std::pair<std::string, int32_t>> indexed;
    for (const auto& [text, id] : folded) {
        if (text.size() < 2 || text.size() > kMaxKeyword || text.find(':') != text.size() - 1) continue;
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
            if (FoldCase(static_cast<uint8_t>(b)) == static_cast<uint8_t>(keyword[0])) starts[b] = true;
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
    entries_.assign(size, Entry{});
    mask_ = size - 1;
    for (const auto& [text, id] : indexed) {
        const size_t name = text.size() - 1;
        size_t slot = NameHash(name, static_cast<uint8_t>(text[0]), static_cast<uint8_t>(text[name - 1])) & (size - 1);
        while (entries_[slot].length != 0) slot = (slot + 1) & (size - 1);
        entries_[slot].length = static_cast<uint32_t>(text.size());
        entries_[slot].id = id;
        std::memcpy(entries_[slot].folded, text.data(), text.size());
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] >= 'a' && text[i] <= 'z') entries_[slot].letters[i] = 0x20;
        }
        markStart(starts_, text);
    }
}

HeaderNameIndex::Lookup HeaderNameIndex::Find(const uint8_t* data, size_t length, size_t* consumed, int32_t* id) const {
    const size_t name = FindColon(data, length < kMaxKeyword ? length : kMaxKeyword);
    if (name == kNoColon) return UNDECIDED;
    // An indexed keyword ends at the line's first colon, and none begins with one.
    if (name == 0) return ABSENT;
    // Whether the name is the entry's keyword, sixteen bytes at a time when
    // the bytes at hand let the compares read that far.
    auto equal = [&](const Entry& entry) {
#if defined(__SSE2__)
        if (length >= (name <= 16 ? 16 : 32)) return FoldedEqualWide(data, entry.folded, entry.letters, name);
#endif
        return FoldedEqual(data, entry.folded, name);
    };
    const size_t mask = mask_;
    for (size_t slot = NameHash(name, data[0], data[name - 1]) & mask;; slot = (slot + 1) & mask) {
        const Entry& entry = entries_[slot];
        if (entry.length == 0) return ABSENT;
        // The colon itself needs no compare.
        if (entry.length == name + 1 && equal(entry)) {
            if (consumed != nullptr) *consumed = name + 1;
            if (id != nullptr) *id = entry.id;
            return FOUND;
        }
    }
}
