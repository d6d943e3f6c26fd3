/*
 * Takes tick counts, the performance counter and sleep deadlines from CLOCK_MONOTONIC, so that
 * setting the wall clock does not disturb them; only GetLocalTime reads CLOCK_REALTIME.
 */
#include "platform/Time.h"

#include <sched.h>
#include <time.h>

#include <cerrno>

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;

timespec Monotonic()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

int64_t MonotonicNanoseconds()
{
    timespec now = Monotonic();
    return static_cast<int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

}  // namespace

ULONGLONG GetTickCount64()
{
    return static_cast<ULONGLONG>(MonotonicNanoseconds() / 1000000);
}

DWORD GetTickCount()
{
    // Keeps the low 32 bits, so the count returns to 0 after 4294967296 ms, about 49.7 days. A
    // difference taken as DWORD stays right across one wrap.
    return static_cast<DWORD>(GetTickCount64() & 0xFFFFFFFFu);
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count)
{
    if (count == nullptr) {
        return FALSE;
    }
    count->QuadPart = MonotonicNanoseconds();
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency)
{
    if (frequency == nullptr) {
        return FALSE;
    }
    // The counter is in nanoseconds, so a difference of 2500000 divided by this frequency is 2.5
    // ms.
    frequency->QuadPart = kNanosecondsPerSecond;
    return TRUE;
}

void Sleep(DWORD milliseconds)
{
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    // Tested before the arithmetic, which would take INFINITE for a finite wait. The loop never
    // returns: a nanosleep cut short by a signal is followed by another.
    if (milliseconds == INFINITE) {
        for (;;) {
            timespec day{86400, 0};
            nanosleep(&day, nullptr);
        }
    }
    // An absolute deadline keeps the total right across interruptions.
    timespec deadline = Monotonic();
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    // Both parts are below one second, so one carry is enough: 1500 ms after 10.7 s gives 11 s and
    // 1200000000 ns, then 12.2 s. clock_nanosleep refuses a tv_nsec of a full second.
    if (deadline.tv_nsec >= kNanosecondsPerSecond) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= kNanosecondsPerSecond;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

void GetLocalTime(SYSTEMTIME* time)
{
    if (time == nullptr) {
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    time_t seconds = now.tv_sec;
    // A failed conversion yields midnight on 1 January 1970; the day must be set because a zeroed
    // tm has day 0.
    if (localtime_r(&seconds, &local) == nullptr) {
        local = tm{};
        local.tm_year = 70;
        local.tm_mday = 1;
    }
    time->wYear = static_cast<WORD>(local.tm_year + 1900);
    time->wMonth = static_cast<WORD>(local.tm_mon + 1);
    time->wDayOfWeek = static_cast<WORD>(local.tm_wday);
    time->wDay = static_cast<WORD>(local.tm_mday);
    time->wHour = static_cast<WORD>(local.tm_hour);
    time->wMinute = static_cast<WORD>(local.tm_min);
    // A leap second is reported as the last second of the minute.
    time->wSecond = static_cast<WORD>(local.tm_sec > 59 ? 59 : local.tm_sec);
    time->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}
