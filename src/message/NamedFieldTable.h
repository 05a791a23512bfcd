// The values of headers whose names are not in the keyword table, one per
// name (compared byte by byte), kept in one buffer. Lookup is a seeded open
// hash, so that a peer choosing names cannot make it quadratic.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "message/FieldText.h"

class NamedFieldTable {
public:
    // Appends to or replaces the value of name, with the field rules.
    void Store(std::string_view name, std::string_view value, bool append, bool complete);
    size_t Size() const { return entries_.size(); }
    // Copies of every field, in name order (diagnostics, tests).
    std::map<std::string, std::string> Snapshot() const;

private:
    struct Entry {
        FieldSpan name;
        FieldSpan value;
        uint64_t hash;
    };

    size_t Find(std::string_view name, uint64_t hash) const;
    void Grow();

    std::string text_;
    std::vector<Entry> entries_;
    std::vector<uint32_t> slots_;  // entry index + 1, 0 when free; a power of two in size
};
