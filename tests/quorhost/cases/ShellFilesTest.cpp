// SPDX-License-Identifier: MIT
// What the package gives the shell beside quorhost: its manual page, which
// must list every option both commands' help lists and be clean for groff,
// and its bash completion, which must offer each command's options and the
// values they take.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quorhost_test {
namespace {

// Quotes a word for /bin/sh.
std::string Quoted(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A shell command's standard output (standard error with 2>&1) and exit status.
std::pair<std::string, int> Shell(const std::string& command) {
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {"", -1};
    std::string out;
    std::array<char, 4096> buffer{};
    for (size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) out.append(buffer.data(), got);
    const int status = pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The option names of a command's help ("-w", "--output", ...).
std::set<std::string> HelpOptions(const std::string& command) {
    const std::string help = Shell(Quoted(QUORHOST_BINARY) + " " + command + " --help").first;
    std::set<std::string> names;
    static const std::regex option(R"(^ +(-[-A-Za-z0-9,]+))");
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);) {
        std::smatch found;
        if (!std::regex_search(line, found, option)) continue;
        std::istringstream each(found[1].str());
        for (std::string name; std::getline(each, name, ',');) names.insert(name);
    }
    return names;
}

TEST(ShellFilesTest, ManualPageListsEveryOptionOfBothCommands) {
    const std::string page = QUORHOST_MAN_PAGE;
    if (page.empty()) GTEST_SKIP() << "help2man was not found: no manual page in this tree";
    const auto [warnings, status] = Shell("groff -man -ww -z -Tutf8 " + Quoted(page) + " 2>&1");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(warnings, "");

    // The page's text with roff's escapes of hyphens and fonts undone.
    std::string text = Shell("cat " + Quoted(page)).first;
    text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
    text = std::regex_replace(text, std::regex(R"(\\f[BIRP])"), "");
    for (const char* heading : {".SH SYNOPSIS", ".SS \"Replay options:\"", ".SS \"Relay options:\"",
                                ".SH \"EXIT STATUS\"", ".SH EXAMPLES", ".SH \"SEE ALSO\""})
        EXPECT_NE(text.find(heading), std::string::npos) << heading;
    for (const char* command : {"replay", "relay"}) {
        const std::set<std::string> options = HelpOptions(command);
        EXPECT_GT(options.size(), 10U) << command;
        const size_t section = text.find(std::string(".SS \"") + static_cast<char>(std::toupper(command[0])) +
                                         (command + 1) + " options:\"");
        ASSERT_NE(section, std::string::npos) << command;
        const std::string listed = text.substr(section, text.find("\n.S", section + 1) - section);
        for (const std::string& option : options) {
            if (option == "-h" || option == "--help" || option == "--help-all") continue;  // the tool's, listed once
            // Each option opens a tagged paragraph of its own.
            EXPECT_TRUE(std::regex_search(listed, std::regex("\n\\.TP\n(-[a-z], )?" + option + "( |\n|,)")))
                << command << " " << option;
        }
    }
}

// The completions of a command line whose last word is the one being completed.
std::set<std::string> Completions(const std::vector<std::string>& words) {
    std::string array;
    for (const std::string& word : words) array += " " + Quoted(word);
    const std::string script = "source " + Quoted(QUORHOST_COMPLETION) + "; COMP_WORDS=(" + Quoted(QUORHOST_BINARY) +
                               array + "); COMP_CWORD=" + std::to_string(words.size()) +
                               "; _quorhost; printf '%s\\n' \"${COMPREPLY[@]}\"";
    const std::string out = Shell("cd " + Quoted(QUORHOST_SAMPLES) + " && bash -c " + Quoted(script)).first;
    std::set<std::string> completions;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) completions.insert(line);
    return completions;
}

TEST(ShellFilesTest, CompletionOffersOptionsValuesAndFiles) {
    using Set = std::set<std::string>;
    const struct Case {
        std::vector<std::string> words;
        Set expected;
    } cases[] = {
        {{"re"}, {"replay", "relay"}},
        {{"--v"}, {"--version"}},
        {{"replay", "--fo"}, {"--format", "--follow-partial"}},
        {{"replay", "--format", ""}, {"text", "json"}},
        {{"replay", "--format", "=", "j"}, {"json"}},
        {{"replay", "--time", ""}, {"relative", "absolute"}},
        {{"replay", "--max-header-lines", ""}, {}},
        {{"replay", "--policy", "demo-p"}, {"demo-policy.json"}},
        {{"replay", "-w", "demo."}, {"demo.pcap"}},
        {{"replay", "wi"}, {"wire.pcap"}},
        {{"-r", "demo.pcap", "--ti"}, {"--time"}},
        {{"relay", "--up"}, {"--upstream"}},
        {{"relay", "--ti"}, {}},
        {{"relay", "--no-inspection", "wi"}, {}},
        {{"relay", "--config", "demo-p"}, {"demo-policy.json"}},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& word : c.words) line += " " + word;
        SCOPED_TRACE("quorhost" + line);
        EXPECT_EQ(Completions(c.words), c.expected);
    }
    // Every option of each command's help, from both of its groups and the command's own.
    for (const char* command : {"replay", "relay"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(Completions({command, "-"}), HelpOptions(command));
    }
}

}  // namespace
}  // namespace quorhost_test
