// SPDX-License-Identifier: MIT
// Where quorhost replay writes and when: events of a capture that is still
// being written come out as they happen, -w/--output sends them to a file,
// and --time absolute gives text lines the packets' own times.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "CaptureWriter.h"
#include "RunResult.h"

namespace quorhost_test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class LiveOutputTest : public FolderTest {
protected:
    static std::vector<std::string> Command(const std::vector<std::string>& args) {
        std::vector<std::string> argv{QUORHOST_BINARY, "replay", "--module", QUORHOST_MODULE, "--no-timing"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // quorhost replay ARGS..., its output and errors kept in files.
    RunResult Replay(const std::vector<std::string>& args) { return Run(Command(args)); }

    // Two connections, the first asking for /first, the second for /second.
    fs::path TwoConnections() {
        const fs::path path = dir_ / "two.pcap";
        CaptureWriter writer(path.string());
        for (const char* name : {"first", "second"}) {
            Conversation conversation;
            conversation.clientPort = name[0] == 'f' ? 40001 : 40002;
            conversation.segments = {
                {true, std::string("GET /") + name + " HTTP/1.1\r\nHost: live.test\r\n\r\n"},
                {false, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"}};
            writer.Add(conversation);
        }
        return path;
    }
};

// Reads from fd until text appears in what was read (empty: to its end), for
// up to a while (a guard against a hang, not a measure of speed); all that was read.
std::string ReadUntil(int fd, const std::string& text) {
    std::string read;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((text.empty() || read.find(text) == std::string::npos) && std::chrono::steady_clock::now() < giveUp) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got <= 0) break;
        read.append(buffer, static_cast<size_t>(got));
    }
    return read;
}

// A capture written while quorhost reads it, from standard input or from a
// named pipe, into a pipe of its own output, as `tcpdump -U -w - | quorhost
// -r - | ...` runs: the first connection's events arrive while the writer is
// still open, the second's once its packets do.
TEST_F(LiveOutputTest, EventsOfAGrowingCaptureAppearBeforeItsWriterCloses) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string capture = ReadFile(TwoConnections());
    // Up to the second connection's request: its handshake is there, its request is not.
    const size_t firstPart = capture.find("GET /second");
    ASSERT_NE(firstPart, std::string::npos);
    const struct {
        const char* name;
        bool fromStandardInput;
    } cases[] = {{"standard input", true}, {"named pipe", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path fifo = dir_ / "capture.fifo";
        int input[2];
        int output[2];
        ASSERT_EQ(pipe(input), 0);
        ASSERT_EQ(pipe(output), 0);
        if (!c.fromStandardInput) {
            fs::remove(fifo);
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (c.fromStandardInput)
            posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        else
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        for (int fd : {input[0], input[1], output[0], output[1]}) posix_spawn_file_actions_addclose(&actions, fd);
        const pid_t pid = Spawn(Command({c.fromStandardInput ? "-" : fifo.string()}), &actions);
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        close(output[1]);
        ASSERT_GT(pid, 0);
        int writer = input[1];
        if (!c.fromStandardInput) {
            close(input[1]);
            // Opens when quorhost opens the other end.
            writer = open(fifo.c_str(), O_WRONLY);
            ASSERT_GE(writer, 0);
        }

        ASSERT_EQ(write(writer, capture.data(), firstPart), static_cast<ssize_t>(firstPart));
        const std::string early = ReadUntil(output[0], "response-body");
        EXPECT_NE(early.find("/first"), std::string::npos) << early;
        EXPECT_EQ(early.find("/second"), std::string::npos) << early;

        const size_t rest = capture.size() - firstPart;
        ASSERT_EQ(write(writer, capture.data() + firstPart, rest), static_cast<ssize_t>(rest));
        const std::string later = ReadUntil(output[0], "/second");
        EXPECT_NE(later.find("/second"), std::string::npos) << early << later;
        EXPECT_EQ(later.find("== summary"), std::string::npos) << "the summary came before the capture ended";

        close(writer);
        const std::string last = ReadUntil(output[0], "");
        close(output[0]);
        EXPECT_EQ(ExitCode(pid), 0);
        EXPECT_NE(last.find("2 TCP: 2 HTTP"), std::string::npos) << last;
    }
}

// -w and --output write what standard output would show, in both formats;
// "-" is standard output itself. A file that cannot be written, at the start
// or when the disk is full, fails the run with status 2 and says which file;
// one of the captures is refused before it is truncated.
TEST_F(LiveOutputTest, OutputFileHoldsWhatStandardOutputWouldShow) {
    const std::string capture = (fs::path(QUORHOST_SAMPLES) / "demo.pcap").string();
    for (const char* format : {"text", "json"}) {
        SCOPED_TRACE(format);
        const RunResult plain = Replay({capture, "--format", format});
        ASSERT_EQ(plain.exitCode, 0) << plain.err;
        ASSERT_FALSE(plain.out.empty());
        const fs::path file = dir_ / "events.out";
        for (const std::vector<std::string>& option : {std::vector<std::string>{"-w", file.string()},
                                                       {"--output", file.string()},
                                                       {"--output=" + file.string()}}) {
            SCOPED_TRACE(option.front());
            fs::remove(file);
            std::vector<std::string> args{capture, "--format", format};
            args.insert(args.end(), option.begin(), option.end());
            const RunResult written = Replay(args);
            EXPECT_EQ(written.exitCode, 0) << written.err;
            EXPECT_EQ(written.out, "");
            EXPECT_EQ(written.err, plain.err);
            EXPECT_EQ(ReadFile(file), plain.out);
        }
        const RunResult dash = Replay({capture, "--format", format, "-w", "-"});
        EXPECT_EQ(dash.out, plain.out);
    }

    for (const std::string& unwritable :
         {(dir_ / "no-such-folder" / "events.out").string(), std::string("/dev/full")}) {
        SCOPED_TRACE(unwritable);
        const RunResult failed = Replay({capture, "-w", unwritable});
        EXPECT_EQ(failed.exitCode, 2);
        EXPECT_NE(failed.err.find("quorhost: cannot write " + unwritable + ": "), std::string::npos) << failed.err;
    }

    const fs::path copy = dir_ / "copy.pcap";
    fs::copy_file(capture, copy);
    const RunResult refused = Replay({capture, copy.string(), "-w", copy.string()});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("is a capture to replay"), std::string::npos) << refused.err;
    EXPECT_EQ(fs::file_size(copy), fs::file_size(capture));
}

int64_t UtcMicroseconds(const std::string& text) {
    std::tm parts{};
    const char* rest = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &parts);
    if (rest == nullptr || *rest != '.') return -1;
    return static_cast<int64_t>(timegm(&parts)) * 1000000 + std::stoll(rest + 1);
}

int64_t SecondsAsMicroseconds(const std::string& text) {
    const size_t point = text.find('.');
    return std::stoll(text.substr(0, point)) * 1000000 + std::stoll(text.substr(point + 1));
}

// --time absolute changes the time column alone: each line's time is the
// capture's first packet (the JSON summary's start) plus its relative time,
// and every other column stays where it was.
TEST_F(LiveOutputTest, AbsoluteTimeIsTheFirstPacketPlusTheRelativeTime) {
    const std::string capture = (fs::path(QUORHOST_SAMPLES) / "demo.pcap").string();
    const RunResult relative = Replay({capture});
    const RunResult absolute = Replay({capture, "--time", "absolute"});
    const RunResult json = Replay({capture, "--format", "json"});
    ASSERT_EQ(absolute.exitCode, 0) << absolute.err;
    EXPECT_EQ(Replay({capture, "--time=relative"}).out, relative.out);
    const std::string start = nlohmann::json::parse(Lines(json.out).back())["summary"]["capture"]["start"];
    // "2026-12-22T19:05:34.398675+0000"
    const int64_t startUs = UtcMicroseconds(start.substr(0, 10) + " " + start.substr(11, 15));
    ASSERT_GT(startUs, 0) << start;

    const std::vector<std::string> relativeLines = Lines(relative.out);
    const std::vector<std::string> absoluteLines = Lines(absolute.out);
    ASSERT_EQ(absoluteLines.size(), relativeLines.size());
    constexpr size_t kRelativeWidth = 10;
    constexpr size_t kAbsoluteWidth = 26;
    size_t timed = 0;
    for (size_t i = 0; i < relativeLines.size(); ++i) {
        const std::string& r = relativeLines[i];
        const std::string& a = absoluteLines[i];
        SCOPED_TRACE(a);
        if (r == a) continue;
        ASSERT_GE(a.size(), kAbsoluteWidth);
        EXPECT_EQ(r.substr(kRelativeWidth), a.substr(kAbsoluteWidth));
        const std::string relativeTime = r.substr(0, kRelativeWidth);
        const std::string absoluteTime = a.substr(0, kAbsoluteWidth);
        if (relativeTime.find('.') == std::string::npos) continue;  // the heading
        EXPECT_EQ(UtcMicroseconds(absoluteTime), startUs + SecondsAsMicroseconds(relativeTime));
        ++timed;
    }
    EXPECT_GT(timed, 10U);

    const RunResult bad = Replay({capture, "--time", "local"});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_NE(bad.err.find("--time: is relative or absolute, not \"local\""), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace quorhost_test
