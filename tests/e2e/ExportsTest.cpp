// SPDX-License-Identifier: MIT
// The module as a host sees it: loaded by path, reached only through its exports.
#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "support/ModuleLoader.h"

namespace {

// Calls the module's exported functions straight from the loaded library, with no host table
// registered and no session open. Before a test runs, the fixture asserts that the shared module
// loaded; the test then goes through its table of export pointers. The calls cover the entry
// points that answer 0, a null context, the recognition of HTTP from a few bytes and, on Windows,
// the export ordinals.
class ExportsTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no export pointer is called when
    // loading failed.
    void SetUp() override { ASSERT_TRUE(module().ok()) << module().path() << ": " << module().error(); }
    static quortest::LoadedModule& module() { return quortest::SharedModule(); }
};

TEST_F(ExportsTest, EntryPointsWithoutWorkAnswerZero) {
    int dummy = 0;
    EXPECT_EQ(module()->QuorMain(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(module()->QuorMain(&dummy, &dummy, &dummy, &dummy), 0);
    EXPECT_EQ(module()->QuorMainEx(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(module()->QuorMainEx(&dummy, &dummy, &dummy), 0);
    EXPECT_EQ(module()->QuorDisconnectAllSessions(), 0);
}

TEST_F(ExportsTest, NullContextIsRefusedOrIgnored) {
    const uint8_t chunk[] = "GET / HTTP/1.1\r\n\r\n";
    // sizeof counts the literal's closing NUL, so one is taken off to pass just the 18 bytes of
    // the request.
    EXPECT_EQ(module()->QuorScanData(nullptr, chunk, sizeof(chunk) - 1, 1), QUOR_NULL_CONTEXT);
    EXPECT_EQ(module()->QuorScanData(nullptr, nullptr, 0, 2), QUOR_NULL_CONTEXT);
    module()->QuorFreeContext(nullptr);
}

TEST_F(ExportsTest, DetectsHttpFromTheFirstBytes) {
    struct Case {
        const char* name;
        std::string bytes;
        int32_t expected;
    };
    const Case cases[] = {
        {"request line", "GET / HTTP/1.1\r\n", QUOR_OK},
        {"keyword cut short", "GE", QUOR_NEED_MORE_DATA},
        {"TLS record", std::string("\x16\x03\x01", 3), QUOR_NOT_HTTP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(module()->QuorIsSupport(0, 0, reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()),
                  c.expected);
    }
    // A null pointer with a length of 16 must be refused as not HTTP, not answered with a wish for
    // more data.
    EXPECT_EQ(module()->QuorIsSupport(0, 0, nullptr, 16), QUOR_NOT_HTTP);
}

#ifdef _WIN32
// A host may import by ordinal; each export keeps the ordinal of its place in
// the header, and no other ordinal answers.
TEST_F(ExportsTest, OrdinalsFollowTheHeaderOrder) {
    const quortest::ModuleExports& exports = module().exports();
    const void* const inHeaderOrder[] = {
        reinterpret_cast<const void*>(exports.QuorInit),
        reinterpret_cast<const void*>(exports.QuorExit),
        reinterpret_cast<const void*>(exports.QuorMain),
        reinterpret_cast<const void*>(exports.QuorMainEx),
        reinterpret_cast<const void*>(exports.QuorDisconnectAllSessions),
        reinterpret_cast<const void*>(exports.QuorCreateCtx),
        reinterpret_cast<const void*>(exports.QuorScanData),
        reinterpret_cast<const void*>(exports.QuorFreeContext),
        reinterpret_cast<const void*>(exports.QuorIsSupport),
    };
    HMODULE handle = nullptr;
    // The flag makes the call take an address inside the module in place of a name, hence the
    // cast. The reference count stays unchanged, so the handle must not be released.
    ASSERT_TRUE(
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(inHeaderOrder[0]), &handle));
    WORD ordinal = 1;
    for (const void* byName : inHeaderOrder) {
        SCOPED_TRACE(ordinal);
        EXPECT_EQ(reinterpret_cast<const void*>(GetProcAddress(handle, MAKEINTRESOURCEA(ordinal))), byName);
        ++ordinal;
    }
    // The loop leaves ordinal at 10, one past the nine exports, so a tenth export would show up
    // here.
    EXPECT_EQ(GetProcAddress(handle, MAKEINTRESOURCEA(ordinal)), nullptr);
}
#endif

}  // namespace
