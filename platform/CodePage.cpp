/*
 * Converts between UTF-8 bytes and wide strings, for both the Windows-style calls and the platform
 * helpers. The two calls run the same decoder or encoder twice: the first pass only counts, the
 * second stores, so a size query and a too-small buffer are settled before the destination is
 * touched. The helpers need one pass, since their string grows as output arrives. When decoding,
 * one code point fills one wchar_t; no surrogate pairs are made.
 */
#include "platform/CodePage.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>

#include "platform/File.h"
#include "platform/Utf8.h"

namespace {

bool IsSupportedCodePage(UINT codePage)
{
    return codePage == CP_ACP || codePage == CP_UTF8;
}

int Fail(DWORD error)
{
    SetLastError(error);
    return 0;
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source, int sourceLength, LPWSTR destination,
                        int destinationSize)
{
    // Unknown flags are refused, not ignored. A null destination passes only with size 0, the size
    // query.
    if (!IsSupportedCodePage(codePage) || (flags & ~MB_ERR_INVALID_CHARS) != 0 || source == nullptr ||
        sourceLength == 0 || sourceLength < -1 || destinationSize < 0 ||
        (destination == nullptr && destinationSize != 0)) {
        return Fail(EINVAL);
    }
    size_t length = static_cast<size_t>(sourceLength);
    if (sourceLength == -1) {
        length = std::strlen(source);
        // INT_MAX itself is refused because the NUL added below would take the length past an int.
        if (length >= static_cast<size_t>(INT_MAX)) {
            return Fail(EINVAL);
        }
        ++length;  // the terminating NUL is converted too
    }
    const bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;

    // Every byte yields at most one wide character, so the count fits an int.
    size_t needed = 0;
    // Invalid input under the strict flag stops here, which is why the second pass goes unchecked.
    // The bytes C3 A9 with length -1 make length 3 and needed 2: one character and the NUL.
    if (!platform::detail::DecodeUtf8(source, length, strict, [&needed](char32_t) { ++needed; })) {
        return Fail(EILSEQ);
    }
    if (destinationSize == 0) {
        return static_cast<int>(needed);
    }
    if (needed > static_cast<size_t>(destinationSize)) {
        return Fail(ENOBUFS);
    }
    size_t written = 0;
    platform::detail::DecodeUtf8(source, length, strict, [destination, &written](char32_t value) {
        destination[written++] = static_cast<wchar_t>(value);
    });
    return static_cast<int>(written);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source, int sourceLength, LPSTR destination,
                        int destinationSize, LPCSTR defaultChar, BOOL* usedDefaultChar)
{
    const DWORD strictFlags = MB_ERR_INVALID_CHARS | WC_ERR_INVALID_CHARS;
    if (!IsSupportedCodePage(codePage) || (flags & ~strictFlags) != 0 || source == nullptr || sourceLength == 0 ||
        sourceLength < -1 || destinationSize < 0 || (destination == nullptr && destinationSize != 0) ||
        (codePage == CP_UTF8 && (defaultChar != nullptr || usedDefaultChar != nullptr))) {
        return Fail(EINVAL);
    }
    size_t length = static_cast<size_t>(sourceLength);
    if (sourceLength == -1) {
        length = std::wcslen(source);
        if (length >= static_cast<size_t>(INT_MAX)) {
            return Fail(EINVAL);
        }
        ++length;
    }
    const bool strict = (flags & strictFlags) != 0;

    size_t needed = 0;
    bool replaced = false;
    if (!platform::detail::EncodeUtf8(
            source, length, strict, [&needed](char) { ++needed; }, &replaced)) {
        return Fail(EILSEQ);
    }
    // A character can take up to four bytes, so the count may outgrow an int although the source
    // length fits: 600,000,000 such characters need 2,400,000,000 bytes.
    if (needed > static_cast<size_t>(INT_MAX)) {
        return Fail(EOVERFLOW);
    }
    // Set before the size checks, so a size query and an ENOBUFS failure report it too.
    if (usedDefaultChar != nullptr) {
        *usedDefaultChar = replaced ? TRUE : FALSE;
    }
    if (destinationSize == 0) {
        return static_cast<int>(needed);
    }
    if (needed > static_cast<size_t>(destinationSize)) {
        return Fail(ENOBUFS);
    }
    size_t written = 0;
    platform::detail::EncodeUtf8(source, length, strict,
                                 [destination, &written](char byte) { destination[written++] = byte; });
    return static_cast<int>(written);
}

namespace platform {

std::string WideToUtf8(const std::wstring& text)
{
    std::string out;
    // Only a lower bound: text outside ASCII needs more bytes and makes the string grow.
    out.reserve(text.size());
    detail::EncodeUtf8(text.data(), text.size(), false, [&out](char byte) { out.push_back(byte); });
    return out;
}

std::string WideToUtf8(const wchar_t* text)
{
    if (text == nullptr) {
        return std::string();
    }
    std::string out;
    detail::EncodeUtf8(text, std::wcslen(text), false, [&out](char byte) { out.push_back(byte); });
    return out;
}

std::wstring Utf8ToWide(const std::string& text)
{
    std::wstring out;
    // Enough for any input, as a byte never yields more than one wide character.
    out.reserve(text.size());
    detail::DecodeUtf8(text.data(), text.size(), false,
                       [&out](char32_t value) { out.push_back(static_cast<wchar_t>(value)); });
    return out;
}

std::wstring Utf8ToWide(const char* text)
{
    if (text == nullptr) {
        return std::wstring();
    }
    std::wstring out;
    detail::DecodeUtf8(text, std::strlen(text), false,
                       [&out](char32_t value) { out.push_back(static_cast<wchar_t>(value)); });
    return out;
}

}  // namespace platform
