// SPDX-License-Identifier: MIT
// The platform back ends as they run: the control callback with the
// platform's settings, registration, the Linux controller and its sink, and
// the built library, which registers its provider when it is loaded.
#include <gtest/gtest.h>

#include <quorhttp/quorhttp.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/LibraryEntry.h"
#include "trace/Trace.h"
#include "support/ModuleLoader.h"
#include "trace/TraceCapture.h"

namespace {

// Drives the trace control callback, library attach and detach, and on Linux the
// QuorLinuxTraceControl export, then checks the control record and the messages that arrive. The
// tests share the process-wide g_traceControl and g_traceRegistered, so those that attach also
// detach before they end. On Linux, Sink copies each message into a SinkRecord on the test's
// stack, and tracing is switched off again before that record goes away. The last Linux test does
// the same with the separately loaded library, which has trace state of its own.
TEST(TraceBackEnd, DisableAndUnknownRequestsNeedNoController) {
    TraceControl record{};
    record.loggerHandle = 0x99;
    record.level = 3;
    record.enableFlags = 0x20;
    uint32_t size = 16;
    // An unknown request returns 87 and leaves the record as it was, but still sets the size to
    // zero.
    EXPECT_EQ(TraceControlCallback(9, &record, &size, nullptr), 87U);
    EXPECT_EQ(size, 0U);
    EXPECT_EQ(record.level, 3);
    EXPECT_EQ(record.enableFlags, 0x20U);
    EXPECT_EQ(record.loggerHandle, 0x99U);
    size = 16;
    // Disabling needs no buffer and clears level, flags and logger handle together. The size is
    // set again first because the previous call zeroed it.
    EXPECT_EQ(TraceControlCallback(5, &record, &size, nullptr), 0U);
    EXPECT_EQ(size, 0U);
    EXPECT_EQ(record.level, 0);
    EXPECT_EQ(record.enableFlags, 0U);
    EXPECT_EQ(record.loggerHandle, 0U);
}

// Detach has to clear both the registered flag and the stored handle, so that a later attach
// starts afresh.
TEST(TraceBackEnd, RegistrationKeepsAHandleUntilDetach) {
    OnLibraryAttach();
    EXPECT_TRUE(g_traceRegistered.load());
    // Under wine the registration is a stub; whatever handle it gives is given back.
    OnLibraryDetach();
    EXPECT_FALSE(g_traceRegistered.load());
    EXPECT_EQ(g_traceControl.registrationHandle, 0U);
}

TEST(TraceBackEnd, AMessageWithoutASessionIsRefusedQuietly) {
    const uint32_t value = 5;
    // Sizes are in bytes and a string's size includes its NUL, hence 5 for "NULL".
    const platform::TypedTraceArgument arguments[] = {{platform::TRACE_ARG_UINT32, {&value, sizeof(value)}},
                                                      {platform::TRACE_ARG_STRING, {"NULL", 5}}};
    // Logger handle 0: no controller stands behind it. Only the absence of a crash counts.
    platform::EmitTraceMessage(0, kTraceModuleGuids[TRACE_MODULE_ENTRY], 10, arguments, 2);
    // A message without arguments may pass a null array when the count is 0.
    platform::EmitTraceMessage(0, kTraceModuleGuids[TRACE_MODULE_ENTRY], 10, nullptr, 0);
}

#if defined(_WIN32)

TEST(TraceBackEnd, TheDllExportsNoLinuxController) {
    quortest::LoadedModule& module = quortest::SharedModule();
    ASSERT_TRUE(module.ok()) << module.error();
    EXPECT_EQ(module.Symbol("QuorLinuxTraceControl"), nullptr);
}

#else

// What the Linux controller's sink received.
struct SinkRecord {
    std::mutex mutex;
    std::vector<tracetest::CapturedMessage> messages;

    // Gives the names in order of arrival. It takes the mutex itself, so a caller must not already
    // hold it.
    std::vector<std::string> Names() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> names;
        for (const auto& m : messages) {
            const tracetest::MessageDefinition* d = tracetest::FindDefinition(m.guid, m.number);
            names.push_back(d != nullptr ? d->name : "unknown");
        }
        return names;
    }
};

// Has the signature the controller calls; context is the SinkRecord passed along with it. The
// argument data is copied because it is only borrowed for the call.
void Sink(void* context, const platform::Guid* guid, uint16_t number, const platform::TypedTraceArgument* arguments,
          size_t count) {
    auto* record = static_cast<SinkRecord*>(context);
    // The logger handle is recorded as 0, since the sink is not told it.
    tracetest::CapturedMessage message{*guid, number, 0, {}};
    for (size_t i = 0; i < count; ++i) {
        message.arguments.push_back({arguments[i].kind, std::string(static_cast<const char*>(arguments[i].value.data),
                                                                    arguments[i].value.size)});
    }
    std::lock_guard<std::mutex> lock(record->mutex);
    record->messages.push_back(std::move(message));
}

const uint8_t kGet[] = {'G', 'E', 'T', ' ', '/'};

