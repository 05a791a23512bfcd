// SPDX-License-Identifier: MIT
#include "TraceReader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <unordered_map>

#include "ModuleLibrary.h"
// The component flags and levels that the message table names.
#include "trace/TraceMessages.h"

namespace quorhost {

// The argument records of the trace export, as the shared object passes them.
struct TraceReader::Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
// 4 + 2 + 2 + 8 bytes without padding; Sink reads the module's memory through this layout, so a
// changed field must fail the build.
static_assert(sizeof(TraceReader::Guid) == 16);

struct TraceMessage::Argument {
    uint32_t kind;  // 1 32-bit, 2 64-bit, 3 byte string with NUL, 4 UTF-16 string with terminator
    const void* data;
    size_t size;
};
// 4 bytes of kind, 4 of padding, an 8-byte pointer and an 8-byte size: the layout holds for 64-bit
// builds only, and Sink indexes the module's array by it.
static_assert(sizeof(TraceMessage::Argument) == 24);

namespace {

enum : uint32_t { kArgU32 = 1, kArgU64 = 2, kArgString = 3, kArgWideString = 4 };

using TraceControlFn = int32_t (*)(uint32_t level, uint32_t flags, void* sink, void* sinkContext);
constexpr const char* kTraceControlExport = "QuorLinuxTraceControl";

// The GUID is kept in the same pieces as TraceReader::Guid, so that SameGuid can compare them
// field by field.
struct ModuleDefinition {
    const char* module;
    uint32_t flag;
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

// Each source module's component flag and message GUID, then each message:
// the table names a message's module, and the module gives the GUID.
const ModuleDefinition kModules[] = {
#define QUOR_TRACE_MODULE(module, flag, description, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
    {#module, flag, d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}},
#include "trace/TraceMessageTable.h"
};

// module holds the same stringized name as ModuleDefinition::module, which is how FindMessage
// joins the two tables. The strings are literals, so a TraceMessage can point at them without
// copying.
struct MessageEntry {
    const char* module;
    uint16_t number;
    const char* name;
    uint8_t level;
    const char* format;
};

const MessageEntry kMessages[] = {
#define QUOR_TRACE_MESSAGE(module, number, name, level, format) {#module, number, #name, level, format},
#include "trace/TraceMessageTable.h"
};

bool SameGuid(const ModuleDefinition& module, const TraceReader::Guid& guid) {
    return module.data1 == guid.data1 && module.data2 == guid.data2 && module.data3 == guid.data3 &&
           std::memcmp(module.data4, guid.data4, 8) == 0;
}

// Messages by module (its index in kModules) and number, indexed on first use.
const MessageEntry* FindMessage(size_t module, uint16_t number) {
    // Initialization of a function-local static is thread-safe, which matters because Sink may get
    // here on several threads at once; afterwards the map is only read.
    static const std::unordered_map<uint32_t, const MessageEntry*> index = [] {
        std::unordered_map<uint32_t, const MessageEntry*> built;
        // The key has the module's index in the upper 16 bits and the message number in the lower:
        // module 2, number 5 gives 0x20005. Of two entries with the same key, emplace keeps the
        // first.
        for (const MessageEntry& entry : kMessages)
            for (size_t m = 0; m < std::size(kModules); ++m)
                if (std::strcmp(kModules[m].module, entry.module) == 0)
                    built.emplace(static_cast<uint32_t>(m << 16 | entry.number), &entry);
        return built;
    }();
    const auto found = index.find(static_cast<uint32_t>(module << 16 | number));
    return found != index.end() ? found->second : nullptr;
}

// Copies instead of dereferencing, so data need not be aligned. A null pointer or a size other
// than 4 or 8 gives 0. Four bytes land in the low half of value on a little-endian machine.
uint64_t Integer(const void* data, size_t size) {
    uint64_t value = 0;
    if (data != nullptr && (size == 4 || size == 8)) std::memcpy(&value, data, size);
    return value;
}

std::string ByteString(const void* data, size_t size) {
    if (data == nullptr || size == 0) return "NULL";
    const auto* text = static_cast<const char*>(data);
    // Ends at the first NUL or after size bytes, so a string without its terminator is not read
    // past its end.
    return std::string(text, strnlen(text, size));
}

// UTF-16 to UTF-8; the host's texts are ASCII in practice, anything else is kept readable.
std::string WideString(const void* data, size_t size) {
    // size counts bytes, not units. A lone terminator passes this test and gives an empty string,
    // which keeps it apart from "NULL".
    if (data == nullptr || size < 2) return "NULL";
    std::string out;
    const auto* units = static_cast<const uint8_t*>(data);
    // An odd last byte is left out, since a unit needs both of its bytes.
    for (size_t i = 0; i + 1 < size; i += 2) {
        // Low byte first: 0x41 0x00 is 0x0041, "A".
        const unsigned unit = units[i] | (units[i + 1] << 8);
        if (unit == 0) break;
        if (unit < 0x80) {
            out += static_cast<char>(unit);
        } else {
            // Six characters and the NUL fit, as a unit has at most four hex digits. A surrogate
            // pair comes out as two escapes.
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", unit);
            out += escaped;
        }
    }
    return out;
}

// Fills format's conversions from the arguments in order; a conversion whose
// argument is missing or of another kind shows as <?>.
std::string Format(const char* format, const TraceMessage::Argument* args, size_t count) {
    std::string out;
    size_t next = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        // The tests stop at the first mismatch, so a format that ends after the percent sign is
        // not read past its NUL.
        const bool wide = p[1] == 'l' && p[2] == 'l';
        const char conversion = wide ? p[3] : p[1];
        if (conversion == '\0') break;
        // Moves onto the conversion letter, and the loop's own step then passes it: for "%llx" p
        // advances 3 here and 1 there.
        p += wide ? 3 : 1;
        if (conversion == '%') {
            out += '%';
            continue;
        }
        if (next >= count) {
            out += "<?>";
            continue;
        }
        // Taken even when its kind does not fit the conversion, so that the later conversions
        // still meet their own arguments.
        const TraceMessage::Argument& arg = args[next++];
        // Stays "<?>" unless a case below overwrites it. The longest number, 18446744073709551615,
        // needs 20 characters and the NUL.
        char text[32] = "<?>";
        switch (conversion) {
            case 'u':
            case 'd':
            case 'x':
                // Width and kind must agree: "%u" with a 64-bit argument stays "<?>" instead of
                // showing a truncated value.
                if (!wide && arg.kind == kArgU32) {
                    const auto value = static_cast<uint32_t>(Integer(arg.data, 4));
                    if (conversion == 'd')
                        std::snprintf(text, sizeof(text), "%d", static_cast<int32_t>(value));
                    else
                        std::snprintf(text, sizeof(text), conversion == 'u' ? "%u" : "%x", value);
                } else if (wide && arg.kind == kArgU64) {
                    const auto value = static_cast<unsigned long long>(Integer(arg.data, 8));
                    std::snprintf(text, sizeof(text), conversion == 'x' ? "%llx" : "%llu", value);
                }
                out += text;
                break;
            case 'p':
                if (arg.kind == kArgU64)
                    std::snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(Integer(arg.data, 8)));
                out += text;
                break;
            case 's':
                out += arg.kind == kArgString ? ByteString(arg.data, arg.size) : "<?>";
                break;
            case 'S':
                out += arg.kind == kArgWideString ? WideString(arg.data, arg.size) : "<?>";
                break;
            default:
                out += "<?>";
        }
    }
    // Arguments the format did not use are counted, not dropped silently: 5 given and 3 used adds
    // " <+2 arguments>".
    if (next < count) out += " <+" + std::to_string(count - next) + " arguments>";
    return out;
}

// Changes ASCII letters only, whatever the locale, and turns underscores into hyphens: "A_B"
// becomes "a-b".
std::string Lowered(const char* text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c == '_' ? '-' : c);
    return out;
}

}  // namespace

