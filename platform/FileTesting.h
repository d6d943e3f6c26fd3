// Test hooks of the file calls: watching WriteFile and making reads,
// writes and flushes fail on purpose. Process-wide, thread-safe, off until set;
// while a hook is off, the file calls pay one atomic load for it.
#ifndef SUTURA_PLATFORM_FILE_TESTING_H
#define SUTURA_PLATFORM_FILE_TESTING_H

#include <functional>

#include "platform/WinTypes.h"

namespace platform {
namespace testing {

// Called at the start of every WriteFile call with the handle and byte
// count as passed, before the call checks them. An empty function removes
// the observer. It runs on the writing thread, outside any lock.
using WriteObserver = std::function<void(HANDLE file, DWORD bytes)>;
void SetWriteObserver(WriteObserver observer);

// Once `bytes` more bytes have been written in total (over all handles),
// every WriteFile that would write more fails with `error`: the call that
// crosses the limit writes what still fits, reports it in *written and
// returns FALSE. Zero-byte writes are not affected.
void FailWritesAfter(ULONGLONG bytes, DWORD error);
void ResetWriteFault();

// The same for ReadFile (a read cut short by the end of the file does not
// count as crossing the limit).
void FailReadsAfter(ULONGLONG bytes, DWORD error);
void ResetReadFault();

// Once `count` more FlushFileBuffers calls have got past their checks
// (over all handles), every further one fails with `error`.
void FailFlushesAfter(ULONGLONG count, DWORD error);
// The next FlushFileBuffers call fails with `error`; the ones after it
// succeed.
void FailNextFlush(DWORD error);
void ResetFlushFault();

// Removes the observer and every fault.
void ResetFileHooks();

// Resets every file hook when it goes out of scope.
class FileHooksGuard {
public:
    FileHooksGuard() = default;
    ~FileHooksGuard() { ResetFileHooks(); }
    FileHooksGuard(const FileHooksGuard&) = delete;
    FileHooksGuard& operator=(const FileHooksGuard&) = delete;
};

}  // namespace testing
}  // namespace platform

#endif
