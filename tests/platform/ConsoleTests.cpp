// Requests to stop the process from outside, each in a child process of its
// own: the handler hears the first with its exit status; a second ends the
// process as if there were no handler.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/Console.h"

namespace {

// Waits (as a failure guard only) until `flag` is set.
bool WaitFor(const std::atomic<int>& flag)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (flag.load() == 0) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class PlatformStopRequestsDeathTest : public testing::TestWithParam<std::pair<int, int>> {};

TEST_P(PlatformStopRequestsDeathTest, CallTheHandlerOnceThenEndTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int signal = GetParam().first;
    const int status = GetParam().second;
    EXPECT_EXIT(
        {
            static std::atomic<int> heard{0};
            if (!platform::WatchStopRequests([](int exitStatus) { heard = exitStatus; })) std::_Exit(1);
            ::kill(::getpid(), signal);
            if (!WaitFor(heard) || heard != status) std::_Exit(2);
            ::kill(::getpid(), signal);  // the second one ends the process
            std::this_thread::sleep_for(std::chrono::seconds(20));
            std::_Exit(3);
        },
        testing::KilledBySignal(signal), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, PlatformStopRequestsDeathTest,
                         testing::Values(std::make_pair(SIGINT, 130), std::make_pair(SIGTERM, 143),
                                         std::make_pair(SIGHUP, 129)));

}  // namespace
