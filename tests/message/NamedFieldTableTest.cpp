// SPDX-License-Identifier: MIT
#include "message/NamedFieldTable.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace {

// The table against a plain map of the same rules, over enough names to make
// it grow several times and to probe past collisions.
TEST(NamedFieldTable, AgreesWithAMapOverManyNames) {
    TextBuffer text;
    NamedFieldTable table(text);
    std::map<std::string, std::string> model;
    std::mt19937 random(20261222);
    for (int step = 0; step < 5000; ++step) {
        const std::string name = "X-" + std::to_string(random() % 1500) + ((random() % 3 == 0) ? "a" : "A");
        const std::string value = " v" + std::to_string(step) + (random() % 2 ? " \r" : "");
        const bool append = random() % 4 == 0;
        const bool complete = random() % 5 != 0;
        table.Store(name, value, append, complete);

        std::string& slot = model[name];
        if (append) {
            slot.append(value);
        } else {
            slot = value;
        }
        if (complete) {
            while (!slot.empty() && (slot.back() == ' ' || slot.back() == '\r')) slot.pop_back();
            while (!slot.empty() && (slot.front() == ' ' || slot.front() == '\r')) slot.erase(0, 1);
        }
    }
    EXPECT_EQ(table.Size(), model.size());
    EXPECT_EQ(table.Snapshot(), model);
}

}  // namespace
