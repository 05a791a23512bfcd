// SPDX-License-Identifier: MIT
// The relay's line writer on its own: lines of many threads arrive whole and
// in each thread's order; a reader that stalls or goes away costs lines,
// counted, never a wait.
#include "EventWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace quorhost {
namespace {

using namespace std::chrono_literals;

// Lines of many lengths, so that blocks end anywhere.
std::string Line(int thread, int number) {
    return "thread " + std::to_string(thread) + " line " + std::to_string(number) + " " +
           std::string(static_cast<size_t>(number % 97), 'x') + "\n";
}

TEST(EventWriterTest, LinesOfManyThreadsArriveWholeInEachThreadsOrder) {
    constexpr int kThreads = 4;
    constexpr int kLines = 20000;
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("quorhost-writer-" + std::to_string(static_cast<long>(getpid())) + ".log");
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    EventWriter writer;
    const EventWriter::Output output = writer.Add(file);
    writer.Start();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Odd threads hand their lines over one by one, even ones gather them.
            bool woken = false;
            if (t % 2 == 0) writer.BindThread([&woken] { woken = true; });
            for (int i = 0; i < kLines; ++i) {
                writer.Append(output, Line(t, i));
                if (woken && i % 50 == 0) {
                    woken = false;
                    writer.Flush();
                }
            }
            writer.UnbindThread();
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(writer.Stop(10s));
    std::fclose(file);

    std::map<int, int> next;
    std::ifstream in(path);
    int count = 0;
    for (std::string line; std::getline(in, line); ++count) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d ", &t, &i), 2) << line;
        ASSERT_EQ(i, next[t]) << line;
        ASSERT_EQ(line, Line(t, i).substr(0, Line(t, i).size() - 1));
        ++next[t];
    }
    EXPECT_EQ(count, kThreads * kLines);
    const EventWriter::Counts counts = writer.counts(output);
    EXPECT_EQ(counts.dropped + counts.lost, 0U);
    std::filesystem::remove(path);
}

TEST(EventWriterTest, AStalledReaderCostsLinesCountedAndNoWait) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    std::FILE* end = fdopen(fds[1], "w");
    EventWriter writer(16 * 1024);
    const EventWriter::Output output = writer.Add(end);
    writer.Start();
    // Lines until the pipe and the queue behind it are full and one is dropped.
    const std::string line(99, 'e');
    size_t lines = 0;
    while (writer.counts(output).dropped == 0 && lines < 1000000) {
        writer.Append(output, line + "\n");
        if (++lines % 64 == 0) std::this_thread::sleep_for(1ms);
    }
    // What the queue holds then can never leave: lost when the time to settle is over.
    EXPECT_FALSE(writer.Stop(300ms));
    std::fclose(end);
    size_t taken = 0;
    char buffer[4096];
    for (ssize_t got; (got = read(fds[0], buffer, sizeof(buffer))) > 0;)
        taken += static_cast<size_t>(std::count(buffer, buffer + got, '\n'));
    close(fds[0]);
    const EventWriter::Counts counts = writer.counts(output);
    EXPECT_EQ(counts.dropped, 1U);
    EXPECT_GT(counts.lost, 0U);
    EXPECT_EQ(taken + counts.dropped + counts.lost, lines);
    EXPECT_EQ(counts.error, 0);
}

TEST(EventWriterTest, AReaderGoneIsAnErrorAndItsLinesDropped) {
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    close(fds[0]);
    std::FILE* end = fdopen(fds[1], "w");
    EventWriter writer;
    const EventWriter::Output output = writer.Add(end);
    writer.Start();
    for (int i = 0; i < 10; ++i) writer.Append(output, "a line\n");
    writer.Stop(2s);
    std::fclose(end);
    const EventWriter::Counts counts = writer.counts(output);
    EXPECT_EQ(counts.error, EPIPE);
    EXPECT_EQ(counts.dropped + counts.lost, 10U);
}

}  // namespace
}  // namespace quorhost
