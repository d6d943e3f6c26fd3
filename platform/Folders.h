// Special folders.
#ifndef SUTURA_PLATFORM_FOLDERS_H
#define SUTURA_PLATFORM_FOLDERS_H

#include <string>

#include "platform/WinTypes.h"

#define CSIDL_APPDATA 0x001A
#define CSIDL_FLAG_CREATE 0x8000

// CSIDL_APPDATA is $XDG_DATA_HOME, else $HOME/.local/share. The path buffer
// holds MAX_PATH wide characters. With CSIDL_FLAG_CREATE the folder is
// created when missing. S_OK, or a failure HRESULT.
HRESULT SHGetFolderPathW(void* window, int csidl, HANDLE token, DWORD flags, LPWSTR path);

namespace platform {
// The folder for temporary files: $TMPDIR, else /tmp.
std::wstring GetTempFolder();
// Creates every missing folder of a path (not its last component when
// parentsOnly). True on success or when they already exist.
bool CreateFolders(const std::wstring& path, bool parentsOnly);
// Creates a new, empty file of its own in `folder`, named prefix, six
// random characters, suffix. The creation is exclusive: an existing file is
// never opened, so two callers (or an older file) cannot share a name.
// True with the file's path; false (GetLastError tells why: EINVAL for a
// prefix or suffix holding a separator, else the system's reason) with
// `path` empty.
bool CreateUniqueFile(const std::wstring& folder, const std::wstring& prefix, const std::wstring& suffix,
                      std::wstring& path);
// The path separator of this platform.
constexpr wchar_t kPathSeparator = L'/';
}  // namespace platform

#endif
