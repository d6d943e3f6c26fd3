// Rendering of wide printf-style formats (Windows runtime conventions) into
// UTF-8 text, for the loggers.
//
// Conventions of the wide family: %s, %ls and %ws take a wide string, %hs and
// %S a narrow (UTF-8) one; %c takes a wide character, %hc and %C a narrow one.
// I64 is 64-bit, I32 32-bit, I pointer-sized; l, ll, z, j and t are the C
// types of this platform, L a long double. A null string prints "(null)";
// string precision counts characters. %n writes nothing (its pointer is
// taken and ignored). %p prints the address as upper-case hexadecimal digits
// filling the pointer's width. An unknown conversion, and a format that ends
// inside a conversion, are copied literally. Widths and precisions are
// limited to kMaxFieldWidth.
//
// These functions may throw std::bad_alloc; callers behind an interface
// catch it.
#ifndef SUTURA_HOSTLIB_COMMON_WIDE_FORMAT_H
#define SUTURA_HOSTLIB_COMMON_WIDE_FORMAT_H

#include <cstdarg>
#include <string>

namespace ZDCommon {
namespace internal {

constexpr int kMaxFieldWidth = 65535;

// Appends the rendering of `format` to `out`; a null format adds nothing.
// `args` is copied, so the caller's list is left as it was.
void AppendFormatV(std::string& out, const wchar_t* format, va_list args);
std::string FormatV(const wchar_t* format, va_list args);
std::string Format(const wchar_t* format, ...);

// Appends wide text as UTF-8; surrogate pairs are joined, other invalid
// values become U+FFFD. A null text adds nothing.
void AppendWide(std::string& out, const wchar_t* text);

}  // namespace internal
}  // namespace ZDCommon

#endif
