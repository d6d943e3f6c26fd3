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
// The path separator of this platform.
constexpr wchar_t kPathSeparator = L'/';
}  // namespace platform

#endif
