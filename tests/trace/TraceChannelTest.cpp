// SPDX-License-Identifier: MIT
// The trace channel itself: the control callback, the enable test, what a
// trace point hands to the back end, and the library entry point's
// registration.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/LibraryEntry.h"
#include "trace/Trace.h"
#include "trace/TraceCapture.h"

namespace {

using tracetest::CapturedMessage;
using tracetest::TraceCapture;

// Registered, with the recording back end in place and nothing enabled.
class TraceChannelTest : public ::testing::Test {
protected:
    // The capture is a member, so it is built before SetUp runs and destroyed after TearDown: the
    // recording back end is in place for both the attach and the detach.
    void SetUp() override { OnLibraryAttach(); }
    void TearDown() override {
        // Disabled first, because a detach under an enabled controller records a message of its
        // own.
        capture_.Disable();
        // Some tests detach themselves, so the detach has to bear being called a second time here.
        OnLibraryDetach();
    }

    // The last message's only argument, as the back end received it.
    std::string LastArgumentBytes() const {
        const std::vector<CapturedMessage> messages = capture_.Messages();
        if (messages.empty() || messages.back().arguments.size() != 1) {
            // ASSERT macros return without a value and do not compile in a function that returns a
            // string, so this records a plain failure and the caller compares against an empty
            // text.
            ADD_FAILURE() << "no message with one argument";
            return {};
        }
        return messages.back().arguments[0].bytes;
    }

