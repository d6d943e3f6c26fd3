// Files with the semantics of the Windows kernel calls the system makes.
// Handles are opaque; GetLastError() gives a positive errno-style code
// (0 after a successful call that sets it).
#ifndef SUTURA_PLATFORM_FILE_H
#define SUTURA_PLATFORM_FILE_H

#include <string>

#include "platform/WinTypes.h"

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_NORMAL 0x00000080u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u

#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu

struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
};

// Paths are wide (CreateFileW) or UTF-8 (CreateFileA). Share modes and
// attributes are accepted and not enforced.
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD shareMode, void* securityAttributes, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD shareMode, void* securityAttributes, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, void* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written, void* overlapped);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD method);
DWORD SetFilePointer(HANDLE file, LONG distanceLow, LONG* distanceHigh, DWORD method);
BOOL SetFileValidData(HANDLE file, LONGLONG validDataLength);
BOOL SetEndOfFile(HANDLE file);
BOOL FlushFileBuffers(HANDLE file);
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info);
BOOL DeleteFileW(LPCWSTR name);
BOOL DeleteFileA(LPCSTR name);

// Closes a file or an event handle.
BOOL CloseHandle(HANDLE handle);

DWORD GetLastError();
void SetLastError(DWORD error);

namespace platform {

// A file held open under an exclusive lock that a second holder is refused
// at once (an advisory lock: it keeps out those who ask for it, which the
// exporting commands all do). Opening it never changes its content.
class ExclusiveFile {
public:
    ExclusiveFile() = default;
    ~ExclusiveFile() { Close(); }
    ExclusiveFile(const ExclusiveFile&) = delete;
    ExclusiveFile& operator=(const ExclusiveFile&) = delete;

    // Opens `path` (UTF-8), creating it when missing, and locks it. 0, or
    // kLockedElsewhere when another holder has the lock, or the system's
    // reason (ENOENT for a folder that does not exist, EROFS, EACCES, ...).
    int Open(const std::string& path);
    // Whether `path` still names the file this holds (it was neither
    // removed nor replaced).
    bool StillAt(const std::string& path) const;
    // Lets go of the lock and the file.
    void Close();

    static constexpr int kLockedElsewhere = -1;

private:
    int m_descriptor = -1;
};

}  // namespace platform

#endif
