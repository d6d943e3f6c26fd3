/*
 * Checks the Windows-style clock functions against lower bounds and the C library's calendar. One
 * test brackets a short sleep with two counters; the other compares the local time fields with
 * std::localtime, retrying when the second changes midway.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "platform/Time.h"

namespace {

TEST(PlatformTime, CountersAreMonotonicWithTheRightUnits)
{
    LARGE_INTEGER frequency{};
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    ASSERT_GT(frequency.QuadPart, 0);
    LARGE_INTEGER before{};
    LARGE_INTEGER after{};
    const ULONGLONG ticksBefore = GetTickCount64();
    ASSERT_TRUE(QueryPerformanceCounter(&before));
    Sleep(20);
    ASSERT_TRUE(QueryPerformanceCounter(&after));
    const ULONGLONG ticksAfter = GetTickCount64();
    // Sleep waits at least as long as asked; only lower bounds are checked.
    EXPECT_GE(ticksAfter - ticksBefore, 20u);
    // Multiplying both sides avoids a division that would round: at a frequency of 1000000, 20 ms
    // is 20000 ticks, and 20000 * 1000 equals 20 * 1000000.
    EXPECT_GE((after.QuadPart - before.QuadPart) * 1000, 20 * frequency.QuadPart);
}

TEST(PlatformTime, LocalTimeMatchesTheCalendar)
{
    using Clock = std::chrono::system_clock;
    for (int attempt = 0; attempt < 10; ++attempt) {
        // The same second read before and after the call proves that GetLocalTime ran within it.
        const std::time_t before = Clock::to_time_t(Clock::now());
        SYSTEMTIME now{};
        GetLocalTime(&now);
        if (Clock::to_time_t(Clock::now()) != before) {
            continue;  // a second boundary passed
        }
        const std::tm expected = *std::localtime(&before);
        // tm_year counts from 1900 and tm_mon from 0, while SYSTEMTIME holds the full year and
        // months from 1.
        EXPECT_EQ(now.wYear, expected.tm_year + 1900);
        EXPECT_EQ(now.wMonth, expected.tm_mon + 1);
        EXPECT_EQ(now.wDay, expected.tm_mday);
        EXPECT_EQ(now.wDayOfWeek, expected.tm_wday);
        EXPECT_EQ(now.wHour, expected.tm_hour);
        EXPECT_EQ(now.wMinute, expected.tm_min);
        EXPECT_EQ(now.wSecond, expected.tm_sec);
        EXPECT_LT(now.wMilliseconds, 1000);
        return;
    }
    FAIL() << "no quiet second to compare in";
}

}  // namespace
