// What a run of quorhost leaves for its test to read, and the files around it.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace quorhost_test
