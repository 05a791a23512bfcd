// SPDX-License-Identifier: MIT
// The message table is what a formatter reads: every (GUID, number) must
// name exactly one message, and every format must say how to read its
// arguments.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "trace/TraceMessages.h"
#include "trace/TraceCapture.h"

namespace {

using tracetest::Definitions;
using tracetest::MessageDefinition;

TEST(TraceMessageTable, ElevenSourceModulesWithTheirOwnGuidAndComponentFlag) {
    ASSERT_EQ(TRACE_MODULE_COUNT, 11);
    // Compares each pair once, 55 pairs for 11 modules, and each module against the control GUID,
    // which identifies the provider and no message source.
    for (int a = 0; a < TRACE_MODULE_COUNT; ++a) {
        EXPECT_FALSE(tracetest::SameGuid(kTraceModuleGuids[a], kTraceControlGuid)) << "module " << a;
        for (int b = a + 1; b < TRACE_MODULE_COUNT; ++b) {
            EXPECT_FALSE(tracetest::SameGuid(kTraceModuleGuids[a], kTraceModuleGuids[b])) << a << " and " << b;
        }
    }
    const std::map<TraceModule, uint32_t> flags = {
        {TRACE_MODULE_DIGEST, TRACE_FLAG_COMMON},  {TRACE_MODULE_SCAN_DATA, TRACE_FLAG_FRAMEWORK},
        {TRACE_MODULE_BASE, TRACE_FLAG_FRAMEWORK}, {TRACE_MODULE_TABLE, TRACE_FLAG_HTTP},
        {TRACE_MODULE_FIELD, TRACE_FLAG_HTTP},     {TRACE_MODULE_HANDLER, TRACE_FLAG_HTTP},
        {TRACE_MODULE_CONFIG, TRACE_FLAG_HTTP},    {TRACE_MODULE_STREAM, TRACE_FLAG_HTTP},
        {TRACE_MODULE_REQUEST, TRACE_FLAG_HTTP},   {TRACE_MODULE_SESSION, TRACE_FLAG_HTTP},
        {TRACE_MODULE_ENTRY, TRACE_FLAG_HTTP},
    };
    // A module listed twice collapses into one map entry, so the size shows that the list above
    // names each module once.
    ASSERT_EQ(flags.size(), size_t{TRACE_MODULE_COUNT});
    for (const auto& [module, flag] : flags) EXPECT_EQ(kTraceModuleFlags[module], flag) << "module " << module;
}

TEST(TraceMessageTable, NumbersAreUniquePerModuleFromTenUpwardAndLevelsTwoToFive) {
    ASSERT_EQ(Definitions().size(), size_t{TRACE_MSG_COUNT});
    // Kept per module because a message is found by GUID and number together: two modules may both
    // use number 10, one module may not use it twice.
    std::map<TraceModule, std::set<uint16_t>> numbers;
    for (const MessageDefinition& d : Definitions()) {
        SCOPED_TRACE(d.name);
        EXPECT_GE(d.number, 10);
        // The insert reports false when the set already holds the number.
        EXPECT_TRUE(numbers[d.module].insert(d.number).second) << "number " << d.number << " given twice";
        EXPECT_GE(d.level, TRACE_LEVEL_ERROR);
        EXPECT_LE(d.level, TRACE_LEVEL_VERBOSE);
        // The numbers the module sends are the table's.
        const TraceMessageInfo& info = kTraceMessageInfo[d.id];
        EXPECT_EQ(info.module, d.module);
        EXPECT_EQ(info.number, d.number);
        EXPECT_EQ(info.level, d.level);
        // The flag belongs to the module, so a message cannot be enabled apart from the others of
        // its component.
        EXPECT_EQ(info.flag, kTraceModuleFlags[d.module]);
    }
    // A module enters the map with its first message, so a smaller map means that some module has
    // none.
    EXPECT_EQ(numbers.size(), size_t{TRACE_MODULE_COUNT}) << "a module without messages";
}

TEST(TraceMessageTable, EveryFormatIsReadableWithinTheArgumentLimit) {
    for (const MessageDefinition& d : Definitions()) {
        SCOPED_TRACE(d.name);
        std::string error;
        // The kinds are read from the format text alone, without a message, so a malformed format
        // is found even if its point never fires.
        const auto kinds = tracetest::FormatKinds(d.format, &error);
        EXPECT_EQ(error, "");
        EXPECT_LE(kinds.size(), platform::kMaxTraceArguments);
    }
}

}  // namespace
