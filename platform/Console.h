// The C runtime's console test: whether a stream is a terminal, so that a
// host can draw progress in place there and print plain lines elsewhere;
// and the requests to stop the process that come from outside it.
#ifndef SUTURA_PLATFORM_CONSOLE_H
#define SUTURA_PLATFORM_CONSOLE_H

#include <cstdio>
#include <functional>

// The descriptor of a C stream; -1 for null.
int _fileno(std::FILE* stream);
// Non-zero when the descriptor is a terminal (a character device).
int _isatty(int descriptor);

namespace platform {

// From this call on, a request to stop the process from outside it (an
// interrupt from the terminal, a termination request, the terminal going
// away) no longer ends it: the first one calls `handler`, on a thread of
// its own, with the exit status that tells how the process was stopped
// (130 for an interrupt, 143 for a termination request, 129 for a hang-up),
// and the process is to end itself. A second request ends the process at
// once, as if there were no handler. Call it once, early; false when the
// requests cannot be watched.
bool WatchStopRequests(std::function<void(int exitStatus)> handler);

}  // namespace platform

#endif
