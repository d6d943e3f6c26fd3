// Runs a shell command and collects its exit status and output.
#ifndef SUTURA_TESTS_TOOLS_RUN_COMMAND_H
#define SUTURA_TESTS_TOOLS_RUN_COMMAND_H

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace testtools {

struct CommandResult {
    int status = -1;     // exit status, or -1 when it did not exit normally
    std::string output;  // standard output (and standard error when merged)
};

inline CommandResult RunCommand(const std::string& command)
{
    CommandResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, n);
    const int raw = pclose(pipe);
    if (raw != -1 && WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
    return result;
}

// Runs `command` with its standard error merged; when it fails, `error`
// says "WHAT failed: " and what it printed.
inline bool RunOrExplain(const std::string& command, const std::string& what, std::string& error)
{
    const CommandResult result = RunCommand(command + " 2>&1");
    if (result.status != 0) {
        error = what + " failed: " + result.output;
        return false;
    }
    return true;
}

inline std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

}  // namespace testtools

#endif
