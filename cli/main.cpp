// The `sutura` command: a host of the library like any other.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/Commands.h"
#include "sutura/Sutura.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace cli {

namespace {

void PrintHelp()
{
    std::printf("sutura %s: turns downloaded video into one clean MP4.\n\n", SUTURA_VERSION_STRING);
    std::printf("usage: sutura <command> [options...]\n");
    std::printf("       sutura --help | --version\n\n");
    const std::vector<Command>& commands = AllCommands();
    if (commands.empty()) {
        std::printf("No export commands are available in this build yet.\n");
    } else {
        std::printf("commands:\n");
        for (const Command& command : commands) std::printf("  %-10s %s\n", command.name, command.summary);
        std::printf("\n'sutura <command> --help' describes a command's options.\n");
    }
    std::printf("\noptions:\n");
    std::printf("  -h, --help     show this help and exit\n");
    std::printf("  -V, --version  show the version and exit\n");
}

}  // namespace

}  // namespace cli

int main(int argc, char** argv)
{
#if defined(__GLIBC__)
    // The player engine's download threads allocate whole segments, which
    // the exporting thread frees. With an allocation arena per thread, what
    // one thread frees stays in its arena, out of reach of the others, and
    // an HLS export held some 10 MiB more at its peak; with one arena for
    // all, the memory a freed segment leaves is what the next one reuses,
    // at no cost in speed (the threads allocate rarely, and in large
    // blocks). A policy of this host; the libraries set none.
    mallopt(M_ARENA_MAX, 1);
    // Left to itself, the C library raises the size from which it maps an
    // allocation of its own whenever such a mapping is freed, and then
    // keeps ever larger buffers in its heap, between the segments' blocks;
    // from one run of an HLS export to the next its peak then varied by up
    // to 12 MiB. A fixed size keeps the large buffers out of the heap, at
    // no cost in speed.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
    if (argc < 2) return cli::UsageError("no command given");
    const std::string first = argv[1];
    if (first == "--help" || first == "-h" || first == "help") {
        cli::PrintHelp();
        return cli::kExitOk;
    }
    if (first == "--version" || first == "-V") {
        std::printf("sutura %s\n", SUTURA_VERSION_STRING);
        return cli::kExitOk;
    }
    if (!first.empty() && first[0] == '-') return cli::UsageError("unknown option '" + first + "'");
    for (const cli::Command& command : cli::AllCommands()) {
        if (first == command.name) return command.run(std::vector<std::string>(argv + 2, argv + argc));
    }
    return cli::UsageError("unknown command '" + first + "'");
}
