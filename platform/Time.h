// Tick counts and the performance counter.
#ifndef SUTURA_PLATFORM_TIME_H
#define SUTURA_PLATFORM_TIME_H

#include "platform/WinTypes.h"

// Milliseconds since an arbitrary start (monotonic); the 32-bit form wraps.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
void Sleep(DWORD milliseconds);

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// The current local date and time (thread-safe).
void GetLocalTime(SYSTEMTIME* time);

#endif
