// SPDX-License-Identifier: MIT
#include "message/NamedFieldTable.h"

#include "message/HttpFieldManager.h"

void NamedFieldTable::Store(std::string_view name, std::string_view value, bool append, bool complete) {
    if (append && !entries_.empty()) {
        // The next piece of the value the last store left incomplete joins it
        // in place: replaying the two as one gives the same value.
        Entry& last = entries_.back();
        // Other stores write to the same text, so the span can only be lengthened while its value
        // is still the last thing there.
        if (!last.complete && last.value.begin + last.value.length == text_.size() &&
            SpanText(text_, last.name) == name) {
            text_.Append(value);
            last.value.length += static_cast<uint32_t>(value.size());
            last.complete = complete;
            return;
        }
    }
    const size_t at = text_.size();
    text_.Append(name, value);
    entries_.push_back(Entry{MakeSpan(at, name.size()), MakeSpan(at + name.size(), value.size()), append, complete});
}

std::map<std::string, std::string> NamedFieldTable::Snapshot() const {
    std::map<std::string, std::string> fields;
    for (const Entry& entry : entries_) {
        const auto [it, created] = fields.try_emplace(std::string(SpanText(text_, entry.name)));
        const std::string_view value = SpanText(text_, entry.value);
        if (entry.append && !created) {
            it->second.append(value);
        } else {
            it->second.assign(value);
        }
        // Only a complete value is trimmed, so a space at a cut survives: "a " followed by "b"
        // gives "a b".
        if (entry.complete) TrimSpaceCr(it->second);
    }
    return fields;
}
