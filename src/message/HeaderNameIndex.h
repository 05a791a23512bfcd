// SPDX-License-Identifier: MIT
// Header names found by hashing the name before a line's first colon: a hash
// probe and a few word-wide folded compares, where the keyword matcher's
// walk takes a dependent load per byte. Only keywords that are a name and a
// colon, and that no other keyword begins, are indexed, so that its answer
// is the walk's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class HeaderNameIndex {
public:
    static constexpr size_t kMaxKeyword = 32;

    enum Lookup {
        FOUND,      // consumed and id are set
        ABSENT,     // the line has a colon in reach and no indexed keyword begins it
        UNDECIDED,  // no colon in reach: only the walk can tell
    };

    // From the matcher's keywords (text -> id); the later of two texts that
    // fold alike wins, as in the walk.
    void Build(const std::map<std::string, int32_t>& keywords);
    Lookup Find(const uint8_t* data, size_t length, size_t* consumed, int32_t* id) const;

    // An indexed keyword can begin with the byte.
    bool Starts(uint8_t byte) const { return starts_[byte]; }
    // A keyword that is not indexed can begin with the byte.
    bool WalkStarts(uint8_t byte) const { return walkStarts_[byte]; }

private:
    struct Entry {
        uint32_t length = 0;  // of the keyword with its colon; 0 marks a free slot
        int32_t id = 0;
        unsigned char folded[kMaxKeyword] = {};  // lower case
        // 0x20 where folded holds a letter: OR-ed into a byte, it lowers that
        // letter in either case, and no other byte becomes a letter by it.
        unsigned char letters[kMaxKeyword] = {};
    };
    std::vector<Entry> entries_;  // open addressing; the size is a power of two
    size_t mask_ = 0;
    bool starts_[256] = {};
    bool walkStarts_[256] = {};
};
