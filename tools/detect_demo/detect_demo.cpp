// SPDX-License-Identifier: MIT
// Loads the module as a host would and asks QuorIsSupport about each sample
// stream beginning.  Usage: detect_demo [library [samples-dir]]
#include <dlfcn.h>
#include <quorhttp/quorhttp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Calls one function from a shared library on the full contents of each regular file in a
// directory and prints a table of the answers. main loads, looks up, collects and prints in that
// order, while Escaped and Meaning turn bytes and codes into text. A failed load, lookup or
// directory read ends the run with 1, but the answers themselves do not change the exit status.
constexpr size_t kShownBytes = 40;

std::string Escaped(const std::string& bytes) {
    std::string shown;
    for (size_t i = 0; i < bytes.size() && i < kShownBytes; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        switch (c) {
            case '\r':
                shown += "\\r";
                break;
            case '\n':
                shown += "\\n";
                break;
            case '\t':
                shown += "\\t";
                break;
            case '\\':
                shown += "\\\\";
                break;
            case '"':
                shown += "\\\"";
                break;
            default:
                if (c >= 0x20 && c < 0x7F) {
                    shown += static_cast<char>(c);
                } else {
                    // Holds exactly a backslash, x, two digits and the terminator, as in \x00. Two
                    // digits are enough because c is an unsigned char; a negative char would print
                    // as ffffffxx.
                    char hex[5];
                    std::snprintf(hex, sizeof(hex), "\\x%02x", c);
                    shown += hex;
                }
        }
    }
    // Counts source bytes, not escaped characters: 40 bytes show in full, 41 get the dots.
    if (bytes.size() > kShownBytes) shown += "...";
    return shown;
}

const char* Meaning(int32_t answer) {
    switch (answer) {
        case QUOR_OK:
            return "HTTP";
        case QUOR_NOT_HTTP:
            return "not HTTP";
        case QUOR_NEED_MORE_DATA:
            return "need more bytes";
        default:
            return "unexpected answer";
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string library = argc > 1 ? argv[1] : QUOR_DEMO_MODULE_PATH;
    const std::filesystem::path samples = argc > 2 ? argv[2] : QUOR_DEMO_SAMPLES;

    // RTLD_NOW makes unresolved functions fail here, where dlerror can name them, and not at the
    // first call.
    void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", library.c_str(), dlerror());
        return 1;
    }
    auto isSupport = reinterpret_cast<QuorIsSupportFn>(dlsym(module, "QuorIsSupport"));
    if (isSupport == nullptr) {
        std::fprintf(stderr, "%s does not export QuorIsSupport\n", library.c_str());
        return 1;
    }

    std::vector<std::filesystem::path> files;
    std::error_code error;
    // With the error code, a directory that cannot be opened gives an empty loop instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(samples, error))
        if (entry.is_regular_file()) files.push_back(entry.path());
    if (error) {
        std::fprintf(stderr, "cannot read %s: %s\n", samples.c_str(), error.message().c_str());
        return 1;
    }
    // Directory order is unspecified, so sorting keeps the output comparable between runs.
    std::sort(files.begin(), files.end());

    std::printf("QuorIsSupport from %s\n\n", library.c_str());
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const int32_t answer = isSupport(0, 0, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        std::printf("%-26s %2d  %-16s \"%s\"\n", file.filename().c_str(), answer, Meaning(answer),
                    Escaped(bytes).c_str());
    }
    // isSupport points into the module, so this has to follow the last call.
    dlclose(module);
    return 0;
}
