// Interfaces of the host's common library: loggers, log sinks, cancellation
// and asynchronous callbacks. All objects are reference counted.
#ifndef SUTURA_HOST_ZDCOMMON_H
#define SUTURA_HOST_ZDCOMMON_H

#include <cstdarg>

#include "platform/WinTypes.h"

#if defined(__GNUC__)
#define ZDCOMMON_EXPORT __attribute__((visibility("default")))
#else
#define ZDCOMMON_EXPORT
#endif

namespace ZDCommon {

// Levels used by the system: 1 trace, 2 warning, 4 failure.
enum LogLevel { kLogTrace = 1, kLogWarning = 2, kLogFailure = 4 };

// EC18DA43-790E-435A-B74F-C4830A950F48
constexpr GUID IID_ILogger = {0xEC18DA43, 0x790E, 0x435A, {0xB7, 0x4F, 0xC4, 0x83, 0x0A, 0x95, 0x0F, 0x48}};

// Formats are printf-style wide formats with the conventions of the Windows
// runtime: %s takes a wide string, %d and %u 32-bit integers, %I64u an
// unsigned 64-bit integer, %.8X eight hexadecimal digits.
class ILogger : public IUnknown {
public:
    virtual BOOL IsEnabled(int level) = 0;                         // slot 3
    virtual HRESULT SetLevel(int lowestLevel) = 0;                 // slot 4
    virtual HRESULT Log(int level, const wchar_t* file, int line,  // slot 5
                        const wchar_t* function, const wchar_t* format, ...) = 0;
    virtual HRESULT LogV(int level, const wchar_t* file, int line,  // slot 6
                         const wchar_t* function, const wchar_t* format, va_list args) = 0;
    virtual HRESULT CreateTaggedLogger(const wchar_t* tag, ILogger** logger) = 0;  // slot 7

protected:
    ~ILogger() = default;
};

// The service under which a host context offers its log sink, and the
// sink's interface.
// 7741F50A-14EF-4285-B48C-D537849D2E4F
constexpr GUID SID_LogService = {0x7741F50A, 0x14EF, 0x4285, {0xB4, 0x8C, 0xD5, 0x37, 0x84, 0x9D, 0x2E, 0x4F}};
// CB291B64-5779-4639-AF42-1DF2AF046331
constexpr GUID IID_ILogSink = {0xCB291B64, 0x5779, 0x4639, {0xAF, 0x42, 0x1D, 0xF2, 0xAF, 0x04, 0x63, 0x31}};

// A destination for finished log lines. `line` is the whole rendered line
// without its line break, in UTF-8.
class ILogSink : public IUnknown {
public:
    virtual HRESULT WriteLine(int level, const char* line) = 0;  // slot 3

protected:
    ~ILogSink() = default;
};

// 3C1D2B8E-5A0F-4C47-9E61-7B2F4D8A9C10
constexpr GUID IID_ICancellationToken = {0x3C1D2B8E, 0x5A0F, 0x4C47, {0x9E, 0x61, 0x7B, 0x2F, 0x4D, 0x8A, 0x9C, 0x10}};

class ICancellationToken : public IUnknown {
public:
    virtual BOOL IsCancellationRequested() = 0;  // slot 3
    // Waits up to `milliseconds` (INFINITE allowed) for cancellation; TRUE
    // once cancelled. Handles do not cross modules, so waiting is the
    // token's own job.
    virtual BOOL WaitForCancellation(DWORD milliseconds) = 0;  // slot 4

protected:
    ~ICancellationToken() = default;
};

class ICancellationTokenSource : public IUnknown {
public:
    virtual BOOL IsCancellationRequested() = 0;  // slot 3
    // The token for Begin... calls; no reference is added for it.
    virtual ICancellationToken* GetToken() = 0;  // slot 4
    virtual HRESULT Cancel() = 0;                // slot 5

protected:
    ~ICancellationTokenSource() = default;
};

// 1DF0BA24-0B66-400B-821C-B80140214A66
constexpr GUID IID_IAsyncCallback = {0x1DF0BA24, 0x0B66, 0x400B, {0x82, 0x1C, 0xB8, 0x01, 0x40, 0x21, 0x4A, 0x66}};

class IAsyncCallback : public IUnknown {
public:
    // Called once an asynchronous operation completes, possibly on another
    // thread, with the finished operation for the matching End... call.
    virtual HRESULT Invoke(IUnknown* operation) = 0;  // slot 3

protected:
    ~IAsyncCallback() = default;
};

}  // namespace ZDCommon

extern "C" {
ZDCOMMON_EXPORT HRESULT ZDCommon_GetGlobalLogger(ZDCommon::ILogger** logger);
// For hosts and tests: replaces the process-wide logger (null clears it).
ZDCOMMON_EXPORT HRESULT ZDCommon_SetGlobalLogger(ZDCommon::ILogger* logger);
ZDCOMMON_EXPORT HRESULT ZDCommon_CreateLoggerFromSink(IUnknown* sink, ZDCommon::ILogger** logger);
ZDCOMMON_EXPORT HRESULT ZDCommon_CreateSimpleLogger(const wchar_t* path, ZDCommon::ILogger** logger);
// For hosts: a logger writing to the standard error stream.
ZDCOMMON_EXPORT HRESULT ZDCommon_CreateStderrLogger(ZDCommon::ILogger** logger);
ZDCOMMON_EXPORT HRESULT ZDCommon_CreateCancellationTokenSource(ZDCommon::ICancellationTokenSource** source);
// For a host that is stopping (on a signal, say): cancels every
// cancellation source of the process, so that every operation given one of
// their tokens ends early, and every source created from then on starts
// cancelled. It cannot be undone.
ZDCOMMON_EXPORT HRESULT ZDCommon_CancelAll();
}

#endif
