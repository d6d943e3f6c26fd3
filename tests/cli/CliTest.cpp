/*
 * Runs the built command-line program as a child process and checks its exit status and text. The
 * help test also reads the command tables linked into this binary, so that printed help, option
 * parser and table are held to one another. The last test leaves the program alone and inspects
 * the symbols of the built library. No test hands state to another, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/Commands.h"
#include "sutura/Sutura.h"
#include "tests/tools/RunCommand.h"

namespace {

using testtools::Quote;
using testtools::RunCommand;

// Only builds the command line. The arguments reach the shell unquoted, which lets callers append
// redirections.
std::string Cli(const std::string& args)
{
    return Quote(SUTURA_CLI_PATH) + " " + args;
}

TEST(Cli, VersionAndHelp)
{
    auto version = RunCommand(Cli("--version"));
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, std::string("sutura ") + SUTURA_VERSION_STRING + "\n");

    auto help = RunCommand(Cli("--help"));
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("usage: sutura <command>"), std::string::npos);
    EXPECT_NE(help.output.find("--version"), std::string::npos);
}

// Each command's help lists the table its parser takes options from, every
// spelling with its value, and nothing else; the command takes each of them
// (none is refused as unknown); `sutura --help` lists every command.
TEST(Cli, EachHelpListsItsParsersTable)
{
    const auto top = RunCommand(Cli("--help"));
    for (const cli::Command& command : cli::AllCommands()) {
        SCOPED_TRACE(command.name);
        EXPECT_NE(top.output.find(std::string("  ") + command.name + " "), std::string::npos) << top.output;

        const auto help = RunCommand(Cli(std::string(command.name) + " --help"));
        ASSERT_EQ(help.status, 0);
        std::vector<std::string> listed;
        // Without an "options:" heading find gives npos and substr throws, which fails the test.
        std::istringstream lines(help.output.substr(help.output.find("\noptions:\n")));
        std::string line;
        while (std::getline(lines, line)) {
            // The label ends at the first double blank after the indent: in "  -o FILE  text" that
            // is at 9, so 7 characters, "-o FILE", are kept.
            if (line.rfind("  -", 0) == 0) listed.push_back(line.substr(2, line.find("  ", 2) - 2));
        }
        std::vector<std::string> table;
        for (const cli::OptionDoc& option : command.options()) table.push_back(cli::OptionLabel(option));
        EXPECT_EQ(listed, table) << help.output;

        for (const cli::OptionDoc& option : command.options()) {
            for (const std::string& name : option.names) {
                if (name == "-h" || name == "--help") continue;
                // The "x" is a dummy value that the command may well refuse; the status is
                // therefore ignored.
                const std::string args = std::string(command.name) + " " + name + (option.value.empty() ? "" : " x");
                const auto run = RunCommand(Cli(args) + " 2>&1");
                EXPECT_EQ(run.output.find("unknown option"), std::string::npos) << args << ": " << run.output;
            }
        }
    }
}

TEST(Cli, UnknownWordsAreUsageErrors)
{
    const struct {
        const char* args;
        const char* line;
    } cases[] = {
        {"frobnicate", "sutura: unknown command 'frobnicate'\n"},
        {"--frob", "sutura: unknown option '--frob'\n"},
        {"", "sutura: no command given\n"},
    };
    for (const auto& c : cases) {
        // The order matters: stderr goes to the pipe before stdout is discarded, so only stderr is
        // captured.
        auto result = RunCommand(Cli(c.args) + " 2>&1 >/dev/null");
        EXPECT_EQ(result.status, 2) << c.args;
        EXPECT_EQ(result.output.rfind(c.line, 0), 0u) << result.output;
        EXPECT_NE(result.output.find("usage: sutura"), std::string::npos) << c.args;
    }
}

TEST(Cli, SystemLibraryExportsOnlyTheEntryPoints)
{
    auto result = RunCommand("nm -D --defined-only " + Quote(SUTURA_LIBRARY_PATH));
    ASSERT_EQ(result.status, 0) << result.output;
    std::set<std::string> names;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t blank = line.rfind(' ');
        if (blank != std::string::npos) names.insert(line.substr(blank + 1));
    }
    // Comparing whole sets makes an additional export fail just as a missing one does.
    EXPECT_EQ(names, (std::set<std::string>{"WFT_CreateObject_EncryptedVideo", "WFT_DestroyObject_EncryptedVideo"}));
}

}  // namespace
