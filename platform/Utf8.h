// UTF-8 <-> UTF-32 (wchar_t) conversion shared by the code-page calls and
// the path handling of the file and folder calls.
#ifndef SUTURA_PLATFORM_UTF8_H
#define SUTURA_PLATFORM_UTF8_H

#include <cstddef>
#include <cstdint>
#include <string>

static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32 on this platform");

namespace platform {
namespace detail {

constexpr char32_t kReplacementCharacter = 0xFFFD;

inline bool IsScalarValue(uint32_t value)
{
    return value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
}

// Decodes length bytes, calling sink(char32_t) for each code point. An
// ill-formed sequence (overlong, surrogate, beyond U+10FFFF, truncated, stray
// continuation byte) becomes one U+FFFD per maximal invalid subpart, or,
// when strict, stops the decoding with false.
template <class Sink>
bool DecodeUtf8(const char* text, size_t length, bool strict, Sink&& sink)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < length) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            sink(static_cast<char32_t>(lead));
            ++i;
            continue;
        }
        int needed = 0;
        uint32_t value = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            needed = 1;
            value = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            needed = 2;
            value = lead & 0x0Fu;
            if (lead == 0xE0) {
                low = 0xA0;  // shorter forms are overlong
            } else if (lead == 0xED) {
                high = 0x9F;  // D800-DFFF are surrogates
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            needed = 3;
            value = lead & 0x07u;
            if (lead == 0xF0) {
                low = 0x90;  // overlong
            } else if (lead == 0xF4) {
                high = 0x8F;  // beyond U+10FFFF
            }
        } else {
            if (strict) {
                return false;
            }
            sink(kReplacementCharacter);
            ++i;
            continue;
        }
        size_t next = i + 1;
        int taken = 0;
        while (taken < needed && next < length) {
            const unsigned char trail = bytes[next];
            if (trail < low || trail > high) {
                break;
            }
            low = 0x80;
            high = 0xBF;
            value = (value << 6) | (trail & 0x3Fu);
            ++taken;
            ++next;
        }
        if (taken < needed) {
            if (strict) {
                return false;
            }
            sink(kReplacementCharacter);
            i = next;  // the byte that broke the sequence starts the next one
            continue;
        }
        sink(static_cast<char32_t>(value));
        i = next;
    }
    return true;
}

// Encodes length wide characters, calling sink(char) for each byte. A value
// that is not a Unicode scalar value becomes U+FFFD (and sets *replaced) or,
// when strict, stops the encoding with false.
template <class Sink>
bool EncodeUtf8(const wchar_t* text, size_t length, bool strict, Sink&& sink, bool* replaced = nullptr)
{
    for (size_t i = 0; i < length; ++i) {
        uint32_t value = static_cast<uint32_t>(text[i]);
        if (!IsScalarValue(value)) {
            if (strict) {
                return false;
            }
            if (replaced != nullptr) {
                *replaced = true;
            }
            value = kReplacementCharacter;
        }
        if (value < 0x80) {
            sink(static_cast<char>(value));
        } else if (value < 0x800) {
            sink(static_cast<char>(0xC0 | (value >> 6)));
            sink(static_cast<char>(0x80 | (value & 0x3F)));
        } else if (value < 0x10000) {
            sink(static_cast<char>(0xE0 | (value >> 12)));
            sink(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
            sink(static_cast<char>(0x80 | (value & 0x3F)));
        } else {
            sink(static_cast<char>(0xF0 | (value >> 18)));
            sink(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
            sink(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
            sink(static_cast<char>(0x80 | (value & 0x3F)));
        }
    }
    return true;
}

// Strict conversions for paths: false when the text is not valid.
inline bool WideToUtf8Strict(const wchar_t* text, size_t length, std::string& out)
{
    out.clear();
    return EncodeUtf8(text, length, true, [&out](char byte) { out.push_back(byte); });
}

inline bool Utf8ToWideStrict(const char* text, size_t length, std::wstring& out)
{
    out.clear();
    return DecodeUtf8(text, length, true, [&out](char32_t value) { out.push_back(static_cast<wchar_t>(value)); });
}

}  // namespace detail
}  // namespace platform

#endif