bool ParseTraceSetting(std::string_view text, TraceSetting* out) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string level(text.substr(0, colon));
    const std::string flags(text.substr(colon + 1));
    // strtoull accepts a minus sign and wraps the value around, so a leading one is refused here.
    // A negative level needs no such test, as "-1" wraps to far above 5.
    if (level.empty() || flags.empty() || flags[0] == '-') return false;
    char* end = nullptr;
    // strtoul and strtoull set errno on overflow but do not clear it, so an older error would
    // otherwise count as theirs.
    errno = 0;
    const unsigned long levelValue = std::strtoul(level.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || levelValue < 1 || levelValue > 5) return false;
    // Base 0 reads the prefix: "0x20" is 32 and "010" is 8. Text without digits leaves end at its
    // start, so the *end test refuses it. out is written only after both numbers pass.
    const unsigned long long flagValue = std::strtoull(flags.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || flagValue > 0xFFFFFFFFULL) return false;
    out->level = static_cast<uint32_t>(levelValue);
    out->flags = static_cast<uint32_t>(flagValue);
    return true;
}

TraceSetting CauseTraceSetting() { return {TRACE_LEVEL_WARNING, TRACE_FLAG_HTTP}; }

// The level is a threshold, so the higher one covers the lower. The result can deliver more than
// either asked for: 2:0x1 and 4:0x2 give 4:0x3, which lets through level 4 messages of 0x1. Within
// sorts those out.
TraceSetting Joined(const TraceSetting& a, const TraceSetting& b) {
    return {std::max(a.level, b.level), a.flags | b.flags};
}

TraceReader::~TraceReader() { Disable(); }

bool TraceReader::Enable(const TraceSetting& setting, Listener listener) {
    auto control = reinterpret_cast<TraceControlFn>(module_.Symbol(kTraceControlExport));
    if (control == nullptr) {
        error_ = "not available in this build: " + module_.path() + " does not export " + kTraceControlExport;
        return false;
    }
    // Stored before the control call, because messages may arrive as soon as the module accepts
    // the sink.
    listener_ = std::move(listener);
    // The module gets this as the sink's context, so the reader must stay at its address until
    // Disable.
    const int32_t status = control(setting.level, setting.flags, reinterpret_cast<void*>(&TraceReader::Sink), this);
    if (status != 0) {
        error_ = std::string(kTraceControlExport) + " refused level " + std::to_string(setting.level) + " flags " +
                 std::to_string(setting.flags) + " (" + std::to_string(status) + ")";
        listener_ = nullptr;
        return false;
    }
    enabled_ = true;
    return true;
}

