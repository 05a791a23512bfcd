// SPDX-License-Identifier: MIT
// A host engine without a module, for tests of the host's own parts: scan
// records built in its memory the way the module builds them.
#pragma once

#include <gtest/gtest.h>
#include <quorhttp/quorhttp.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "HostEngine.h"
#include "HostRecords.h"

namespace quorhost_test {

class HostFixture : public ::testing::Test {
protected:
    using Items = std::vector<std::pair<uint32_t, std::string>>;

    // A record of point with these items, in host memory as the module leaves it.
    ScanRecord* NewRecord(uint32_t point, const std::string& url, const Items& items) {
        auto* record = static_cast<ScanRecord*>(engine_.Allocate(SCAN_RECORD_SIZE));
        std::memset(record, 0, SCAN_RECORD_SIZE);
        record->scanPoint = point;
        record->direction = point == SCAN_REQUEST_HEAD || point == SCAN_REQUEST_BODY ? 1 : 2;
        std::snprintf(record->url, SCAN_URL_SIZE, "%s", url.c_str());
        ScanItem** link = &record->itemList;
        for (const auto& [kind, text] : items) {
            *link = records_.NewTextItem(kind, text);
            link = &(*link)->next;
        }
        return record;
    }

    void FreeRecord(ScanRecord* record) {
        for (ScanItem* item : records_.Items(record)) records_.FreeItem(item);
        engine_.Release(record);
    }

    // The record's items as (kind, text).
    Items Contents(ScanRecord* record) {
        Items items;
        for (ScanItem* item : records_.Items(record))
            items.emplace_back(item->kind, std::string(quorhost::ItemText(item)));
        return items;
    }

    uint64_t LiveBlocks() const { return engine_.Memory().liveBlocks; }
    uint64_t Violations() const { return engine_.Unbound().violationCount; }

    // Nothing calls back: the tests use no module.
    struct NoEvents : quorhost::HostEvents {
        uint64_t OnOpenContext(const ConnectionInfo*) override { return 0; }
        void OnCloseContext(uint64_t) override {}
        int32_t OnScan(uint64_t, ScanRequest*) override { return VERDICT_PASS; }
        void OnNotifyError(int32_t) override {}
        void OnTrace(const std::string&) override {}
        void OnModuleCause(const quorhost::ModuleCause&) override {}
    };

    NoEvents events_;
    quorhost::HostEngine engine_{quorhost::MakeConfigBlock(1024, 0), &events_};
    quorhost::HostRecords records_{engine_};
};

}  // namespace quorhost_test
