#include "platform/Console.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

int _fileno(std::FILE* stream)
{
    return stream != nullptr ? ::fileno(stream) : -1;
}

int _isatty(int descriptor)
{
    return descriptor >= 0 && ::isatty(descriptor) == 1 ? 1 : 0;
}

namespace platform {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The write end of the pipe the signal handler tells the watcher through.
std::atomic<int> g_pipe{-1};
std::atomic<bool> g_requested{false};

// Async-signal-safe: a byte to the watcher, or, for a second request, the
// default action.
void OnStopSignal(int signal)
{
    if (g_requested.exchange(true)) {
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    const int descriptor = g_pipe.load();
    while (descriptor >= 0 && ::write(descriptor, &byte, 1) < 0 && errno == EINTR) {
    }
    errno = saved;
}

}  // namespace

bool WatchStopRequests(std::function<void(int exitStatus)> handler)
{
    int ends[2] = {-1, -1};
    if (g_pipe.load() >= 0 || !handler || ::pipe(ends) != 0) return false;
    g_pipe = ends[1];
    try {
        std::thread([read = ends[0], handler = std::move(handler)]() {
            unsigned char signal = 0;
            for (;;) {
                const ssize_t got = ::read(read, &signal, 1);
                if (got == 1) break;
                if (got < 0 && errno == EINTR) continue;
                return;
            }
            handler(128 + signal);
        }).detach();
    } catch (...) {
        ::close(ends[0]);
        ::close(ends[1]);
        g_pipe = -1;
        return false;
    }
    struct sigaction action = {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // Calls in progress go on: the process stops by its own means.
    action.sa_flags = SA_RESTART;
    for (int signal : kStopSignals) {
        if (::sigaction(signal, &action, nullptr) != 0) return false;
    }
    return true;
}

}  // namespace platform
