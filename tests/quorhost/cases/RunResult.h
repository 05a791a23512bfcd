// SPDX-License-Identifier: MIT
// What a run of quorhost leaves for its test to read, and the files around it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace quorhost_test {

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// argv[0] started with these file actions; -1 (and a failure) when it cannot start.
inline pid_t Spawn(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions) {
    std::vector<char*> raw;
    for (const auto& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
    raw.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, raw[0], actions, nullptr, raw.data(), environ) != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return -1;
    }
    return pid;
}

// Waits for it: its exit status, or 128 and the signal that ended it.
inline int ExitCode(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A test with a folder of its own, kept when the test fails.
class FolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = std::filesystem::temp_directory_path() / ("quorhost-" + std::string(info->test_suite_name()) + "-" +
                                                         info->name() + "-" + std::to_string(getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        if (!HasFailure()) std::filesystem::remove_all(dir_);
    }

    // argv run to its end with no input, its output and errors kept in the folder.
    RunResult Run(const std::vector<std::string>& argv) {
        const std::filesystem::path out = dir_ / "stdout.txt";
        const std::filesystem::path err = dir_ / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        RunResult result;
        const pid_t pid = Spawn(argv, &actions);
        posix_spawn_file_actions_destroy(&actions);
        if (pid <= 0) return result;
        result.exitCode = ExitCode(pid);
        result.out = ReadFile(out);
        result.err = ReadFile(err);
        return result;
    }

    std::filesystem::path dir_;
};

}  // namespace quorhost_test
