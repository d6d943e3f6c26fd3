// Big-endian byte packing, four-character codes, memory helpers and
// overflow-checked arithmetic.
#ifndef SUTURA_AP4_CORE_AP4_UTILS_H
#define SUTURA_AP4_CORE_AP4_UTILS_H

#include <cstring>

#include "ap4/core/Ap4Types.h"

// Four-character code: AP4_ATOM_TYPE('m','o','o','v'). Each argument is
// taken as one byte, so negative chars (e.g. '\251') do not smear into the
// neighbouring bytes. Usable in constant expressions and case labels.
#define AP4_ATOM_TYPE(a, b, c, d)                                        \
    ((static_cast<AP4_UI32>(static_cast<AP4_UI08>(a)) << 24) |           \
     (static_cast<AP4_UI32>(static_cast<AP4_UI08>(b)) << 16) |           \
     (static_cast<AP4_UI32>(static_cast<AP4_UI08>(c)) << 8) |            \
     (static_cast<AP4_UI32>(static_cast<AP4_UI08>(d))))

inline void AP4_CopyMemory(void* dst, const void* src, AP4_Size size)
{
    if (size) std::memmove(dst, src, size);
}

inline void AP4_SetMemory(void* dst, int c, AP4_Size size)
{
    if (size) std::memset(dst, c, size);
}

inline int AP4_CompareMemory(const void* a, const void* b, AP4_Size size)
{
    return size ? std::memcmp(a, b, size) : 0;
}

inline AP4_UI16 AP4_BytesToUInt16BE(const unsigned char* bytes)
{
    return static_cast<AP4_UI16>((static_cast<AP4_UI16>(bytes[0]) << 8) | bytes[1]);
}

inline AP4_UI32 AP4_BytesToUInt24BE(const unsigned char* bytes)
{
    return (static_cast<AP4_UI32>(bytes[0]) << 16) | (static_cast<AP4_UI32>(bytes[1]) << 8) |
           static_cast<AP4_UI32>(bytes[2]);
}

inline AP4_UI32 AP4_BytesToUInt32BE(const unsigned char* bytes)
{
    return (static_cast<AP4_UI32>(bytes[0]) << 24) | (static_cast<AP4_UI32>(bytes[1]) << 16) |
           (static_cast<AP4_UI32>(bytes[2]) << 8) | static_cast<AP4_UI32>(bytes[3]);
}

inline AP4_UI64 AP4_BytesToUInt64BE(const unsigned char* bytes)
{
    return (static_cast<AP4_UI64>(AP4_BytesToUInt32BE(bytes)) << 32) |
           static_cast<AP4_UI64>(AP4_BytesToUInt32BE(bytes + 4));
}

inline void AP4_BytesFromUInt16BE(unsigned char* bytes, AP4_UI16 value)
{
    bytes[0] = static_cast<unsigned char>(value >> 8);
    bytes[1] = static_cast<unsigned char>(value);
}

// Writes the low 24 bits of value.
inline void AP4_BytesFromUInt24BE(unsigned char* bytes, AP4_UI32 value)
{
    bytes[0] = static_cast<unsigned char>(value >> 16);
    bytes[1] = static_cast<unsigned char>(value >> 8);
    bytes[2] = static_cast<unsigned char>(value);
}

inline void AP4_BytesFromUInt32BE(unsigned char* bytes, AP4_UI32 value)
{
    bytes[0] = static_cast<unsigned char>(value >> 24);
    bytes[1] = static_cast<unsigned char>(value >> 16);
    bytes[2] = static_cast<unsigned char>(value >> 8);
    bytes[3] = static_cast<unsigned char>(value);
}

inline void AP4_BytesFromUInt64BE(unsigned char* bytes, AP4_UI64 value)
{
    AP4_BytesFromUInt32BE(bytes, static_cast<AP4_UI32>(value >> 32));
    AP4_BytesFromUInt32BE(bytes + 4, static_cast<AP4_UI32>(value));
}

// out = a + b; false (out untouched) when the sum does not fit 64 bits.
inline bool AP4_CheckedAdd(AP4_UI64 a, AP4_UI64 b, AP4_UI64& out)
{
    if (a > UINT64_MAX - b) return false;
    out = a + b;
    return true;
}

// out = a * b; false (out untouched) when the product does not fit 64 bits.
inline bool AP4_CheckedMul(AP4_UI64 a, AP4_UI64 b, AP4_UI64& out)
{
    if (a != 0 && b > UINT64_MAX / a) return false;
    out = a * b;
    return true;
}

// a + b, held at the largest value instead of wrapping.
inline AP4_UI64 AP4_SaturatingAdd(AP4_UI64 a, AP4_UI64 b)
{
    AP4_UI64 sum = 0;
    return AP4_CheckedAdd(a, b, sum) ? sum : UINT64_MAX;
}

// a + b, held at the largest or smallest value instead of wrapping.
inline AP4_SI64 AP4_SaturatingAdd(AP4_SI64 a, AP4_SI64 b)
{
    AP4_SI64 sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? INT64_MAX : INT64_MIN;
}

#endif
