// The wide printf renderer behind the loggers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hostlib/common/WideFormat.h"

namespace {

using ZDCommon::internal::Format;

// One rendering with its expected UTF-8 text. The call's source text is kept so that a failure
// names the format and arguments rather than just two strings.
struct Case {
    const char* call;
    std::string expected;
    std::string actual;
};

// The arguments are used twice but evaluated once, since # only turns them into text. Format
// therefore runs while the list is being built, before ExpectAll compares anything.
#define CASE(expected, ...) Case{#__VA_ARGS__, expected, Format(__VA_ARGS__)}

void ExpectAll(const std::vector<Case>& cases)
{
    for (const Case& c : cases) EXPECT_EQ(c.expected, c.actual) << c.call;
}

// The conversions the system's own messages use, with the values at their
// edges, and one message combining them so misread argument sizes show.
TEST(CommonFormat, SystemConversionsAtEdgeValues)
{
    // A typed variable, so that a pointer of the right type goes through the variable arguments.
    const wchar_t* nullText = nullptr;
    ExpectAll({
        CASE("-2147483648", L"%d", INT_MIN),
        CASE("2147483647", L"%d", INT_MAX),
        CASE("0", L"%d", 0),
        CASE("4294967295", L"%u", UINT32_MAX),
        CASE("18446744073709551615", L"%I64u", UINT64_MAX),
        CASE("0", L"%I64u", uint64_t{0}),
        CASE("80004004", L"%.8X", 0x80004004u),
        CASE("0000000A", L"%.8X", 0xAu),
        CASE(u8"Größe – 日本 🎬", L"%s", L"Größe – 日本 🎬"),
        CASE("[]", L"[%s]", L""),
        CASE("(null)", L"%s", nullText),
        CASE(u8"segment 4294967295 of 18446744073709551615 failed: 0x80004004 (Zoë) -2147483648",
             L"segment %u of %I64u failed: 0x%.8X (%s) %d", UINT32_MAX, UINT64_MAX, 0x80004004u, L"Zoë", INT_MIN),
    });
}

TEST(CommonFormat, IntegerFlagsWidthsAndSizes)
{
    // A negative width from * means left alignment, so -4 gives "7   |", and a negative precision
    // counts as none. Short sizes cut the value: 65541 under %hu is 65541 - 65536 = 5. Where a 7
    // follows a sized conversion, it comes out right only if the one before took exactly its own
    // argument. Limits of long and size_t are computed because their widths depend on the
    // platform.
    ExpectAll({
        CASE("   42", L"%5d", 42),
        CASE("42   |", L"%-5d|", 42),
        CASE("00042", L"%05d", 42),
        CASE("-0042", L"%05d", -42),
        CASE("[+5][ 5][5]", L"[%+d][% d][%+u]", 5, 5, 5u),
        CASE("007", L"%.3d", 7),
        CASE("", L"%.0d", 0),
        CASE("   7", L"%*d", 4, 7),
        CASE("7   |", L"%*d|", -4, 7),
        CASE("  007", L"%*.*d", 5, 3, 7),
        CASE("7", L"%.*d", -1, 7),
        CASE("-3", L"%i", -3),
        CASE("10 010", L"%o %#o", 8u, 8u),
        CASE("ff 0XFF", L"%x %#X", 255u, 255u),
        CASE("-1 255", L"%hhd %hhu", 255, 255),
        CASE("-1 5", L"%hd %hu", 65535, 65541),
        CASE(std::to_string(LONG_MIN), L"%ld", LONG_MIN),
        CASE(std::to_string(ULONG_MAX), L"%lu", ULONG_MAX),
        CASE("-9223372036854775808", L"%lld", LLONG_MIN),
        CASE("-2147483648 7", L"%I32d %d", INT32_MIN, 7),
        CASE("ffffffff 7", L"%I32x %d", UINT32_MAX, 7),
        CASE("-9223372036854775808 7", L"%I64d %d", INT64_MIN, 7),
        CASE("10000000000 7", L"%I64x %d", uint64_t{1} << 40, 7),
        CASE(std::to_string(SIZE_MAX) + " 7", L"%Iu %d", SIZE_MAX, 7),
        CASE(std::to_string(SIZE_MAX), L"%zu", SIZE_MAX),
        CASE(std::to_string(INTMAX_MIN), L"%jd", INTMAX_MIN),
        CASE("-5", L"%td", ptrdiff_t{-5}),
        CASE("9", L"%wd", 9),
    });
}

TEST(CommonFormat, CharactersAndStrings)
{
    const char* nullNarrow = nullptr;
    const wchar_t* nullWide = nullptr;
    // Width and precision count characters, not bytes: 日本 takes six bytes in UTF-8, yet %4s adds
    // two blanks and %.2hs keeps both characters. Plain %s is wide and %S narrow, but an l, w or h
    // prefix decides over that. Precision also cuts the text shown for null, giving "(nu". A
    // broken narrow sequence becomes one replacement character as a whole, as with the three bytes
    // E0 80 AF.
    ExpectAll({
        CASE(u8"é € ✓", L"%c %lc %wc", L'é', L'€', L'✓'),
        CASE("A B C", L"%hc %C %hC", 'A', 'B', 'C'),
        CASE("W", L"%lC", L'W'),
        CASE("  x|x  |", L"%3c|%-3c|", L'x', L'x'),
        CASE("wide wide narrow narrow", L"%ls %ws %hs %S", L"wide", L"wide", "narrow", "narrow"),
        CASE("w n", L"%lS %hS", L"w", "n"),
        CASE(u8"Zoë 東京", L"%hs", u8"Zoë 東京"),
        CASE(u8"日本", L"%.2s", L"日本語"),
        CASE(u8"日本", L"%.2hs", u8"日本語"),
        CASE(u8"  日本|日本  |", L"%4s|%-4S|", L"日本", u8"日本"),
        CASE("   ab", L"%5s", L"ab"),
        CASE("(null) (null)", L"%S %ls", nullNarrow, nullWide),
        CASE("(nu", L"%.3s", nullWide),
        CASE(u8"🎬", L"%s", L"\xD83C\xDFAC"),             // a surrogate pair is one character
        CASE(u8"\uFFFD\uFFFD", L"%s", L"\xDC00\x110000"),  // no valid character
        CASE(u8"a\uFFFDb\uFFFD", L"%hs", "a\xFF" "b\xE2\x82"),
        CASE(u8"\uFFFD|\uFFFD|", L"%hs|%hs|", "\xE0\x80\xAF", "\xED\xA0\x80"),  // overlong, surrogate
        CASE(u8"\uFFFD|\uFFFD", L"%c|%C", 0xD800, 0xE9),
    });
}

TEST(CommonFormat, FloatingPoint)
{
    // The integers after %Lf and %f check that the argument before them was read at its full size,
    // as long double is wider than double on some platforms. The float 2.5f arrives as a double
    // through the variable arguments.
    ExpectAll({
        CASE("1.500000", L"%f", 1.5),
        CASE("3.14", L"%.2f", 3.14159),
        CASE("     3.142|3.1       |", L"%10.3f|%-10.1f|", 3.14159, 3.14159),
        CASE("+1.0 3.", L"%+.1f %#.0f", 1.0, 3.0),
        CASE("1.234568e+04 1.234568E+04", L"%e %E", 12345.678, 12345.678),
        CASE("0.0001 1E-10", L"%g %G", 0.0001, 1e-10),
        CASE("2.000000", L"%F", 2.0),
        CASE("0x1p+0 0X1P+0", L"%a %A", 1.0, 1.0),
        CASE("2.500000 7", L"%Lf %d", 2.5L, 7),
        CASE("1 2.500000 3", L"%d %f %d", 1, 2.5f, 3),
    });
}

TEST(CommonFormat, PointersPercentAndCount)
{
    // Pointers are printed at full width in uppercase without a prefix. With 8-byte pointers that
    // is 16 digits, so 12 zeros stand before ABCD.
    const std::string zeros(sizeof(void*) * 2 - 4, '0');
    int count = -1;
    ExpectAll({
        CASE(zeros + "ABCD", L"%p", reinterpret_cast<void*>(uintptr_t{0xABCD})),
        CASE(zeros + "0000", L"%p", static_cast<void*>(nullptr)),
        CASE("100% %", L"100%% %%"),
        CASE("ab5", L"a%nb%d", &count, 5),
    });
    // The conversion still uses up its argument, since the %d after it prints 5, but it puts
    // nothing in the output and leaves the target at -1.
    EXPECT_EQ(-1, count) << "%n must never write";
}

// Unknown conversions and formats that stop inside a conversion are copied
// as written, and the text around them is kept.
TEST(CommonFormat, MalformedConversionsAreCopied)
{
    ExpectAll({
        CASE("%y", L"%y"),
        CASE("[%-5y] 5", L"[%-5y] %d", 5),
        CASE("%I6d", L"%I6d"),
        CASE("abc%", L"abc%"),
        CASE("abc%-05", L"abc%-05"),
        CASE("x%.", L"x%."),
        CASE("%I64", L"%I64"),
        CASE("7 %ll", L"%d %ll", 7),
        CASE(u8"Größe 3 %é", L"Größe %d %é", 3),
    });
}

TEST(CommonFormat, HugeWidthIsLimited)
{
    // The width doesn't fit in an int and is held to kMaxFieldWidth. The total is that many
    // characters for the number plus the bar and the x, and the large precision cuts nothing.
    const std::string text = Format(L"%99999999999d|%.99999999999s", 1, L"x");
    EXPECT_EQ(static_cast<size_t>(ZDCommon::internal::kMaxFieldWidth) + 2, text.size());
    // The digit stands right before the bar, so the padding is on the left even at the limit.
    EXPECT_EQ("1|x", text.substr(text.size() - 3));
}

// Renders twice from one va_list without restarting it. This works only because FormatV reads from
// a copy: after a callee has used va_arg on the list itself, its state is indeterminate for the
// caller.
std::string TwiceFromOneList(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string first = ZDCommon::internal::FormatV(format, args);
    std::string second = ZDCommon::internal::FormatV(format, args);
    va_end(args);
    return first + "|" + second;
}

TEST(CommonFormat, LeavesTheCallersListUnused)
{
    // If the first rendering had moved the list on, the second would start behind the last
    // argument instead of at 1.
    EXPECT_EQ("1 two|1 two", TwiceFromOneList(L"%d %s", 1, L"two"));
}

}  // namespace
