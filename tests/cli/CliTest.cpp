/*
 * Runs the command line program through a shell and checks its version, help and usage errors by
 * exit status and text, then lists the symbols that the built library exports.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "sutura/Sutura.h"
#include "tests/tools/RunCommand.h"

namespace {

using testtools::Quote;
using testtools::RunCommand;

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
        // The order of the redirections matters: stderr takes over the captured stdout first, and
        // then stdout is thrown away, so the output holds stderr alone.
        auto result = RunCommand(Cli(c.args) + " 2>&1 >/dev/null");
        EXPECT_EQ(result.status, 2) << c.args;
        // rfind with position 0 can match only at the start, so the error must come before the
        // usage text.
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
        // nm ends a line with the symbol's name, after the address and type.
        if (blank != std::string::npos) names.insert(line.substr(blank + 1));
    }
    // Comparing whole sets makes an extra export fail as well as a missing one.
    EXPECT_EQ(names, (std::set<std::string>{"WFT_CreateObject_EncryptedVideo", "WFT_DestroyObject_EncryptedVideo"}));
}

}  // namespace
