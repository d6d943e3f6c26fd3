/*
 * Checks conversions between UTF-8 and wide strings at two levels: the raw calls
 * MultiByteToWideChar and WideCharToMultiByte, and the string helpers platform::Utf8ToWide and
 * WideToUtf8. The expected values need a wchar_t that holds a whole code point, so an emoji is one
 * element and not a surrogate pair. Failures show as a result of 0 with an errno value such as
 * ENOBUFS or EILSEQ in GetLastError. The tests go from valid text through buffer sizes and
 * malformed input to refused arguments.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/CodePage.h"
#include "platform/File.h"

namespace {

// "Zoë 東京 🎬": one-, two-, three- and four-byte forms.
const char kUtf8[] = "Zo\xC3\xAB \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x8E\xAC";
// Eight characters and a NUL, against 2 + 2 + 1 + 3 + 3 + 1 + 4 = 16 bytes and a NUL in kUtf8. The
// counts 8, 9, 16 and 17 in the length tests follow from these two literals and must change with
// them.
const wchar_t kWide[] = L"Zo\u00EB \u6771\u4EAC \U0001F3AC";

// Converts in two calls: the first passes no buffer and gets the size needed, the second fills a
// string of exactly that size. The explicit length keeps embedded NULs and leaves the terminator
// out of the count. A failed size query gives 0, which skips the second call and returns an empty
// string.
std::wstring ToWide(const std::string& text, DWORD flags = 0)
{
    int size = MultiByteToWideChar(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(size), L'\0');
    if (size > 0) {
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), &out[0], size), size);
    }
    return out;
}

TEST(PlatformCodePage, RoundTripsThroughBothCodePages)
{
    // CP_ACP has to act as UTF-8 here, which is why the same literals serve for both code pages.
    for (UINT codePage : {CP_ACP, CP_UTF8}) {
        SCOPED_TRACE(codePage);
        wchar_t wide[32];
        const int wideCount = MultiByteToWideChar(codePage, 0, kUtf8, -1, wide, 32);
        // An assertion rather than an expectation, because the next line reads the buffer up to
        // its NUL and a failed conversion need not have written one.
        ASSERT_EQ(wideCount, static_cast<int>(std::size(kWide)));  // the NUL is counted
        EXPECT_EQ(std::wstring(wide), kWide);
        char narrow[32];
        const int narrowCount = WideCharToMultiByte(codePage, 0, wide, -1, narrow, 32, nullptr, nullptr);
        ASSERT_EQ(narrowCount, static_cast<int>(sizeof(kUtf8)));
        EXPECT_STREQ(narrow, kUtf8);
    }
    EXPECT_EQ(platform::Utf8ToWide(kUtf8), kWide);
    EXPECT_EQ(platform::Utf8ToWide(std::string(kUtf8)), kWide);
    EXPECT_EQ(platform::WideToUtf8(kWide), kUtf8);
    EXPECT_EQ(platform::WideToUtf8(std::wstring(kWide)), kUtf8);
    // The length 3 is given because a string built from the bare literal would end after the a.
    // The overload has to go by size() and carry the NUL across.
    EXPECT_EQ(platform::Utf8ToWide(std::string("a\0b", 3)), std::wstring(L"a\0b", 3));
    EXPECT_EQ(platform::Utf8ToWide(static_cast<const char*>(nullptr)), L"");
    EXPECT_EQ(platform::WideToUtf8(static_cast<const wchar_t*>(nullptr)), "");

    // The edges of each encoded length.
    const struct {
        // C2 80 decodes as (2 << 6) | 0 = 0x80, the smallest value that two bytes may carry. The
        // rows for 0xD7FF and 0xE000 lie on either side of the surrogates, which have no valid
        // UTF-8 form.
        const char* utf8;
        char32_t value;
    } edges[] = {{"\x7F", 0x7F},
                 {"\xC2\x80", 0x80},
                 {"\xDF\xBF", 0x7FF},
                 {"\xE0\xA0\x80", 0x800},
                 {"\xED\x9F\xBF", 0xD7FF},
                 {"\xEE\x80\x80", 0xE000},
                 {"\xEF\xBF\xBF", 0xFFFF},
                 {"\xF0\x90\x80\x80", 0x10000},
                 {"\xF4\x8F\xBF\xBF", 0x10FFFF}};
    for (const auto& edge : edges) {
        const std::wstring wide(1, static_cast<wchar_t>(edge.value));
        // With the strict flag, an edge value wrongly taken for malformed comes back as an empty
        // string.
        EXPECT_EQ(ToWide(edge.utf8, MB_ERR_INVALID_CHARS), wide) << std::hex << edge.value;
        EXPECT_EQ(platform::WideToUtf8(wide), edge.utf8) << std::hex << edge.value;
    }
}

TEST(PlatformCodePage, FollowsTheLengthContract)
{
    // Size queries, with and without the NUL.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, kUtf8, -1, nullptr, 0), 9);
    // Z and o give one character each, and the lone C3 becomes one replacement character: 3.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, kUtf8, 3, nullptr, 0), 3);  // "Zo" and half an ë
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, kWide, -1, nullptr, 0, nullptr, nullptr), 17);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, kWide, 8, nullptr, 0, nullptr, nullptr), 16);

    // Exactly enough room, then one short.
    std::vector<wchar_t> wide(10, L'#');
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, kUtf8, -1, wide.data(), 9), 9);
    EXPECT_EQ(std::wstring(wide.data()), kWide);
    // The tenth element lies beyond the room of nine that was passed, so the surviving # shows
    // that the call kept within it.
    EXPECT_EQ(wide[9], L'#');
    SetLastError(0);
    // Eight elements would hold the text but not the NUL that a length of -1 includes. The result
    // is 0, not a partial count.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, kUtf8, -1, wide.data(), 8), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOBUFS));
    std::vector<char> narrow(18, '#');
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, kWide, 8, narrow.data(), 16, nullptr, nullptr), 16);
    EXPECT_EQ(std::string(narrow.data(), 16), kUtf8);
    EXPECT_EQ(narrow[16], '#');  // an explicit length brings no NUL
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, kWide, -1, narrow.data(), 16, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOBUFS));

    // An embedded NUL is just a character.
    wchar_t pair[3] = {L'#', L'#', L'#'};
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\0b", 3, pair, 3), 3);
    EXPECT_EQ(std::wstring(pair, 3), std::wstring(L"a\0b", 3));
}

// Pins how many U+FFFD malformed input yields: one for a cut-off sequence that was valid so far,
// otherwise one per byte. E6 9D at the end is such a beginning and gives one. ED A0 80 gives
// three, because A0 cannot follow ED and so no byte joins another. The character that cuts a
// sequence short is decoded afresh.
TEST(PlatformCodePage, InvalidUtf8BecomesReplacementOrFails)
{
    const struct {
        const char* name;
        std::string input;
        std::wstring lenient;
    } cases[] = {
        {"stray continuation", "a\x80z", L"a\uFFFDz"},
        {"never a lead byte", "\xFF\xC0\xC1\xF5", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"overlong two-byte", "\xC0\xAF", L"\uFFFD\uFFFD"},
        {"overlong three-byte", "\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD"},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"surrogate", "\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"truncated at the end", "z\xE6\x9D", L"z\uFFFD"},
        {"truncated before ASCII", "\xF0\x9F\x8Ez", L"\uFFFDz"},
        {"truncated before a lead", "\xE6\xE6\x9D\xB1", L"\uFFFD\u6771"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ToWide(c.input), c.lenient);
        EXPECT_EQ(platform::Utf8ToWide(c.input), c.lenient);
        // The longest result has four characters, so lack of room cannot be what makes the strict
        // call fail.
        wchar_t out[8];
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.input.data(), static_cast<int>(c.input.size()),
                                      out, 8),
                  0);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EILSEQ));
    }
}

TEST(PlatformCodePage, InvalidWideCharactersBecomeReplacementOrFail)
{
    // Both ends of the surrogate range, the first value past U+10FFFF, and a value with all bits
    // set.
    for (wchar_t bad : {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDFFF), static_cast<wchar_t>(0x110000),
                        static_cast<wchar_t>(-1)}) {
        SCOPED_TRACE(static_cast<long>(bad));
        const wchar_t text[] = {L'a', bad, L'b'};
        char out[8] = {};
        // One byte for a, three for U+FFFD and one for b make 5.
        EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, 3, out, 8, nullptr, nullptr), 5);
        // The literal is split because b is a hex digit and would otherwise be read as part of the
        // escape before it.
        EXPECT_EQ(std::string(out, 5),
                  "a\xEF\xBF\xBD"
                  "b");
        EXPECT_EQ(platform::WideToUtf8(std::wstring(text, 3)),
                  "a\xEF\xBF\xBD"
                  "b");
        BOOL usedDefault = FALSE;
        EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, 3, out, 8, nullptr, &usedDefault), 5);
        EXPECT_TRUE(usedDefault);
        // The narrowing call takes either flag as a demand for valid input.
        for (DWORD strict : {WC_ERR_INVALID_CHARS, MB_ERR_INVALID_CHARS}) {
            SetLastError(0);
            EXPECT_EQ(WideCharToMultiByte(CP_UTF8, strict, text, 3, out, 8, nullptr, nullptr), 0);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(EILSEQ));
        }
    }
    // Starts as TRUE so that the FALSE checked below must have been written by the call.
    BOOL usedDefault = TRUE;
    char out[4];
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, L"ok", 2, out, 4, nullptr, &usedDefault), 2);
    EXPECT_FALSE(usedDefault);
}

TEST(PlatformCodePage, BadArgumentsFail)
{
    wchar_t wide[8];
    char narrow[8];
    BOOL usedDefault = FALSE;
    const struct {
        const char* name;
        // The calls run while the array is being built, so the loop sees just their results, and
        // each error code but the last has been overwritten by then. One call is therefore
        // repeated at the end to check EINVAL.
        int result;
    } cases[] = {
        {"other code page", MultiByteToWideChar(1252, 0, "a", 1, wide, 8)},
        {"other code page (wide)", WideCharToMultiByte(1252, 0, L"a", 1, narrow, 8, nullptr, nullptr)},
        {"unknown flag", MultiByteToWideChar(CP_UTF8, 0x1, "a", 1, wide, 8)},
        {"unknown flag (wide)", WideCharToMultiByte(CP_UTF8, 0x400, L"a", 1, narrow, 8, nullptr, nullptr)},
        {"null source", MultiByteToWideChar(CP_UTF8, 0, nullptr, 1, wide, 8)},
        {"null source (wide)", WideCharToMultiByte(CP_UTF8, 0, nullptr, 1, narrow, 8, nullptr, nullptr)},
        {"empty source", MultiByteToWideChar(CP_UTF8, 0, "a", 0, wide, 8)},
        {"length below -1", MultiByteToWideChar(CP_UTF8, 0, "a", -2, wide, 8)},
        {"negative size", MultiByteToWideChar(CP_UTF8, 0, "a", 1, wide, -1)},
        {"null destination", MultiByteToWideChar(CP_UTF8, 0, "a", 1, nullptr, 8)},
        {"null destination (wide)", WideCharToMultiByte(CP_UTF8, 0, L"a", 1, nullptr, 8, nullptr, nullptr)},
        {"default char with UTF-8", WideCharToMultiByte(CP_UTF8, 0, L"a", 1, narrow, 8, "?", nullptr)},
        {"used default with UTF-8", WideCharToMultiByte(CP_UTF8, 0, L"a", 1, narrow, 8, nullptr, &usedDefault)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, 0) << c.name;
    }
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "a", 1, wide, 8), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
}

}  // namespace
