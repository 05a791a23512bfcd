/*
 * Turns the trace messages of a loaded module into lines of text for a listener. Enable looks up
 * the module's control export and hands it Sink as a plain function pointer with this object as
 * context. From then on the module calls Sink with a GUID, a message number and typed arguments;
 * Sink finds the GUID in one table, the message in another, fills its format and passes the line
 * on. Because the module holds a raw pointer to the object, the object must stay at its address
 * until Disable, which the destructor also runs, has gone back through the same export.
 */
#include "TraceReader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ModuleLibrary.h"

namespace quorhost {

// The argument records of the trace export, as the shared object passes them.
struct TraceReader::Guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
// 4 + 2 + 2 + 8 bytes with no padding; the module passes a pointer to this layout, so a change of
// size must fail the build rather than misread the GUID.
static_assert(sizeof(TraceReader::Guid) == 16);

struct TraceReader::TypedArgument {
    uint32_t kind;  // 1 32-bit, 2 64-bit, 3 byte string with NUL, 4 UTF-16 string with terminator
    const void* data;
    size_t size;
};
// 4 bytes of kind, 4 of padding, then an 8-byte pointer and an 8-byte size: this holds only on a
// 64-bit target. Sink gets an array of these, so a wrong size would misplace every element after
// the first.
static_assert(sizeof(TraceReader::TypedArgument) == 24);

namespace {

enum : uint32_t { kArgU32 = 1, kArgU64 = 2, kArgString = 3, kArgWideString = 4 };

using TraceControlFn = int32_t (*)(uint32_t level, uint32_t flags, void* sink, void* sinkContext);
constexpr const char* kTraceControlExport = "QuorLinuxTraceControl";

struct ModuleDefinition {
    const char* module;
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

// Each source module's message GUID, then each message: the table names a
// message's module, and the module gives the GUID.
const ModuleDefinition kModules[] = {
#define QUOR_TRACE_MODULE(module, flag, description, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
    {#module, d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}},
#include "frame/TraceMessageTable.h"
};

struct MessageEntry {
    const char* module;
    uint16_t number;
    const char* name;
    uint8_t level;
    const char* format;
};

// The same header is read a second time under another macro. Both tables stringize the module's
// name, and Sink joins them by that text.
const MessageEntry kMessages[] = {
#define QUOR_TRACE_MESSAGE(module, number, name, level, format) {#module, number, #name, level, format},
#include "frame/TraceMessageTable.h"
};

bool SameGuid(const ModuleDefinition& module, const uint32_t d1, const uint16_t d2, const uint16_t d3,
              const uint8_t* d4) {
    return module.data1 == d1 && module.data2 == d2 && module.data3 == d3 && std::memcmp(module.data4, d4, 8) == 0;
}

uint64_t Integer(const void* data, size_t size) {
    uint64_t value = 0;
    // memcpy accepts unaligned data. On a little-endian host a 4-byte value lands in the low half
    // of the zeroed result and is thus zero-extended; null data or another size gives 0.
    if (data != nullptr && (size == 4 || size == 8)) std::memcpy(&value, data, size);
    return value;
}

std::string ByteString(const void* data, size_t size) {
    if (data == nullptr || size == 0) return "NULL";
    const auto* text = static_cast<const char*>(data);
    // The size counts the terminator, so "abc" arrives as 4 bytes and comes out as 3 characters;
    // without a NUL the size is the bound.
    return std::string(text, strnlen(text, size));
}

// UTF-16 to UTF-8; the host's texts are ASCII in practice, anything else is kept readable.
std::string WideString(const void* data, size_t size) {
    if (data == nullptr || size < 2) return "NULL";
    std::string out;
    const auto* units = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i + 1 < size; i += 2) {
        const unsigned unit = units[i] | (units[i + 1] << 8);
        if (unit == 0) break;
        if (unit < 0x80) {
            out += static_cast<char>(unit);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", unit);
            out += escaped;
        }
    }
    return out;
}

// Fills format's conversions from the arguments in order; a conversion whose
// argument is missing or of another kind shows as <?>.
std::string Format(const char* format, const TraceReader::TypedArgument* args, size_t count) {
    std::string out;
    size_t next = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        // The short-circuit keeps p[2] from being read past the terminator. Only a bare letter or
        // one after "ll" is understood: "%08x" takes '0' as its conversion and yields "<?>8x".
        const bool wide = p[1] == 'l' && p[2] == 'l';
        const char conversion = wide ? p[3] : p[1];
        if (conversion == '\0') break;
        p += wide ? 3 : 1;
        if (conversion == '%') {
            out += '%';
            continue;
        }
        if (next >= count) {
            out += "<?>";
            continue;
        }
        // The argument is used up even when its kind does not fit, so later conversions stay
        // aligned: "%u %s" given two strings shows "<?>" and then the second string.
        const TraceReader::TypedArgument& arg = args[next++];
        char text[32] = "<?>";
        switch (conversion) {
            case 'u':
            case 'd':
            case 'x':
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
    // Surplus arguments are counted rather than dropped silently: "%u" given three arguments ends
    // in " <+2 arguments>".
    if (next < count) out += " <+" + std::to_string(count - next) + " arguments>";
    return out;
}

std::string Lowered(const char* text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c == '_' ? '-' : c);
    return out;
}

}  // namespace

bool ParseTraceSetting(std::string_view text, TraceSetting* out) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    // The copies supply the terminating NUL that strtoul and strtoull need and a string_view
    // lacks.
    const std::string level(text.substr(0, colon));
    const std::string flags(text.substr(colon + 1));
    // An empty flags text would otherwise parse as 0. strtoull also accepts a minus sign and
    // wraps, so -18446744073709551615 would become 1 and pass the range check below.
    if (level.empty() || flags.empty() || flags[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long levelValue = std::strtoul(level.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || levelValue < 1 || levelValue > 5) return false;
    // Base 0 lets the prefix choose the radix: "4:0x10" gives flags 16 and "4:010" gives 8, while
    // the level is always decimal. The output is written only once both numbers have passed.
    const unsigned long long flagValue = std::strtoull(flags.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || flagValue > 0xFFFFFFFFULL) return false;
    out->level = static_cast<uint32_t>(levelValue);
    out->flags = static_cast<uint32_t>(flagValue);
    return true;
}

TraceReader::~TraceReader() { Disable(); }

bool TraceReader::Enable(const TraceSetting& setting, Listener listener) {
    auto control = reinterpret_cast<TraceControlFn>(module_.Symbol(kTraceControlExport));
    if (control == nullptr) {
        error_ = "not available in this build: " + module_.path() + " does not export " + kTraceControlExport;
        return false;
    }
    // Set before the control call, since Sink drops messages while there is no listener and the
    // module may send some as soon as it has the pointer.
    listener_ = std::move(listener);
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
    // Makes a repeated call harmless, and keeps the destructor from calling the module when Enable
    // never succeeded.
    if (!enabled_) return;
    auto control = reinterpret_cast<TraceControlFn>(module_.Symbol(kTraceControlExport));
    if (control != nullptr) control(0, 0, nullptr, nullptr);
    enabled_ = false;
    listener_ = nullptr;
}

void TraceReader::Sink(void* context, const Guid* guid, uint16_t number, const TypedArgument* arguments, size_t count) {
    auto* self = static_cast<TraceReader*>(context);
    if (self == nullptr || !self->listener_) return;
    try {
        // Counted before anything that can throw, so the total includes messages whose formatting
        // or listener failed.
        ++self->messages_;
        const char* module = nullptr;
        for (const auto& entry : kModules) {
            if (guid != nullptr && SameGuid(entry, guid->data1, guid->data2, guid->data3, guid->data4)) {
                module = entry.module;
                break;
            }
        }
        const MessageEntry* message = nullptr;
        for (const auto& entry : kMessages) {
            // The number alone does not identify a message; the module must match too. With a null
            // or unknown GUID nothing matches, and the line reads like "message 12 of ? (3
            // arguments)".
            if (module != nullptr && entry.number == number && std::strcmp(entry.module, module) == 0) {
                message = &entry;
                break;
            }
        }
        std::string text;
        if (message == nullptr) {
            // A message of a newer build than this table: show what is known.
            text = "message " + std::to_string(number) + " of " + (module != nullptr ? Lowered(module) : "?") + " (" +
                   std::to_string(count) + " arguments)";
        } else {
            text = "L" + std::to_string(message->level) + " " + Lowered(message->module) + ": " +
                   Format(message->format, arguments, count);
        }
        self->listener_(text);
    } catch (...) {
        // The sink must not throw into the module.
    }
}

}  // namespace quorhost
