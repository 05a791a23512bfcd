// SPDX-License-Identifier: MIT
// The trace channel's fixed numbers, generated from TraceMessageTable.h: the
// component flags and levels, the control GUID, the message GUID of each
// source module and, for each message, its module, number and level. Only
// numbers: the format texts stay in the table for the formatter.
#pragma once

#include <cstdint>

#include "platform/Platform.h"

// Component flags: bits of the enable flags a controller sets.
enum TraceFlag : uint32_t {
    TRACE_FLAG_COMMON = 0x08,     // common utility code: the body digest
    TRACE_FLAG_FRAMEWORK = 0x10,  // CProtocolHandler, session registry, scan data container
    TRACE_FLAG_HTTP = 0x20,       // everything HTTP-specific
};

// A point fires when the enabled level is at least its level.
enum TraceLevel : uint8_t {
    TRACE_LEVEL_ERROR = 2,    // errors and failed steps
    TRACE_LEVEL_WARNING = 3,  // limits, inspection stopped, undeterminable body length
    TRACE_LEVEL_INFO = 4,     // operation entry and exit with the main values
    TRACE_LEVEL_VERBOSE = 5,  // the per-chunk path and each scan data item
};

#define QUOR_TRACE_GUID(d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
    platform::Guid {                                                \
        d1, d2, d3, { b0, b1, b2, b3, b4, b5, b6, b7 }              \
    }

#define QUOR_TRACE_PROVIDER(...) inline constexpr platform::Guid kTraceControlGuid = QUOR_TRACE_GUID(__VA_ARGS__);
#include "trace/TraceMessageTable.h"

enum TraceModule : uint8_t {
#define QUOR_TRACE_MODULE(module, flag, description, ...) TRACE_MODULE_##module,
#include "trace/TraceMessageTable.h"
    TRACE_MODULE_COUNT
};

// Message GUIDs, indexed by TraceModule.
inline constexpr platform::Guid kTraceModuleGuids[] = {
#define QUOR_TRACE_MODULE(module, flag, description, ...) QUOR_TRACE_GUID(__VA_ARGS__),
#include "trace/TraceMessageTable.h"
};

inline constexpr uint32_t kTraceModuleFlags[] = {
#define QUOR_TRACE_MODULE(module, flag, description, ...) flag,
#include "trace/TraceMessageTable.h"
};

static_assert(sizeof(kTraceModuleGuids) / sizeof(kTraceModuleGuids[0]) == TRACE_MODULE_COUNT);
static_assert(sizeof(kTraceModuleFlags) / sizeof(kTraceModuleFlags[0]) == TRACE_MODULE_COUNT);

// Every message, by name: TRACE_MSG_<name>.
enum TraceMessageId : uint16_t {
#define QUOR_TRACE_MESSAGE(module, number, name, level, format) TRACE_MSG_##name,
#include "trace/TraceMessageTable.h"
    TRACE_MSG_COUNT
};

struct TraceMessageInfo {
    TraceModule module;
    uint8_t level;
    uint16_t number;
    uint32_t flag;
};

// Indexed by TraceMessageId.
inline constexpr TraceMessageInfo kTraceMessageInfo[] = {
#define QUOR_TRACE_MESSAGE(module, number, name, level, format) \
    {TRACE_MODULE_##module, level, number, kTraceModuleFlags[TRACE_MODULE_##module]},
#include "trace/TraceMessageTable.h"
};

static_assert(sizeof(kTraceMessageInfo) / sizeof(kTraceMessageInfo[0]) == TRACE_MSG_COUNT);

#undef QUOR_TRACE_GUID