TEST(LinuxController, ASettingMadeBeforeRegistrationAppliesWhenTheLibraryAttaches) {
    // Starts from the unregistered state, whatever an earlier test left behind.
    OnLibraryDetach();
    QuorIsSupport(0, 0, kGet, sizeof(kGet));  // builds the detection matcher, which traces once
    SinkRecord sink;
    // With nothing registered the setting is accepted and kept; it takes effect only in
    // OnLibraryAttach below.
    ASSERT_EQ(QuorLinuxTraceControl(4, TRACE_FLAG_HTTP, &Sink, &sink), 0);
    EXPECT_FALSE(IsTraceEnabled(TRACE_FLAG_HTTP, 4)) << "nothing is registered yet";

    OnLibraryAttach();
    EXPECT_EQ(g_traceControl.level, 4);
    EXPECT_EQ(g_traceControl.enableFlags, uint32_t{TRACE_FLAG_HTTP});
    EXPECT_NE(g_traceControl.loggerHandle, 0U);
    EXPECT_EQ(QuorIsSupport(0, 0, kGet, sizeof(kGet)), QUOR_OK);
    // The order shows that tracing is switched on during the attach, before the attach message
    // itself is sent. The QuorIsSupport call made before the attach left nothing.
    EXPECT_EQ(sink.Names(), (std::vector<std::string>{"ENTRY_TRACE_ENABLED", "ENTRY_ATTACH", "HANDLER_IS_SUPPORT"}));
    {
        // Reads messages directly, so it needs the lock. The inner scope releases it before
        // Names() takes it again below.
        std::lock_guard<std::mutex> lock(sink.mutex);
        std::string error;
        EXPECT_EQ(tracetest::Render(sink.messages.back(), &error), "HANDLER_IS_SUPPORT: IsSupport: 5 bytes, result 0");
        EXPECT_EQ(error, "");
    }

    // The controller holds a pointer to the local sink, so it must let go before the test returns.
    ASSERT_EQ(QuorLinuxTraceControl(0, 0, nullptr, nullptr), 0);
    EXPECT_EQ(g_traceControl.level, 0);
    EXPECT_EQ(g_traceControl.loggerHandle, 0U);
    QuorIsSupport(0, 0, kGet, sizeof(kGet));
    OnLibraryDetach();
    // Still the three messages from before: neither the call after the switch-off nor the detach
    // added one.
    EXPECT_EQ(sink.Names().size(), 3U);
}

// A level of 256 would not fit in eight bits and would wrap to 0 if it were cut down. The call
// returns 87, and the earlier level 2 and its flags both stay, so the refused flags 0x38 are not
// taken over either.
TEST(LinuxController, ALevelAbove255IsRefusedAndChangesNothing) {
    OnLibraryAttach();
    SinkRecord sink;
    ASSERT_EQ(QuorLinuxTraceControl(2, TRACE_FLAG_HTTP, &Sink, &sink), 0);
    EXPECT_EQ(QuorLinuxTraceControl(256, 0x38, &Sink, &sink), 87);
    EXPECT_EQ(g_traceControl.level, 2);
    EXPECT_EQ(g_traceControl.enableFlags, uint32_t{TRACE_FLAG_HTTP});
    EXPECT_EQ(QuorLinuxTraceControl(0, 0, nullptr, nullptr), 0);
    OnLibraryDetach();
}

TEST(LinuxController, TheEnableBufferCarriesTheSetting) {
    SinkRecord sink;
    // The session object itself is the enable buffer. Its address becomes the logger handle, so it
    // has to stay alive as long as a record refers to it.
    platform::LinuxTraceSession setting{5, 0x18, &Sink, &sink};
    // A local record keeps g_traceControl out of this test.
    TraceControl record{};
    uint32_t size = sizeof(setting);
    EXPECT_EQ(TraceControlCallback(TRACE_REQUEST_ENABLE, &record, &size, &setting), 0U);
    EXPECT_EQ(size, 0U);
    EXPECT_EQ(record.level, 5);
    EXPECT_EQ(record.enableFlags, 0x18U);
    EXPECT_EQ(record.loggerHandle, reinterpret_cast<uintptr_t>(&setting));
}

TEST(LinuxController, TheBuiltLibraryRegistersAtLoadAndTracesThroughItsExport) {
    quortest::LoadedModule& module = quortest::SharedModule();
    ASSERT_TRUE(module.ok()) << module.error();
    // Looked up by name because ModuleExports has no slot for it. A direct call would reach the
    // copy linked into this program instead.
    auto* control = reinterpret_cast<decltype(&QuorLinuxTraceControl)>(module.Symbol("QuorLinuxTraceControl"));
    ASSERT_NE(control, nullptr);

    SinkRecord sink;
    // Made before tracing is on, so it must leave no message; it also gets one-time set-up out of
    // the way.
    module->QuorIsSupport(0, 0, kGet, sizeof(kGet));
    EXPECT_TRUE(sink.Names().empty());
    ASSERT_EQ(control(4, TRACE_FLAG_HTTP, &Sink, &sink), 0);
    // Three bytes, "GET", are too few to decide, yet the call is traced like a successful one.
    EXPECT_EQ(module->QuorIsSupport(0, 0, kGet, 3), QUOR_NEED_MORE_DATA);
    EXPECT_EQ(module->QuorMain(nullptr, nullptr, nullptr, nullptr), 0) << "a framework point: not enabled";
    ASSERT_EQ(control(0, 0, nullptr, nullptr), 0);
    module->QuorIsSupport(0, 0, kGet, sizeof(kGet));
    // There is no ENTRY_ATTACH here, because the library attached when it was loaded, before this
    // sink was set.
    EXPECT_EQ(sink.Names(), (std::vector<std::string>{"ENTRY_TRACE_ENABLED", "HANDLER_IS_SUPPORT"}));
}

#endif

}  // namespace
