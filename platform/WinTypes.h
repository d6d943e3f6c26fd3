// Windows-style scalar types, handles and constants used across the system.
#ifndef SUTURA_PLATFORM_WIN_TYPES_H
#define SUTURA_PLATFORM_WIN_TYPES_H

#include <cstdint>

#include "sutura/SuturaTypes.h"

typedef uint8_t BYTE;
typedef uint16_t WORD;
// Exactly 32 bits, where unsigned long may have 64; the wrap of GetTickCount depends on it.
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint32_t UINT;
typedef int BOOL;
typedef wchar_t WCHAR;
typedef const wchar_t* LPCWSTR;
typedef wchar_t* LPWSTR;
typedef const char* LPCSTR;
typedef char* LPSTR;
typedef void* HANDLE;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// Both views share the same eight bytes. On a little-endian machine a QuadPart of 0x100000002
// reads as LowPart 2 and HighPart 1.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu

#endif
