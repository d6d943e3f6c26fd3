// Code-page conversion. The "ANSI code page" (CP_ACP) is UTF-8 here.
#ifndef SUTURA_PLATFORM_CODE_PAGE_H
#define SUTURA_PLATFORM_CODE_PAGE_H

#include <string>

#include "platform/WinTypes.h"

#define CP_ACP 0u
#define CP_UTF8 65001u
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_ERR_INVALID_CHARS 0x00000080u

// Same contract as the Windows calls: a length of -1 means NUL-terminated
// (the NUL is converted and counted); a destination size of 0 asks for the
// size needed. Returns 0 on failure (GetLastError tells why: EINVAL for a
// bad argument or code page, ENOBUFS when the destination is too small,
// EILSEQ for invalid input under MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS).
// Without those flags invalid input becomes U+FFFD. WideCharToMultiByte
// takes either flag; defaultChar is not used (U+FFFD is the replacement),
// and with CP_UTF8 defaultChar and usedDefaultChar must be null.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceLength, LPWSTR destination,
                        int destinationSize);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceLength, LPSTR destination,
                        int destinationSize, LPCSTR defaultChar, BOOL* usedDefaultChar);

namespace platform {
// Convenience forms; invalid input becomes U+FFFD.
std::string WideToUtf8(const std::wstring& text);
std::string WideToUtf8(const wchar_t* text);
std::wstring Utf8ToWide(const std::string& text);
std::wstring Utf8ToWide(const char* text);
}  // namespace platform

#endif