    TraceCapture capture_;
};

// The three fields of the control record that a request may change, copied out so that a test can
// compare them before and after a call.
struct Settings {
    uint64_t loggerHandle;
    uint8_t level;
    uint32_t flags;
};

Settings SettingsOf(const TraceControl& control) { return {control.loggerHandle, control.level, control.enableFlags}; }

TEST_F(TraceChannelTest, ControlCallbackEnablesDisablesAndRefusesOtherCodes) {
    struct Case {
        uint32_t requestCode;
        uint32_t status;
        bool changes;
        Settings after;
    };
    // Each case starts from handle 0x1234, level 3 and flags 0x18. Code 4 replaces them with the
    // capture's handle, 5 and 0x38, code 5 zeroes them, and any other code listed returns 87 and
    // leaves them as they were.
    const Case cases[] = {
        {4, 0, true, {TraceCapture::kLoggerHandle, 5, 0x38}},
        {5, 0, true, {0, 0, 0}},
        {0, 87, false, {}},
        {1, 87, false, {}},
        {2, 87, false, {}},
        {3, 87, false, {}},
        {6, 87, false, {}},
        {7, 87, false, {}},
        {0xFFFFFFFF, 87, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("request code " + std::to_string(c.requestCode));
        // A record of the test's own: the callback works on its context.
        TraceControl record{};
        record.loggerHandle = 0x1234;
        record.level = 3;
        record.enableFlags = 0x18;
        const Settings before = SettingsOf(record);
        // Gives the fake controller the level and flags that request code 4 then reads back into
        // the record. It works on the module's own control record, not on this one.
        capture_.Enable(5, 0x38);
        unsigned char buffer[48] = {};
        uint32_t size = sizeof(buffer);

        EXPECT_EQ(TraceControlCallback(c.requestCode, &record, &size, buffer), c.status);
        EXPECT_EQ(size, 0U) << "the buffer size is cleared for every request";
        // The refused cases leave their expected settings empty, so the snapshot taken before the
        // call stands in for them.
        const Settings after = c.changes ? c.after : before;
        EXPECT_EQ(record.loggerHandle, after.loggerHandle);
        EXPECT_EQ(record.level, after.level);
        EXPECT_EQ(record.enableFlags, after.flags);
        if (c.requestCode == 4) {
            EXPECT_EQ(capture_.LastBuffer(), buffer) << "the logger handle comes from the buffer";
        }
    }
}

TEST_F(TraceChannelTest, EnableTestNeedsRegistrationTheFlagAndALevelAtLeastThePoints) {
    capture_.Enable(4, TRACE_FLAG_HTTP | TRACE_FLAG_COMMON);
    struct Case {
        uint32_t flag;
        uint8_t level;
        bool enabled;
    };
    // The enabled level is 4. A level 5 point stays silent although its flag matches, a point with
    // two flags needs just one of them enabled, and a point with no flag can never match.
    const Case cases[] = {
        {TRACE_FLAG_HTTP, 4, true},
        {TRACE_FLAG_HTTP, 2, true},
        {TRACE_FLAG_HTTP, 5, false},
        {TRACE_FLAG_COMMON, 3, true},
        {TRACE_FLAG_FRAMEWORK, 2, false},
        {TRACE_FLAG_FRAMEWORK | TRACE_FLAG_HTTP, 4, true},
        {0, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("flag " + std::to_string(c.flag) + " level " + std::to_string(c.level));
        EXPECT_EQ(IsTraceEnabled(c.flag, c.level), c.enabled);
    }
    // Not registered: silent whatever the record holds.
    OnLibraryDetach();
    // The level survives the detach, so the silence checked next comes from the missing
    // registration and not from a cleared record.
    EXPECT_EQ(g_traceControl.level, 4);
    for (const Case& c : cases) EXPECT_FALSE(IsTraceEnabled(c.flag, c.level));
    // Counted after the detach, which may add its own message; what matters is that the next event
    // adds none.
    const size_t count = capture_.Count();
    OnLibraryOtherEvent(99);
    EXPECT_EQ(capture_.Count(), count);
}

TEST_F(TraceChannelTest, ADisabledPointEvaluatesNeitherArgumentsNorCondition) {
    int evaluated = 0;
    // Counts how often a trace point evaluates what it was given, and is never zero, so it serves
    // as a true condition as well.
    auto next = [&evaluated] { return static_cast<uint32_t>(++evaluated); };
    capture_.Enable(3, 0xFF);  // the point is level 4
    QTRACE(ENTRY_OTHER_EVENT, TraceU32(next()));
    QTRACE_IF(next() != 0, ENTRY_OTHER_EVENT, TraceU32(1));
    // Called without the macro, Trace has to make the enable test itself: level 4 is above the
    // enabled 3, so nothing is recorded.
    Trace(TRACE_FLAG_HTTP, 4, kTraceModuleGuids[TRACE_MODULE_ENTRY], 12, TraceU32(7));
    EXPECT_EQ(evaluated, 0);
    EXPECT_EQ(capture_.Count(), 0U);

    capture_.Clear();
    capture_.Enable(4, TRACE_FLAG_HTTP);
    // The enable request is traced at level 4 and would otherwise be counted with the points
    // below.
    capture_.Clear();
    QTRACE(ENTRY_OTHER_EVENT, TraceU32(next()));
    // A false condition must also keep the argument from being evaluated, so the count stays at
    // the 1 of the point before.
    QTRACE_IF(false, ENTRY_OTHER_EVENT, TraceU32(next()));
    EXPECT_EQ(evaluated, 1);
    ASSERT_EQ(capture_.Count(), 1U);
    const uint32_t one = 1;
    EXPECT_EQ(LastArgumentBytes(), std::string(reinterpret_cast<const char*>(&one), 4));
}

TEST_F(TraceChannelTest, AMessageCarriesItsGuidNumberLoggerHandleAndArgumentsInOrder) {
    capture_.Enable(4, TRACE_FLAG_HTTP);
    capture_.Clear();
    OnLibraryOtherEvent(0x01020304);
    const std::vector<CapturedMessage> messages = capture_.Messages();
    ASSERT_EQ(messages.size(), 1U);
    const CapturedMessage& m = messages[0];
    EXPECT_TRUE(tracetest::SameGuid(m.guid, kTraceModuleGuids[TRACE_MODULE_ENTRY]));
    EXPECT_EQ(m.number, kTraceMessageInfo[TRACE_MSG_ENTRY_OTHER_EVENT].number);
    EXPECT_EQ(m.loggerHandle, TraceCapture::kLoggerHandle);
    std::string error;
    // The argument 0x01020304 is 16909060 in decimal, and four different bytes would show a wrong
    // byte order.
    EXPECT_EQ(tracetest::Render(m, &error), "ENTRY_OTHER_EVENT: library notification 16909060: nothing to do");
    EXPECT_EQ(error, "");

    capture_.Clear();
    // One argument of each kind in a single call. A pointer has no kind of its own and arrives as
    // a 64-bit integer, hence the two equal kinds at the start of the list.
    Trace(TRACE_FLAG_HTTP, 4, kTraceModuleGuids[TRACE_MODULE_SESSION], 77, TracePtr(&m), TraceU64(9), TraceU32(3),
          TraceStr("x"), TraceWStr(u"y"));
    const std::vector<CapturedMessage> more = capture_.Messages();
    ASSERT_EQ(more.size(), 1U);
    ASSERT_EQ(more[0].arguments.size(), 5U);
    const platform::TraceArgumentKind kinds[] = {platform::TRACE_ARG_UINT64, platform::TRACE_ARG_UINT64,
                                                 platform::TRACE_ARG_UINT32, platform::TRACE_ARG_STRING,
                                                 platform::TRACE_ARG_WSTRING};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(more[0].arguments[i].kind, kinds[i]) << "argument " << i;
}

TEST_F(TraceChannelTest, ArgumentsTravelWithTheSizesAndStandInTexts) {
    capture_.Enable(5, 0xFF);
    // The size is in bytes and is given by hand, so that the expected text can include terminators
    // and embedded NULs.
    auto bytes = [](const auto* data, size_t size) { return std::string(reinterpret_cast<const char*>(data), size); };
    const int marker = 0;
    const uint64_t address = reinterpret_cast<uintptr_t>(&marker);
    const uint16_t wideText[] = {'a', 'b', 0};
    const char16_t emptyWide[] = u"";
    const std::string withNul("a\0b", 3);
    struct Case {
        const char* name;
        TraceArg argument;
        std::string expected;
    };
    // Integers arrive least significant byte first. Texts arrive with their terminator: "GET "
    // takes 5 bytes and two UTF-16 units take 6. A null text is sent as NULL, 5 bytes or 10 in
    // UTF-16. An empty UTF-16 text becomes <NULL>, 7 units or 14 bytes, while an empty byte string
    // stays a lone terminator.
    const Case cases[] = {
        {"32-bit", TraceU32(0xDEADBEEF), bytes("\xEF\xBE\xAD\xDE", 4)},
        {"signed 32-bit", TraceI32(-3), bytes("\xFD\xFF\xFF\xFF", 4)},
        {"64-bit", TraceU64(0x0102030405060708ULL), bytes("\x08\x07\x06\x05\x04\x03\x02\x01", 8)},
        {"pointer", TracePtr(&marker), bytes(&address, 8)},
        {"byte string", TraceStr("GET "), bytes("GET \0", 5)},
        {"empty byte string", TraceStr(""), bytes("\0", 1)},
        {"null byte string", TraceStr(static_cast<const char*>(nullptr)), bytes("NULL\0", 5)},
        {"std::string keeps an embedded NUL", TraceStr(withNul), bytes("a\0b\0", 4)},
        {"UTF-16", TraceWStr(wideText), bytes(u"ab", 6)},
        {"empty UTF-16", TraceWStr(emptyWide), bytes(u"<NULL>", 14)},
        {"null UTF-16", TraceWStr(static_cast<const char16_t*>(nullptr)), bytes(u"NULL", 10)},
        {"null UTF-16 units", TraceWStr(static_cast<const uint16_t*>(nullptr)), bytes(u"NULL", 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Trace(TRACE_FLAG_HTTP, 5, kTraceModuleGuids[TRACE_MODULE_SESSION], 99, c.argument);
        EXPECT_EQ(LastArgumentBytes(), c.expected);
    }
}

TEST_F(TraceChannelTest, AttachResetsTheRecordAndDetachSilencesEveryPoint) {
    capture_.Enable(5, 0x38);
    // Detached first, so that the attach below starts from an unregistered channel whose record
    // still holds old settings.
    OnLibraryDetach();
    g_traceControl.next = &g_traceControl;  // garbage the attach must clear
    g_traceControl.flagsLength = 9;
    g_traceControl.options = 7;
    OnLibraryAttach();
    EXPECT_TRUE(g_traceRegistered.load());
    EXPECT_EQ(g_traceControl.next, nullptr);
    EXPECT_EQ(g_traceControl.loggerHandle, 0U);
    EXPECT_EQ(g_traceControl.flagsLength, 1);
    EXPECT_EQ(g_traceControl.level, 0);
    EXPECT_EQ(g_traceControl.options, 0);
    EXPECT_EQ(g_traceControl.enableFlags, 0U);
    EXPECT_EQ(g_traceControl.controlGuid, &kTraceControlGuid);

    capture_.Enable(4, TRACE_FLAG_HTTP);
    capture_.Clear();
    OnLibraryOtherEvent(7);
    // The detach traces itself before it withdraws the registration, so its message is the last
    // one recorded and event 8 leaves nothing.
    OnLibraryDetach();
    OnLibraryOtherEvent(8);
    EXPECT_FALSE(g_traceRegistered.load());
    EXPECT_EQ(g_traceControl.registrationHandle, 0U);
    EXPECT_EQ(capture_.Ids(), (std::vector<TraceMessageId>{TRACE_MSG_ENTRY_OTHER_EVENT, TRACE_MSG_ENTRY_DETACH}));
}

// Run under ThreadSanitizer this shows the lock-free settings are race-free.
TEST_F(TraceChannelTest, PointsRacingWithEnableAndDisableFireOrNotButNeverBreak) {
    std::atomic<bool> stop{false};
    std::thread controller([&] {
        for (int i = 0; i < 2000; ++i) {
            // Even rounds use level 2 or 4 with flags 0x20, odd rounds level 3 or 5 with 0x38. The
            // traced point is level 4, so the settings switch it on and off while the other thread
            // runs through it.
            capture_.Enable(static_cast<uint8_t>(2 + i % 4), i % 2 == 0 ? 0x20u : 0x38u);
            capture_.Disable();
        }
        stop = true;
    });
    size_t rounds = 0;
    // Runs until the controller is done and for at least 1000 rounds, even if the controller
    // finishes early.
    while (!stop.load() || rounds < 1000) {
        QTRACE(ENTRY_OTHER_EVENT, TraceU32(static_cast<uint32_t>(rounds)));
        ++rounds;
    }
    controller.join();
    // How many messages arrived depends on timing, so only their form is checked: each one
    // recorded must fit its definition.
    for (const CapturedMessage& m : capture_.Messages()) {
        std::string error;
        tracetest::Render(m, &error);
        EXPECT_EQ(error, "");
    }
}

}  // namespace
