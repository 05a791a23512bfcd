// SPDX-License-Identifier: MIT
// The values of headers whose names are not in the keyword table, one per
// name (compared byte by byte). Nothing on the parsing path reads them, so a
// store is only logged, into the field manager's buffer; the values are
// resolved when they are read. With no lookups on the way in, a peer choosing
// names cannot make storing them slower.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "message/FieldText.h"
#include "message/InlineVector.h"

class NamedFieldTable {
public:
    // Names and values go into text, which must outlive the table.
    explicit NamedFieldTable(TextBuffer& text) : text_(text) {}
    NamedFieldTable(const NamedFieldTable&) = delete;
    NamedFieldTable& operator=(const NamedFieldTable&) = delete;

    // Appends to or replaces the value of name, with the field rules.
    void Store(std::string_view name, std::string_view value, bool append, bool complete);
    // Distinct names stored.
    size_t Size() const { return Snapshot().size(); }
    // Every field with its value, in name order.
    std::map<std::string, std::string> Snapshot() const;

private:
    struct Entry {
        FieldSpan name;
        FieldSpan value;
        bool append;
        bool complete;
    };

    TextBuffer& text_;
    // Room for a typical head's unlisted headers.
    InlineVector<Entry, 8> entries_;
};
