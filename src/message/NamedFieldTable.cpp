#include "message/NamedFieldTable.h"

#include "platform/Platform.h"

namespace {

constexpr size_t kNotFound = static_cast<size_t>(-1);
constexpr size_t kFirstSlots = 16;
constexpr size_t kTypicalText = 512;

uint64_t HashSeed() {
    static const uint64_t seed = [] {
        static const int anchor = 0;
        // The address varies with the process's layout, the clock with time.
        return platform::SystemTimeAsFileTime() ^ reinterpret_cast<uintptr_t>(&anchor) ^ 0x9E3779B97F4A7C15ull;
    }();
    return seed;
}

uint64_t HashName(std::string_view name) {
    uint64_t h = HashSeed();
    for (const char c : name) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001B3ull;
    }
    return h ^ (h >> 29);
}

}  // namespace

size_t NamedFieldTable::Find(std::string_view name, uint64_t hash) const {
    if (slots_.empty()) return kNotFound;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const uint32_t slot = slots_[i];
        if (slot == 0) return kNotFound;
        const Entry& entry = entries_[slot - 1];
        if (entry.hash == hash && SpanText(text_, entry.name) == name) return slot - 1;
    }
}

void NamedFieldTable::Grow() {
    std::vector<uint32_t> slots(slots_.empty() ? kFirstSlots : slots_.size() * 2, 0);
    const size_t mask = slots.size() - 1;
    for (size_t e = 0; e < entries_.size(); ++e) {
        size_t i = entries_[e].hash & mask;
        while (slots[i] != 0) i = (i + 1) & mask;
        slots[i] = static_cast<uint32_t>(e + 1);
    }
    slots_.swap(slots);
}

void NamedFieldTable::Store(std::string_view name, std::string_view value, bool append, bool complete) {
    const uint64_t hash = HashName(name);
    size_t index = Find(name, hash);
    const bool exists = index != kNotFound;
    if (!exists) {
        if (entries_.empty()) {
            // Room for a typical head's unlisted headers at once.
            entries_.reserve(kFirstSlots / 2);
            text_.reserve(kTypicalText);
        }
        // At most half full, so probes stay short.
        if ((entries_.size() + 1) * 2 > slots_.size()) Grow();
        const Entry entry{{text_.size(), name.size()}, {}, hash};
        text_.append(name);
        entries_.push_back(entry);
        index = entries_.size() - 1;
        const size_t mask = slots_.size() - 1;
        size_t i = hash & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = static_cast<uint32_t>(index + 1);
    }
    StoreFieldText(text_, entries_[index].value, exists, value, append, complete);
}

std::map<std::string, std::string> NamedFieldTable::Snapshot() const {
    std::map<std::string, std::string> fields;
    for (const Entry& entry : entries_) {
        fields.emplace(std::string(SpanText(text_, entry.name)), std::string(SpanText(text_, entry.value)));
    }
    return fields;
}
