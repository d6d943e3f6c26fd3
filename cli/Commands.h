// The subcommands of the `sutura` command.
#ifndef SUTURA_CLI_COMMANDS_H
#define SUTURA_CLI_COMMANDS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/Options.h"

namespace cli {

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Command {
    const char* name;
    const char* summary;
    // Runs with the arguments after the command's name; returns the exit status.
    int (*run)(const std::vector<std::string>& args);
    // The table its parser takes options from and its help lists.
    std::vector<OptionDoc> (*options)();
};

// The commands that work in this build, in the order --help lists them.
const std::vector<Command>& AllCommands();

// `sutura info FILE [--json] [--samples]` (InfoCommand.cpp).
const Command& InfoCommand();

// `sutura encrypt` / `sutura decrypt` (EncryptCommand.cpp).
const Command& EncryptCommand();
const Command& DecryptCommand();

// `sutura hls` / `sutura remux` (HlsCommand.cpp).
const Command& HlsCommand();
const Command& RemuxCommand();

// `sutura merge PIECE... -o OUT.mp4` (MergeCommand.cpp).
const Command& MergeCommand();

// Exactly `bytes` bytes written as 2 * bytes hex digits, e.g. a key.
bool ParseHex(const std::string& text, size_t bytes, std::vector<uint8_t>& out);

// Prints "sutura: MESSAGE" and the usage line to stderr; returns kExitUsage.
int UsageError(const std::string& message);

}  // namespace cli

#endif