void TraceReader::Disable() {
    if (!enabled_) return;
    auto control = reinterpret_cast<TraceControlFn>(module_.Symbol(kTraceControlExport));
    // The sink is withdrawn before listener_ is cleared, because Sink reads listener_ without a
    // lock.
    if (control != nullptr) control(0, 0, nullptr, nullptr);
    enabled_ = false;
    listener_ = nullptr;
}

// Static, since the module calls it through a plain pointer; context is the reader that Enable
// passed.
void TraceReader::Sink(void* context, const Guid* guid, uint16_t number, const TraceMessage::Argument* arguments,
                       size_t count) {
    auto* self = static_cast<TraceReader*>(context);
    if (self == nullptr || !self->listener_) return;
    try {
        ++self->messages_;
        TraceMessage message;
        message.number_ = number;
        message.arguments_ = arguments;
        message.count_ = count;
        // With a null or unknown GUID the message keeps its defaults and still reaches the
        // listener. With a known module but an unknown number it gets module and flag, but no
        // name, level or format.
        for (size_t m = 0; guid != nullptr && m < std::size(kModules); ++m) {
            if (!SameGuid(kModules[m], *guid)) continue;
            message.module_ = kModules[m].module;
            message.flag_ = kModules[m].flag;
            if (const MessageEntry* entry = FindMessage(m, number)) {
                message.name_ = entry->name;
                message.level_ = entry->level;
                message.format_ = entry->format;
            }
            break;
        }
        self->listener_(message);
    } catch (...) {
        // The sink must not throw into the module.
    }
}

std::optional<std::string> TraceMessage::Text(size_t index) const {
    if (index >= count_) return std::nullopt;
    const Argument& arg = arguments_[index];
    // A null string argument is present, so it gives "NULL" and not an empty optional.
    if (arg.kind == kArgString) return ByteString(arg.data, arg.size);
    if (arg.kind == kArgWideString) return WideString(arg.data, arg.size);
    return std::nullopt;
}

std::optional<uint64_t> TraceMessage::Number(size_t index) const {
    if (index >= count_) return std::nullopt;
    const Argument& arg = arguments_[index];
    // The width comes from the kind, not from arg.size; a null data pointer reads as 0.
    if (arg.kind == kArgU32) return Integer(arg.data, 4);
    if (arg.kind == kArgU64) return Integer(arg.data, 8);
    return std::nullopt;
}

std::string TraceMessage::Formatted() const {
    // A message of a newer build than this table: what is known of it.
    if (format_ == nullptr)
        return "message " + std::to_string(number_) + " of " + (module_ != nullptr ? Lowered(module_) : "?") + " (" +
               std::to_string(count_) + " arguments)";
    // module_ is not null here, because Sink sets format_ only after it has found the module.
    return "L" + std::to_string(level_) + " " + Lowered(module_) + ": " + Format(format_, arguments_, count_);
}

bool TraceMessage::Within(const TraceSetting& setting) const {
    // A known module's flag is checked even when the message number is unknown; only the level
    // test is then passed over, as level_ is 0.
    if (flag_ != 0 && (flag_ & setting.flags) == 0) return false;
    return level_ == 0 || level_ <= setting.level;
}

std::optional<ModuleCause> CauseOf(const TraceMessage& message) {
    const char* name = message.name();
    if (name == nullptr) return std::nullopt;
    const std::string_view which(name);
    ModuleCause cause;
    if (which == "SESSION_STOPPED") {
        cause.kind = ModuleCause::kStopped;
    } else if (which == "SESSION_ANOMALY") {
        cause.kind = ModuleCause::kAnomaly;
    } else if (which == "HANDLER_NOT_SUPPORTED") {
        cause.kind = ModuleCause::kNotSupported;
    } else {
        return std::nullopt;
    }
    // The order of arguments relied on here is cause text, then direction, then, for an anomaly,
    // the result.
    std::optional<std::string> text = message.Text(0);
    if (!text) return std::nullopt;
    cause.cause = std::move(*text);
    // Carries no direction, and result keeps its default, as it also does for kStopped.
    if (cause.kind == ModuleCause::kNotSupported) return cause;
    const std::optional<uint64_t> direction = message.Number(1);
    // Checked before the cast, so that direction only ever holds kRequest or kResponse.
    if (!direction || *direction > ModuleCause::kResponse) return std::nullopt;
    cause.direction = static_cast<ModuleCause::Direction>(*direction);
    if (cause.kind == ModuleCause::kAnomaly) {
        const std::optional<uint64_t> result = message.Number(2);
        if (!result) return std::nullopt;
        // Number widens without sign, so the value is cut back to 32 bits to recover it:
        // 0xFFFFFFFF becomes -1.
        cause.result = static_cast<int32_t>(static_cast<uint32_t>(*result));
    }
    return cause;
}

}  // namespace quorhost
