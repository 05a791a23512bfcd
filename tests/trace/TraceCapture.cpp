// SPDX-License-Identifier: MIT
#include "trace/TraceCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

namespace tracetest {
namespace {

// Stands in for the platform's trace back end and keeps each emitted message in memory, where
// tests can list, count and render it. TraceCapture installs a table of static functions on
// construction and restores the previous one on destruction; those functions carry no context, so
// they reach the live capture through this pointer, and only one capture can exist at a time.
// Enable and Disable go through the module's real control callback. Messages are matched to the
// definition table by GUID and number, and Render checks their arguments against the format.
TraceCapture* g_capture = nullptr;

// The table again, this time with names and format texts.
const std::vector<MessageDefinition> kDefinitions = {
#define QUOR_TRACE_MESSAGE(module, number, name, level, format) \
    {TRACE_MSG_##name, #name, TRACE_MODULE_##module, number, level, kTraceModuleFlags[TRACE_MODULE_##module], format},
#include "trace/TraceMessageTable.h"
};

// A conversion as written after the '%', with the argument kind it requires.
struct Conversion {
    const char* text;
    platform::TraceArgumentKind kind;
};

// Longest first, so that %llu is not read as %l.
constexpr Conversion kConversions[] = {
    {"llu", platform::TRACE_ARG_UINT64}, {"llx", platform::TRACE_ARG_UINT64}, {"u", platform::TRACE_ARG_UINT32},
    {"d", platform::TRACE_ARG_UINT32},   {"x", platform::TRACE_ARG_UINT32},   {"p", platform::TRACE_ARG_UINT64},
    {"s", platform::TRACE_ARG_STRING},   {"S", platform::TRACE_ARG_WSTRING},
};

// Expects p just past the '%' and returns the first entry that is a prefix of the text there.
// Flags, widths and "%%" are not known and give null, as does a '%' that ends the format.
const Conversion* ConversionAt(const char* p) {
    for (const Conversion& c : kConversions) {
        if (std::strncmp(p, c.text, std::strlen(c.text)) == 0) return &c;
    }
    return nullptr;
}

// Returns an empty string when the argument fits, otherwise the reason it does not. The kind is
// checked first, then the size or terminator that kind calls for.
std::string ArgumentProblem(const CapturedArgument& argument, platform::TraceArgumentKind expected) {
    if (argument.kind != expected)
        return "kind " + std::to_string(argument.kind) + " where " + std::to_string(expected) + " is expected";
    const std::string& b = argument.bytes;
    switch (expected) {
        case platform::TRACE_ARG_UINT32:
            return b.size() == 4 ? "" : "32-bit argument of " + std::to_string(b.size()) + " bytes";
        case platform::TRACE_ARG_UINT64:
            return b.size() == 8 ? "" : "64-bit argument of " + std::to_string(b.size()) + " bytes";
        case platform::TRACE_ARG_STRING:
            if (b.empty() || b.back() != '\0') return "byte string without its NUL";
            // The first NUL must be the last byte: "ab\0" passes, while "a\0b\0" has its first NUL
            // at 1, not 3, and fails.
            return b.find('\0') == b.size() - 1 ? "" : "byte string with a NUL inside";
        case platform::TRACE_ARG_WSTRING:
            // The size must be even and the last two bytes zero, which is one whole UTF-16
            // terminator.
            if (b.size() < 2 || b.size() % 2 != 0 || b[b.size() - 1] != '\0' || b[b.size() - 2] != '\0')
                return "UTF-16 string without its terminator";
            return "";
    }
    return "unknown kind";
}

// Render calls this only after ArgumentProblem has accepted the argument, so the size already fits
// the conversion.
std::string Show(const CapturedArgument& argument, const char* conversion) {
    const std::string& b = argument.bytes;
    std::ostringstream out;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    // The bytes sit in a string with no alignment for integers, so they are copied out rather than
    // read through a cast pointer.
    if (b.size() == 4) std::memcpy(&u32, b.data(), 4);
    if (b.size() == 8) std::memcpy(&u64, b.data(), 8);
    const std::string c = conversion;
    if (c == "u") out << u32;
    // The same four bytes read as signed: 0xFFFFFFFF prints as -1, where "u" prints 4294967295.
    if (c == "d") out << static_cast<int32_t>(u32);
    if (c == "x") out << std::hex << u32;
    if (c == "llu") out << u64;
    if (c == "llx") out << std::hex << u64;
    if (c == "p") out << "0x" << std::hex << u64;
    if (c == "s") out << b.substr(0, b.size() - 1);
    if (c == "S") {
        for (size_t i = 0; i + 1 < b.size(); i += 2) {
            // Joins two bytes, low byte first: 0x41 0x00 gives 0x0041, shown as "A". Units from
            // 0x80 up show as "?", so the text stays ASCII and a surrogate pair becomes two marks.
            const unsigned unit = static_cast<unsigned char>(b[i]) | static_cast<unsigned char>(b[i + 1]) << 8;
            if (unit == 0) break;
            out << (unit < 0x80 ? static_cast<char>(unit) : '?');
        }
    }
    return out.str();
}

}  // namespace

// The functions behind the fake back end. Each one dereferences g_capture and locks its mutex, so
// none may run without a live capture or while the caller holds that mutex.
struct CaptureBackEnd {
    static uint64_t LoggerHandle(void* buffer) {
        std::lock_guard<std::mutex> lock(g_capture->mutex_);
        // Only the address is kept, for LastBuffer to return.
        g_capture->lastBuffer_ = buffer;
        return TraceCapture::kLoggerHandle;
    }
    // Only the handle the fake gave out has settings, as with a real controller.
    static uint8_t EnableLevel(uint64_t loggerHandle) {
        std::lock_guard<std::mutex> lock(g_capture->mutex_);
        return loggerHandle == TraceCapture::kLoggerHandle ? g_capture->level_ : 0;
    }
    static uint32_t EnableFlags(uint64_t loggerHandle) {
        std::lock_guard<std::mutex> lock(g_capture->mutex_);
        return loggerHandle == TraceCapture::kLoggerHandle ? g_capture->flags_ : 0;
    }
    static uint32_t Emit(uint64_t loggerHandle, const platform::Guid& guid, uint16_t number,
                         const platform::TypedTraceArgument* arguments, size_t count) {
        // The arguments point into the caller's memory, so their bytes are copied before Emit
        // returns. The copy is built before the lock is taken, which keeps the locked part short.
        CapturedMessage message{guid, number, loggerHandle, {}};
        for (size_t i = 0; i < count; ++i) {
            const auto* data = static_cast<const char*>(arguments[i].value.data);
            message.arguments.push_back({arguments[i].kind, std::string(data, arguments[i].value.size)});
        }
        std::lock_guard<std::mutex> lock(g_capture->mutex_);
        g_capture->messages_.push_back(std::move(message));
        return 0;
    }
};

namespace {

constexpr TraceBackEnd kCaptureBackEnd{&CaptureBackEnd::LoggerHandle, &CaptureBackEnd::EnableLevel,
                                       &CaptureBackEnd::EnableFlags, &CaptureBackEnd::Emit};

}  // namespace

bool SameGuid(const platform::Guid& a, const platform::Guid& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

const std::vector<MessageDefinition>& Definitions() { return kDefinitions; }

// Uses the id as an index, which relies on the ids counting from zero in table order. An id past
// the end throws std::out_of_range.
const MessageDefinition& Definition(TraceMessageId id) { return kDefinitions.at(id); }

// Both parts must match, because a number identifies a message only within its module. Null means
// the table has no such message.
const MessageDefinition* FindDefinition(const platform::Guid& guid, uint16_t number) {
    for (const MessageDefinition& d : kDefinitions) {
        if (d.number == number && SameGuid(kTraceModuleGuids[d.module], guid)) return &d;
    }
    return nullptr;
}

// Lists the argument kinds a format asks for, in order. At an unknown conversion it sets the error
// and returns the kinds found so far.
std::vector<platform::TraceArgumentKind> FormatKinds(const char* format, std::string* error) {
    std::vector<platform::TraceArgumentKind> kinds;
    error->clear();
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') continue;
        const Conversion* c = ConversionAt(p + 1);
        if (c == nullptr) {
            *error = std::string("unknown conversion at \"") + p + "\"";
            return kinds;
        }
        kinds.push_back(c->kind);
        // Moves to the conversion's last character; the loop's own step then passes it. For
        // "%llu;" p goes from '%' to 'u', then to ';'.
        p += std::strlen(c->text);
    }
    return kinds;
}

// Writes the message name and its format with the arguments filled in. An empty error means that
// everything matched; otherwise the returned text may stop at the point of the problem.
std::string Render(const CapturedMessage& message, std::string* error) {
    error->clear();
    const MessageDefinition* d = FindDefinition(message.guid, message.number);
    if (d == nullptr) {
        *error = "message " + std::to_string(message.number) + " of an unknown GUID or number";
        return {};
    }
    std::string text = std::string(d->name) + ": ";
    size_t argument = 0;
    for (const char* p = d->format; *p != '\0'; ++p) {
        // A '%' without a known conversion is copied as plain text here, whereas FormatKinds
        // reports it as an error.
        const Conversion* c = *p == '%' ? ConversionAt(p + 1) : nullptr;
        if (c == nullptr) {
            text += *p;
            continue;
        }
        if (argument >= message.arguments.size()) {
            *error = std::string(d->name) + ": fewer arguments than conversions";
            return text;
        }
        const std::string problem = ArgumentProblem(message.arguments[argument], c->kind);
        if (!problem.empty()) {
            *error = std::string(d->name) + " argument " + std::to_string(argument + 1) + ": " + problem;
            return text;
        }
        text += Show(message.arguments[argument], c->text);
        ++argument;
        p += std::strlen(c->text);
    }
    // Left-over arguments set the error, but the text is complete by then and is still returned.
    if (argument != message.arguments.size()) *error = std::string(d->name) + ": more arguments than conversions";
    return text;
}

TraceCapture::TraceCapture() {
    if (g_capture != nullptr) ADD_FAILURE() << "a TraceCapture already exists";
    // Set before the back end is installed, since its functions use the pointer as soon as they
    // are called.
    g_capture = this;
    previous_ = SetTraceBackEnd(&kCaptureBackEnd);
}

// Undoes the set-up in reverse: tracing goes off while the fake can still answer, then the old
// back end returns, and only then is the pointer cleared.
TraceCapture::~TraceCapture() {
    Disable();
    SetTraceBackEnd(previous_);
    g_capture = nullptr;
}

uint32_t TraceCapture::Enable(uint8_t level, uint32_t flags) {
    {
        // The settings must be in place before the control callback runs, because the back end's
        // functions answer from them. The scope ends first because those functions lock the same
        // mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        level_ = level;
        flags_ = flags;
    }
    // Whatever the system hands over; the fake reads nothing from it.
    static unsigned char buffer[64];
    uint32_t size = sizeof(buffer);
    // Works on the module's own g_traceControl, so its trace points see the setting as they would
    // under a real controller.
    return TraceControlCallback(TRACE_REQUEST_ENABLE, &g_traceControl, &size, buffer);
}

uint32_t TraceCapture::Disable() {
    uint32_t size = 0;
    return TraceControlCallback(TRACE_REQUEST_DISABLE, &g_traceControl, &size, nullptr);
}

std::vector<CapturedMessage> TraceCapture::Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

// Works on the copy from Messages(), so no lock is held during the lookups. An unknown message
// fails the test and is skipped, which can make the result shorter than Count().
std::vector<TraceMessageId> TraceCapture::Ids() const {
    std::vector<TraceMessageId> ids;
    for (const CapturedMessage& m : Messages()) {
        const MessageDefinition* d = FindDefinition(m.guid, m.number);
        if (d == nullptr) {
            ADD_FAILURE() << "message number " << m.number << " is in no module of the table";
            continue;
        }
        ids.push_back(d->id);
    }
    return ids;
}

// Drops order and repeats, for tests that ask only which messages occurred.
std::set<TraceMessageId> TraceCapture::IdSet() const {
    const std::vector<TraceMessageId> ids = Ids();
    return std::set<TraceMessageId>(ids.begin(), ids.end());
}

size_t TraceCapture::Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
}

// Forgets the messages only; the level, the flags and the last buffer stay.
void TraceCapture::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
}

void* TraceCapture::LastBuffer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastBuffer_;
}

}  // namespace tracetest
