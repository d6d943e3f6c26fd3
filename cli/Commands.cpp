/*
 * Gathers the descriptions that the command functions return into one list, and words the reply to
 * wrong usage.
 */
#include "cli/Commands.h"

#include <cstdio>

namespace cli {

namespace {

const char kUsage[] = "usage: sutura <command> [options...]   (sutura --help lists the commands)";

}  // namespace

int UsageError(const std::string& message)
{
    std::fprintf(stderr, "sutura: %s\n%s\n", message.c_str(), kUsage);
    return kExitUsage;
}

const std::vector<Command>& AllCommands()
{
    // Built on the first call and kept, so the returned reference stays valid.
    static const std::vector<Command> commands = {HlsCommand(),  RemuxCommand(),   MergeCommand(),
                                                  InfoCommand(), EncryptCommand(), DecryptCommand()};
    return commands;
}

}  // namespace cli
