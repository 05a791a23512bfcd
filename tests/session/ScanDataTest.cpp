// SPDX-License-Identifier: MIT
// The scan data container: records and item chains in host memory, their
// order, their hand-over to the host and back, and their release.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "session/HttpScanData.h"
#include "support/FakeHost.h"

namespace {

using quortest::FakeHost;

// Tests the scan data container against a fake host whose allocator can tell whether a block is
// live and how large it is. The usual path is NewRecord, adding items, DetachRecord to hand record
// and chain to the host, AttachRecord to take them back, and ReleaseAll. Between detach and attach
// the tests play the host and edit the chain directly. The file tests swap in their own free
// function to see the order of release, and the last test repeats a series of calls with
// allocations failing.
std::string Text(const ScanItem* item) { return std::string(static_cast<const char*>(item->data), item->length); }

std::vector<uint32_t> Kinds(const CHttpScanDataBase& data) {
    std::vector<uint32_t> kinds;
    for (const ScanItem* item : data.Items()) kinds.push_back(item->kind);
    return kinds;
}

std::vector<std::string> Texts(const CHttpScanDataBase& data) {
    std::vector<std::string> texts;
    for (const ScanItem* item : data.Items()) texts.push_back(Text(item));
    return texts;
}

class ScanData : public ::testing::Test {
protected:
    // Declared before data, so it is built first and destroyed last: the container holds this
    // host's allocation functions for its whole life.
    FakeHost host;
    CHttpScanData data{host.Table()->AllocMemory, host.Table()->FreeMemory};
};

TEST_F(ScanData, TextFieldsAreCutToTheirSize) {
    using Setter = void (CHttpScanDataBase::*)(const char*, uint32_t);
    struct Case {
        const char* name;
        Setter set;
        // The setter is called through a member pointer and the field read back through its
        // offset, so one loop serves every text field.
        size_t offset;
        uint32_t length;
        uint32_t stored;
        bool cut;
    };
    const Case cases[] = {
        {"url", &CHttpScanDataBase::SetUrl, offsetof(ScanRecord, url), 2084, 2084, false},
        {"url", &CHttpScanDataBase::SetUrl, offsetof(ScanRecord, url), 2085, 2084, true},
        {"referer", &CHttpScanDataBase::SetReferer, offsetof(ScanRecord, referer), 2085, 2084, true},
        {"location", &CHttpScanDataBase::SetLocation, offsetof(ScanRecord, location), 5000, 2084, true},
        {"userAgent", &CHttpScanDataBase::SetUserAgent, offsetof(ScanRecord, userAgent), 256, 256, false},
        {"userAgent", &CHttpScanDataBase::SetUserAgent, offsetof(ScanRecord, userAgent), 300, 256, true},
        {"userAgent", &CHttpScanDataBase::SetUserAgent, offsetof(ScanRecord, userAgent), 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " of " << c.length);
        // A fresh record for each row clears SCAN_FLAG_TEXT_CUT. Otherwise the 256-byte userAgent
        // row, which expects no cut, would still see the flag of the cut rows before it.
        ASSERT_EQ(data.NewRecord(), SCAN_DATA_OK);
        std::string text(c.length, 'u');
        // A repeating alphabet instead of one letter shows text copied from the wrong position.
        // The last byte kept of the 300-byte userAgent is index 255, and 255 % 26 = 21 gives 'v'.
        for (uint32_t i = 0; i < c.length; ++i) text[i] = static_cast<char>('a' + i % 26);
        (data.*c.set)(text.c_str(), c.length);
        const char* field = reinterpret_cast<const char*>(data.Record()) + c.offset;
        // Reading up to the NUL also checks the terminator: a 2085-byte url must end after 2084
        // characters, not run on into the next field.
        EXPECT_EQ(std::string(field), text.substr(0, c.stored));
        EXPECT_EQ((data.Record()->flags & SCAN_FLAG_TEXT_CUT) != 0, c.cut);
    }
}

TEST_F(ScanData, WritersNeedARecordAndAText) {
    const uint8_t digest[SCAN_DIGEST_SIZE] = {1, 2, 3};
    // No record exists yet, so these setters have nowhere to write. They must return quietly and
    // must not create a record, which the allocation count shows.
    data.SetUrl("http://x/", 9);
    data.SetUserAgent("ua", 2);
    data.SetIsGet("GET");
    data.SetBodyDigest(digest);
    EXPECT_EQ(host.Allocations().AllocationCalls(), 0u);

    ASSERT_EQ(data.NewRecord(), SCAN_DATA_OK);
    // The length of 5000 is beyond the field's 2084, yet a null text must not even set the cut
    // flag.
    data.SetUrl(nullptr, 5000);
    data.SetBodyDigest(nullptr);
    EXPECT_EQ(data.Record()->flags, 0u);
    EXPECT_EQ(data.Record()->url[0], '\0');
    data.SetBodyDigest(digest);
    EXPECT_EQ(std::memcmp(data.Record()->bodyDigest, digest, SCAN_DIGEST_SIZE), 0);
}

TEST_F(ScanData, BlocksAreZeroFilled) {
    ASSERT_EQ(data.NewRecord(), SCAN_DATA_OK);
    const auto* raw = reinterpret_cast<const uint8_t*>(data.Record());
    EXPECT_EQ(std::count(raw, raw + SCAN_RECORD_SIZE, 0), SCAN_RECORD_SIZE) << "fresh host blocks hold 0xA5";
    EXPECT_EQ(host.Allocations().BlockSize(data.Record()), size_t{SCAN_RECORD_SIZE});

    ASSERT_EQ(data.AddHeaderLine("Host: a"), SCAN_DATA_OK);
    const ScanItem* item = data.Items().front();
    EXPECT_EQ(host.Allocations().BlockSize(item), sizeof(ScanItem));
    EXPECT_EQ(item->next, nullptr);
    EXPECT_EQ(item->reserved28, 0u);
    EXPECT_EQ(item->kind, uint32_t{SCAN_ITEM_HEADER_LINE});
    EXPECT_EQ(item->storage, uint32_t{SCAN_STORAGE_MEMORY});
    EXPECT_EQ(item->length, 7u);
    // The block holds one byte more than the item's length: 7 characters of text and a terminating
    // NUL that length does not count.
    EXPECT_EQ(host.Allocations().BlockSize(item->data), 8u);
    EXPECT_STREQ(static_cast<const char*>(item->data), "Host: a");
}

TEST_F(ScanData, ListKeepsTheLineFirstAndTheBodyLast) {
    ASSERT_EQ(data.NewRecord(), SCAN_DATA_OK);
    for (const char* line : {"Host: a", "Accept: */*", "Cookie: c=1"}) ASSERT_EQ(data.AddHeaderLine(line), 0);
    // Added after three headers, yet it must come out in front of them.
    ASSERT_EQ(data.AddRequestLine("GET / HTTP/1.1"), SCAN_DATA_OK);
    ASSERT_EQ(data.CopyBody(reinterpret_cast<const uint8_t*>("body"), 4), SCAN_DATA_OK);
    // Added after the body, yet it must land before it and behind the earlier headers.
    ASSERT_EQ(data.AddHeaderLine("Late: 1"), SCAN_DATA_OK);
    // Kind 1 is the request line, 3 a header line and 4 the body. The order is thus fixed by kind,
    // and only header lines keep the order of the calls.
    EXPECT_EQ(Kinds(data), (std::vector<uint32_t>{1, 3, 3, 3, 3, 4}));
    EXPECT_EQ(Texts(data),
              (std::vector<std::string>{"GET / HTTP/1.1", "Host: a", "Accept: */*", "Cookie: c=1", "Late: 1", "body"}));

    // A status line takes the front in the same way, even ahead of a request line already there.
    ASSERT_EQ(data.AddStatusLine("HTTP/1.1 200 OK"), SCAN_DATA_OK);
    EXPECT_EQ(data.Items().front()->kind, uint32_t{SCAN_ITEM_STATUS_LINE});
}

TEST_F(ScanData, SecondBodyReplacesTheFirst) {
    ASSERT_EQ(data.NewRecord(), SCAN_DATA_OK);
    ASSERT_EQ(data.AddStatusLine("HTTP/1.1 200 OK"), SCAN_DATA_OK);
    ASSERT_EQ(data.CopyBody(reinterpret_cast<const uint8_t*>("first"), 5), SCAN_DATA_OK);
    // Both addresses are kept because the second CopyBody frees the item and its data. Afterwards
    // they serve only as keys for IsLive and must not be read through.
    const ScanItem* first = data.Items().back();
    const void* firstData = first->data;
    ASSERT_EQ(data.CopyBody(reinterpret_cast<const uint8_t*>("second"), 6), SCAN_DATA_OK);
    EXPECT_EQ(Kinds(data), (std::vector<uint32_t>{2, 4}));
    EXPECT_EQ(Text(data.Items().back()), "second");
    EXPECT_FALSE(host.Allocations().IsLive(firstData));
    EXPECT_FALSE(host.Allocations().IsLive(first));
}

TEST_F(ScanData, BodyWithoutItemsIsRefusedAndReleased) {
    void* block = host.Table()->AllocMemory(4);
    // A body needs an item before it. On SCAN_DATA_NO_ITEM the container has already freed the
    // block, so the caller must not free it again, unlike after SCAN_DATA_NO_MEMORY.
    EXPECT_EQ(data.SetBody(block, SCAN_STORAGE_MEMORY, 4), SCAN_DATA_NO_ITEM);
    EXPECT_TRUE(data.Items().empty());
    EXPECT_FALSE(host.Allocations().IsLive(block)) << "the data went with the refused item";
}

TEST_F(ScanData, FileBodyRecordsNoLength) {
    ASSERT_EQ(data.AddHeaderLine("X: 1"), SCAN_DATA_OK);
    void* path = host.Allocations().AllocateForHost(1);
    static_cast<char*>(path)[0] = '\0';
    // For file storage the data block holds a path, so the given 1234 is not kept as the item's
    // length.
    ASSERT_EQ(data.SetBody(path, SCAN_STORAGE_FILE, 1234), SCAN_DATA_OK);
    EXPECT_EQ(data.Items().back()->length, 0u);
    EXPECT_EQ(data.Items().back()->storage, uint32_t{SCAN_STORAGE_FILE});
}

TEST_F(ScanData, DetachLinksTheChainAndAttachRestoresIt) {
    ASSERT_EQ(data.NewRecord(), SCAN_DATA_OK);
    data.AddRequestLine("A");
    data.AddHeaderLine("B");
    data.AddHeaderLine("C");
    // A copy of the pointers, since DetachRecord empties the container's own list and the chain is
    // compared with it afterwards.
    const std::vector<ScanItem*> items = data.Items();

    ScanRecord* record = data.DetachRecord();
    ASSERT_NE(record, nullptr);
    // The host sees only the record, so itemList and the next pointers must give the same order as
    // Items did, ending in null.
    EXPECT_EQ(record->itemList, items[0]);
    EXPECT_EQ(items[0]->next, items[1]);
    EXPECT_EQ(items[1]->next, items[2]);
    EXPECT_EQ(items[2]->next, nullptr);
    EXPECT_EQ(data.Record(), nullptr);
    EXPECT_TRUE(data.Items().empty());
    EXPECT_TRUE(host.Allocations().IsLive(items[1])) << "handed over, not released";

    data.AttachRecord(record);
    EXPECT_EQ(data.Record(), record);
    // The list is rebuilt from the chain with the same item pointers: attaching takes the blocks
    // back and copies nothing.
    EXPECT_EQ(data.Items(), items);
    EXPECT_EQ(record->itemList, items[0]);
}

TEST_F(ScanData, AttachTakesWhateverChainTheHostLeft) {
    ASSERT_EQ(data.NewRecord(), SCAN_DATA_OK);
    data.AddRequestLine("A");
    data.AddHeaderLine("B");
    ScanRecord* record = data.DetachRecord();
    // The host drops B and adds an item of its own.
    ScanItem* a = record->itemList;
    // B is freed through a->next before that link is overwritten on the next line. After detaching
    // the chain belongs to the host, so it may free and add items.
    host.FreeItem(a->next);
    a->next = host.NewItem(SCAN_ITEM_HEADER_LINE, "D");
    data.AttachRecord(record);
    EXPECT_EQ(Texts(data), (std::vector<std::string>{"A", "D"}));
}

TEST_F(ScanData, DetachWithoutRecordKeepsTheItems) {
    data.AddHeaderLine("kept");
    // Without a record there is nothing to hang the chain on, so the items must stay in the
    // container rather than be lost.
    EXPECT_EQ(data.DetachRecord(), nullptr);
    EXPECT_EQ(Texts(data), std::vector<std::string>{"kept"});

    // NewRecord drops the item kept above, so items must be added after it.
    ASSERT_EQ(data.NewRecord(), SCAN_DATA_OK);
    EXPECT_TRUE(data.Items().empty()) << "a new record starts without items";
    ScanRecord* record = data.DetachRecord();
    EXPECT_EQ(record->itemList, nullptr);
    // Gives the record back, since a detached record no longer belongs to the container.
    data.AttachRecord(record);
}

TEST_F(ScanData, SetIsGet) {
    const std::pair<const char*, uint32_t> cases[] = {
        {"GET", 1}, {"GETX", 0}, {"GET ", 0}, {"get", 0}, {"GE", 0}, {"POST", 0}, {"", 0}, {nullptr, 0},
    };
    ASSERT_EQ(data.NewRecord(), SCAN_DATA_OK);
    for (const auto& [name, expected] : cases) {
        // 7 is neither expected value, so a row passes only if SetIsGet really writes, also for a
        // null name.
        data.Record()->isGet = 7;
        data.SetIsGet(name);
        EXPECT_EQ(data.Record()->isGet, expected) << (name != nullptr ? name : "(null)");
    }
}

TEST_F(ScanData, TextItemsKeepBytesAfterAnEmbeddedNul) {
    const char line[] = "User-Agent: a\0hidden";
    // Leaves out only the literal's final NUL. The text is 13 characters, the embedded NUL and 6
    // more, so length is 20.
    const size_t length = sizeof(line) - 1;
    ASSERT_EQ(data.AddHeaderLine(line, length), SCAN_DATA_OK);
    ASSERT_EQ(data.AddRequestLine(line, length), SCAN_DATA_OK);
    ASSERT_EQ(data.AddStatusLine(line, length), SCAN_DATA_OK);
    for (const ScanItem* item : data.Items()) {
        EXPECT_EQ(Text(item), std::string(line, length));
        // Index 20, just past the counted bytes: the terminator is added even when the text holds
        // a NUL of its own.
        EXPECT_EQ(static_cast<const char*>(item->data)[length], '\0');
    }
    ASSERT_EQ(data.AddHeaderLine(line), SCAN_DATA_OK);
    EXPECT_EQ(data.Items().back()->length, 13u) << "the NUL-terminated form stops at the NUL";
}

TEST_F(ScanData, NullTextsAreRefused) {
    EXPECT_EQ(data.AddRequestLine(nullptr), SCAN_DATA_NULL);
    EXPECT_EQ(data.AddStatusLine(nullptr), SCAN_DATA_NULL);
    EXPECT_EQ(data.AddHeaderLine(nullptr), SCAN_DATA_NULL);
    EXPECT_EQ(data.AddRequestLine(nullptr, 3), SCAN_DATA_NULL);
    EXPECT_EQ(data.AddStatusLine(nullptr, 3), SCAN_DATA_NULL);
    EXPECT_EQ(data.AddHeaderLine(nullptr, 3), SCAN_DATA_NULL);
    // The container is empty, so this also shows that the null check comes before the one that
    // would give SCAN_DATA_NO_ITEM.
    EXPECT_EQ(data.CopyBody(nullptr, 3), SCAN_DATA_NULL);
    // Every refusal must come before memory is asked for, so nothing is left to release.
    EXPECT_EQ(host.Allocations().AllocationCalls(), 0u);
}

// ---- Release of file items ----------------------------------------------------

struct FileWatch {
    // The address to look for among the freed blocks. It is only compared, as the block is the
    // host's.
    const void* pathBlock = nullptr;
    std::filesystem::path path;
    bool freed = false;
    // Starts false, so it means something only together with freed: if the path block were never
    // released, it would look like success.
    bool existedAtFree = false;
};
// The free function takes nothing but the block, so the watch has to reach it through a global.
FileWatch* g_watch = nullptr;

void WatchingFree(void* block) {
    if (g_watch != nullptr && block == g_watch->pathBlock) {
        g_watch->freed = true;
        // Looked up before the block is passed on, at the moment the container gives up the path.
        g_watch->existedAtFree = std::filesystem::exists(g_watch->path);
    }
    FakeHost::Current()->Table()->FreeMemory(block);
}

TEST(ScanDataFiles, FileItemIsDeletedBeforeItsMemoryIsFreed) {
    FakeHost host;
    FileWatch watch;
    // The address of watch goes into the name to make a clash with another running test unlikely.
    watch.path = std::filesystem::temp_directory_path() /
                 ("quor-scandata-" + std::to_string(reinterpret_cast<uintptr_t>(&watch)) + ".bin");
    std::FILE* file = std::fopen(watch.path.string().c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fputs("MZ payload", file);
    std::fclose(file);
    g_watch = &watch;
    {
        CHttpScanData data(host.Table()->AllocMemory, &WatchingFree);
        ASSERT_EQ(data.NewRecord(), SCAN_DATA_OK);
        data.AddStatusLine("HTTP/1.1 200 OK");
        ScanRecord* record = data.DetachRecord();
        // The host swaps in a file body, as it may while it holds the record.
        ScanItem* file = host.NewFileItem(SCAN_ITEM_BODY, watch.path.string());
        // Must be set before ReleaseAll, or WatchingFree would not recognise the block.
        watch.pathBlock = file->data;
        record->itemList->next = file;
        data.AttachRecord(record);
        // Shows that attaching leaves the file alone, so its removal below is the work of
        // ReleaseAll.
        ASSERT_TRUE(std::filesystem::exists(watch.path));
        data.ReleaseAll();
        EXPECT_TRUE(data.Items().empty());
        EXPECT_EQ(data.Record(), nullptr);
    }
    // Cleared only after the container's scope has ended, so that frees from its destructor still
    // pass under the watch, and before watch itself goes away.
    g_watch = nullptr;
    EXPECT_TRUE(watch.freed);
    EXPECT_FALSE(watch.existedAtFree) << "the file must be gone before its path is freed";
    EXPECT_FALSE(std::filesystem::exists(watch.path));
    std::error_code ignored;
    // Cleans up if the expectation above failed. The error_code form does not throw when the file
    // is already gone.
    std::filesystem::remove(watch.path, ignored);
}

TEST(ScanDataFiles, MissingFileIsNoError) {
    FakeHost host;
    CHttpScanData data(host.Table()->AllocMemory, host.Table()->FreeMemory);
    data.AddStatusLine("HTTP/1.1 200 OK");
    // Starts over without the status line just added, so it is added once more to give the file
    // item a predecessor in the chain.
    ASSERT_EQ(data.NewRecord(), SCAN_DATA_OK);
    data.AddStatusLine("HTTP/1.1 200 OK");
    ScanRecord* record = data.DetachRecord();
    record->itemList->next = host.NewFileItem(SCAN_ITEM_BODY, "/nonexistent/quor/file");
    data.AttachRecord(record);
    data.ReleaseAll();
    EXPECT_TRUE(host.Allocations().Errors().empty());
}

// ---- Allocation failures ------------------------------------------------------

TEST(ScanDataAllocation, EveryFailureGivesMinusSevenAndLeavesTheContainerAsItWas) {
    // The body runs again and again, each time with a different host allocation failing, so every
    // step below meets both success and failure.
    quortest::ForEachAllocationFailure([](FakeHost& host) {
        CHttpScanData data(host.Table()->AllocMemory, host.Table()->FreeMemory);
        // With no record there is nothing further to test in this run. The container must look as
        // if NewRecord had not been called.
        if (data.NewRecord() != SCAN_DATA_OK) {
            EXPECT_EQ(data.Record(), nullptr);
            EXPECT_TRUE(data.Items().empty());
            return;
        }
        // The order matters: the first body is there before another replaces it, so a failing
        // replacement must leave the old one in the list.
        const std::vector<std::function<int32_t()>> steps = {
            [&] { return data.AddHeaderLine("Host: a"); },
            [&] { return data.AddRequestLine("GET / HTTP/1.1"); },
            [&] { return data.CopyBody(reinterpret_cast<const uint8_t*>("body"), 4); },
            [&] { return data.AddHeaderLine("Late: 1", 7); },
            [&] { return data.CopyBody(reinterpret_cast<const uint8_t*>("other"), 5); },
            [&] { return data.AddStatusLine("HTTP/1.1 200 OK", 15); },
            [&] {
                void* block = host.Allocations().AllocateForHost(3);
                const int32_t rc = data.SetBody(block, SCAN_STORAGE_MEMORY, 3);
                // After SCAN_DATA_NO_MEMORY the block still belongs to the caller, and without
                // this free it would leak.
                if (rc != SCAN_DATA_OK) host.Allocations().Free(block);  // not taken over on failure
                return rc;
            },
        };
        for (size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "step " << i);
            // Taken anew for each step, as earlier steps may have changed the list.
            const std::vector<ScanItem*> before = data.Items();
            const int32_t rc = steps[i]();
            ASSERT_TRUE(rc == SCAN_DATA_OK || rc == SCAN_DATA_NO_MEMORY) << rc;
            if (rc == SCAN_DATA_NO_MEMORY) {
                // Compares pointers, so a failed step may neither drop, reorder nor reallocate an
                // item. A body freed too early would show up here as a missing entry.
                EXPECT_EQ(data.Items(), before);
            }
        }
        // A failed item must not cost the record made at the start.
        EXPECT_NE(data.Record(), nullptr);
    });
}

}  // namespace
