/*
 * Renders a wide printf-style format into UTF-8. AppendFormatV walks the format: literal runs are
 * transcoded directly, and at each '%' ParseDirective fills a Directive that Render then acts on.
 * Numbers are passed to snprintf through a rebuilt narrow conversion, while characters, strings
 * and pointers are rendered here, so that width and precision count characters and not bytes. All
 * steps draw from one Arguments object, and they must take values in the order of the format:
 * width, precision, then the value itself. Text that is not valid Unicode becomes U+FFFD.
 */
#include "hostlib/common/WideFormat.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <type_traits>

namespace ZDCommon {
namespace internal {
namespace {

constexpr char32_t kReplacement = 0xFFFD;
// Larger than any real string, so a count compared with it never ends a copy early.
constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

enum class Size { kNone, kChar, kShort, kLong, kLongLong, kInt32, kInt64, kPointer, kSize, kMax, kDiff, kWide, kLongDouble };

// One parsed conversion. Flags are only recorded here; how they combine is decided by AppendPadded
// or by snprintf.
struct Directive {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    int width = 0;
    int precision = -1;  // -1: none given
    Size size = Size::kNone;
    wchar_t conversion = 0;
};

// Owns a copy of the caller's argument list.
class Arguments {
public:
    // Wrapping the list in a class lets it be passed by reference, which a bare va_list parameter
    // does not allow portably since it may be an array type. Each Next therefore advances the same
    // list for every function.
    explicit Arguments(va_list args) { va_copy(args_, args); }
    ~Arguments() { va_end(args_); }
    Arguments(const Arguments&) = delete;
    Arguments& operator=(const Arguments&) = delete;

    template <typename T>
    T Next()
    {
        // T has to be the type after default promotion: a char or short passed through "..."
        // arrives as int, and a float as double.
        return va_arg(args_, T);
    }

private:
    va_list args_;
};

// Encodes one code point in one to four bytes, the lead byte carrying the top bits and each later
// byte six more. U+20AC becomes E2 82 AC. There is no range check, so callers pass only values
// that are valid or already replaced.
void AppendCodePoint(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Surrogates, D800 to DFFF, are halves of a UTF-16 pair and not characters, so they are refused
// along with anything above 10FFFF.
bool IsValidScalar(uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// Goes through the unsigned type of the same width first, so a signed wchar_t is not sign-extended
// when widened.
uint32_t WideValue(wchar_t c) { return static_cast<uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(c)); }

// Reads one character from a non-empty wide string.
char32_t NextWide(const wchar_t*& text)
{
    const uint32_t c = WideValue(*text++);
    if (c >= 0xD800 && c <= 0xDBFF) {
        // Looking one unit ahead stays inside the string: at worst it finds the terminating NUL,
        // which is no low surrogate.
        const uint32_t low = WideValue(*text);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            ++text;
            // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        }
        // Only the unpaired high half is consumed; the unit after it is read as a character of its
        // own by the next call.
        return kReplacement;
    }
    return IsValidScalar(c) ? c : kReplacement;
}

// Reads one character from a non-empty UTF-8 string. A bad sequence yields
// one U+FFFD and consumes the bytes that belonged to it (a byte that cannot
// continue it is left for the next call); the scan never passes a NUL.
char32_t NextUtf8(const unsigned char*& text)
{
    const unsigned lead = *text++;
    if (lead < 0x80) return lead;
    int extra = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    // C0 and C1 are left out because they could only begin an overlong form of ASCII, and leads
    // above F4 would exceed 10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1;
        cp = lead & 0x1F;
        minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2;
        cp = lead & 0x0F;
        minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3;
        cp = lead & 0x07;
        minimum = 0x10000;
    } else {
        return kReplacement;
    }
    for (int i = 0; i < extra; ++i) {
        // A NUL fails this test as well, which is what stops a sequence cut off by the end of the
        // string.
        if ((*text & 0xC0) != 0x80) return kReplacement;
        cp = (cp << 6) | (*text++ & 0x3F);
    }
    // The minimum rejects overlong forms: E0 80 AF decodes to 0x2F, below 0x800, and is replaced.
    // The scalar check catches surrogates written as three bytes.
    return cp >= minimum && IsValidScalar(cp) ? cp : kReplacement;
}

// Returns the number of characters appended, not bytes or wide units, so a surrogate pair counts
// once. The limit is tested before the text is read, so a limit of 0 touches nothing.
size_t AppendWideLimited(std::string& out, const wchar_t* text, size_t maxChars)
{
    size_t count = 0;
    while (count < maxChars && *text != 0) {
        AppendCodePoint(out, NextWide(text));
        ++count;
    }
    return count;
}

// Decodes and encodes again instead of copying bytes, so malformed input cannot reach the output
// and a limit cannot cut a character in half.
size_t AppendUtf8Limited(std::string& out, const char* text, size_t maxChars)
{
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t count = 0;
    while (count < maxChars && *bytes != 0) {
        AppendCodePoint(out, NextUtf8(bytes));
        ++count;
    }
    return count;
}

void AppendWideRange(std::string& out, const wchar_t* begin, const wchar_t* end)
{
    while (begin < end) AppendCodePoint(out, NextWide(begin));
}

// Pads by characters, since the body's size in bytes may be larger: "é" has two bytes but counts
// once, so width 5 adds four spaces. Zeros go only on the left; with '-' the padding is spaces on
// the right, as zeros there would change how a number reads.
void AppendPadded(std::string& out, const std::string& body, size_t bodyChars, const Directive& directive)
{
    const size_t width = static_cast<size_t>(directive.width);
    const size_t padding = width > bodyChars ? width - bodyChars : 0;
    if (!directive.left) out.append(padding, directive.zero ? '0' : ' ');
    out += body;
    if (directive.left) out.append(padding, ' ');
}

// Runs snprintf with a narrow conversion built by this file.
template <typename T>
void AppendPrintf(std::string& out, const char* conversion, T value)
{
    char small[128];
    const int needed = std::snprintf(small, sizeof(small), conversion, value);
    // A negative result is an snprintf error; the conversion then adds nothing.
    if (needed < 0) return;
    const size_t length = static_cast<size_t>(needed);
    if (length < sizeof(small)) {
        out.append(small, length);
        return;
    }
    const size_t start = out.size();
    // One extra byte leaves room for the NUL that snprintf writes; the last resize drops it. A
    // result of 127 characters still fits the small buffer, and 128 takes this path.
    out.resize(start + length + 1);
    std::snprintf(&out[start], length + 1, conversion, value);
    out.resize(start + length);
}

// "%" with the flags, width and precision of `directive`, then `length` and the
// conversion letter.
std::string NarrowConversion(const Directive& directive, const char* length, char letter)
{
    std::string conversion = "%";
    if (directive.left) conversion += '-';
    if (directive.plus) conversion += '+';
    if (directive.space) conversion += ' ';
    if (directive.alternate) conversion += '#';
    if (directive.zero) conversion += '0';
    // A width of 0 means none was given; written out, it would be read as the '0' flag.
    if (directive.width > 0) conversion += std::to_string(directive.width);
    // Precision 0 is kept because it differs from none: "%.0f" prints no decimals, while "%f"
    // prints six.
    if (directive.precision >= 0) {
        conversion += '.';
        conversion += std::to_string(directive.precision);
    }
    conversion += length;
    conversion += letter;
    return conversion;
}

// Limits only the upper end; callers deal with negative values before they get here.
int ClampField(long long value) { return value > kMaxFieldWidth ? kMaxFieldWidth : static_cast<int>(value); }

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Without digits the result is 0 and `p` stays put, so "%d" has no width and "%.f" has precision
// 0.
int ParseNumber(const wchar_t*& p)
{
    int value = 0;
    while (IsDigit(*p)) {
        // Clamping each step keeps the value far from overflow.
        value = ClampField(static_cast<long long>(value) * 10 + (*p - L'0'));
        ++p;
    }
    return value;
}

// Parses what follows a '%' up to and including the conversion character.
// False when the format ends first; `p` is then at the terminating NUL.
bool ParseDirective(const wchar_t*& p, Directive& directive, Arguments& args)
{
    // Flags may come in any order and repeat. A '0' here is a flag, while one after another digit
    // belongs to the width: "%010d" sets the flag, then reads width 10.
    for (;; ++p) {
        if (*p == L'-') {
            directive.left = true;
        } else if (*p == L'+') {
            directive.plus = true;
        } else if (*p == L' ') {
            directive.space = true;
        } else if (*p == L'#') {
            directive.alternate = true;
        } else if (*p == L'0') {
            directive.zero = true;
        } else {
            break;
        }
    }

    if (*p == L'*') {
        ++p;
        // Held as long long so that negating the smallest int does not overflow. A negative width
        // means left-aligned, so -10 becomes the '-' flag with width 10.
        const long long width = args.Next<int>();
        if (width < 0) {
            directive.left = true;
            directive.width = ClampField(-width);
        } else {
            directive.width = ClampField(width);
        }
    } else {
        directive.width = ParseNumber(p);
    }

    if (*p == L'.') {
        ++p;
        if (*p == L'*') {
            ++p;
            const int precision = args.Next<int>();
            // A negative precision from an argument counts as none given, unlike ".0".
            directive.precision = precision < 0 ? -1 : ClampField(precision);
        } else {
            directive.precision = ParseNumber(p);
        }
    }

    switch (*p) {
    case L'h':
        ++p;
        if (*p == L'h') {
            ++p;
            directive.size = Size::kChar;
        } else {
            directive.size = Size::kShort;
        }
        break;
    case L'l':
        ++p;
        if (*p == L'l') {
            ++p;
            directive.size = Size::kLongLong;
        } else {
            directive.size = Size::kLong;
        }
        break;
    case L'I':
        // The tests run left to right and stop at the first mismatch, so p[2] is not read when
        // p[1] is already the NUL.
        if (p[1] == L'3' && p[2] == L'2') {
            p += 3;
            directive.size = Size::kInt32;
        } else if (p[1] == L'6' && p[2] == L'4') {
            p += 3;
            directive.size = Size::kInt64;
        } else {
            ++p;
            directive.size = Size::kPointer;
        }
        break;
    case L'z':
        ++p;
        directive.size = Size::kSize;
        break;
    case L'j':
        ++p;
        directive.size = Size::kMax;
        break;
    case L't':
        ++p;
        directive.size = Size::kDiff;
        break;
    case L'w':
        ++p;
        directive.size = Size::kWide;
        break;
    case L'L':
        ++p;
        directive.size = Size::kLongDouble;
        break;
    default:
        break;
    }

    if (*p == 0) return false;
    directive.conversion = *p++;
    return true;
}

// Takes the argument at the size the modifier names and widens it, so a single "ll" conversion
// prints every size. Reading at the wrong size would put all later arguments out of step.
long long NextSigned(Size size, Arguments& args)
{
    switch (size) {
    case Size::kChar:
        // Narrowed after promotion, as the modifier asks: 300 with hh prints as 44.
        return static_cast<signed char>(args.Next<int>());
    case Size::kShort:
        return static_cast<short>(args.Next<int>());
    case Size::kLong:
        return args.Next<long>();
    case Size::kLongLong:
        return args.Next<long long>();
    case Size::kInt32:
        return args.Next<int32_t>();
    case Size::kInt64:
        return args.Next<int64_t>();
    case Size::kPointer:
        return args.Next<intptr_t>();
    case Size::kSize:
        return args.Next<std::make_signed_t<size_t>>();
    case Size::kMax:
        return args.Next<intmax_t>();
    case Size::kDiff:
        return args.Next<ptrdiff_t>();
    // Modifiers without a meaning for integers, such as w or L, read a plain int.
    default:
        return args.Next<int>();
    }
}

unsigned long long NextUnsigned(Size size, Arguments& args)
{
    switch (size) {
    case Size::kChar:
        // Cutting to the narrow type drops the sign extension: -1 passed for "%hhx" prints "ff"
        // and not "ffffffff".
        return static_cast<unsigned char>(args.Next<unsigned>());
    case Size::kShort:
        return static_cast<unsigned short>(args.Next<unsigned>());
    case Size::kLong:
        return args.Next<unsigned long>();
    case Size::kLongLong:
        return args.Next<unsigned long long>();
    case Size::kInt32:
        return args.Next<uint32_t>();
    case Size::kInt64:
        return args.Next<uint64_t>();
    case Size::kPointer:
        return args.Next<uintptr_t>();
    case Size::kSize:
        return args.Next<size_t>();
    case Size::kMax:
        return args.Next<uintmax_t>();
    case Size::kDiff:
        return args.Next<std::make_unsigned_t<ptrdiff_t>>();
    default:
        return args.Next<unsigned>();
    }
}

// The h modifier makes %c/%s narrow and l or w makes them wide; otherwise
// the upper-case letters are the narrow ones.
bool IsNarrow(const Directive& directive, bool upperCase)
{
    if (directive.size == Size::kShort) return true;
    if (directive.size == Size::kLong || directive.size == Size::kWide) return false;
    return upperCase;
}

void RenderCharacter(std::string& out, const Directive& directive, Arguments& args)
{
    char32_t cp = 0;
    if (IsNarrow(directive, directive.conversion == L'C')) {
        const unsigned byte = static_cast<unsigned char>(args.Next<int>());
        // One byte of 0x80 or more is only a fragment of a UTF-8 sequence and stands for no
        // character alone.
        cp = byte < 0x80 ? byte : kReplacement;
    } else {
        const uint32_t value = args.Next<unsigned>();
        cp = IsValidScalar(value) ? value : kReplacement;
    }
    std::string body;
    size_t chars = 0;
    // A NUL character adds nothing to the text.
    if (cp != 0) {
        AppendCodePoint(body, cp);
        chars = 1;
    }
    // For a NUL the count is 0, so the whole width is still padded: "%3c" gives three spaces.
    AppendPadded(out, body, chars, directive);
}

void RenderString(std::string& out, const Directive& directive, Arguments& args)
{
    // With no precision the string runs to its NUL. The limit also cuts the "(null)" text, so
    // "%.3s" with a null pointer prints "(nu".
    const size_t limit = directive.precision < 0 ? kNoLimit : static_cast<size_t>(directive.precision);
    std::string body;
    size_t chars = 0;
    if (IsNarrow(directive, directive.conversion == L'S')) {
        const char* text = args.Next<const char*>();
        chars = AppendUtf8Limited(body, text != nullptr ? text : "(null)", limit);
    } else {
        const wchar_t* text = args.Next<const wchar_t*>();
        chars = AppendWideLimited(body, text != nullptr ? text : L"(null)", limit);
    }
    AppendPadded(out, body, chars, directive);
}

void RenderPointer(std::string& out, const Directive& directive, Arguments& args)
{
    static const char kDigits[] = "0123456789ABCDEF";
    uintptr_t value = reinterpret_cast<uintptr_t>(args.Next<const void*>());
    // Starts as all zeros, two digits for each byte, and is filled from the right until the value
    // runs out. With 64-bit pointers, 0x1A2B gives "0000000000001A2B".
    std::string body(sizeof(uintptr_t) * 2, '0');
    for (size_t i = body.size(); i > 0 && value != 0; --i) {
        body[i - 1] = kDigits[value & 0xF];
        value >>= 4;
    }
    AppendPadded(out, body, body.size(), directive);
}

// False for a conversion this renderer does not know.
bool Render(std::string& out, const Directive& directive, Arguments& args)
{
    const wchar_t c = directive.conversion;
    switch (c) {
    case L'd':
    case L'i':
        // The parsed size decides only how the argument is read; the "ll" matches the widened
        // value that is passed on. The temporary string lives until the call has returned.
        AppendPrintf(out, NarrowConversion(directive, "ll", static_cast<char>(c)).c_str(),
                     NextSigned(directive.size, args));
        return true;
    case L'u':
    case L'o':
    case L'x':
    case L'X':
        AppendPrintf(out, NarrowConversion(directive, "ll", static_cast<char>(c)).c_str(),
                     NextUnsigned(directive.size, args));
        return true;
    case L'e':
    case L'E':
    case L'f':
    case L'F':
    case L'g':
    case L'G':
    case L'a':
    case L'A':
        // A long double may take up a different amount of the argument list than a double, so it
        // needs both its own read and the "L" modifier.
        if (directive.size == Size::kLongDouble) {
            AppendPrintf(out, NarrowConversion(directive, "L", static_cast<char>(c)).c_str(), args.Next<long double>());
        } else {
            AppendPrintf(out, NarrowConversion(directive, "", static_cast<char>(c)).c_str(), args.Next<double>());
        }
        return true;
    case L'c':
    case L'C':
        RenderCharacter(out, directive, args);
        return true;
    case L's':
    case L'S':
        RenderString(out, directive, args);
        return true;
    case L'p':
        RenderPointer(out, directive, args);
        return true;
    case L'n':
        // Counting into the caller's memory is never done; the pointer is
        // taken so the arguments after it stay in step.
        args.Next<void*>();
        return true;
    // Takes no argument and ignores any width or flags, so "%5%" prints a single '%'.
    case L'%':
        out.push_back('%');
        return true;
    // No value is taken for an unknown letter, so the next conversion gets the argument in line.
    default:
        return false;
    }
}

}  // namespace

void AppendFormatV(std::string& out, const wchar_t* format, va_list list)
{
    if (format == nullptr) return;
    Arguments args(list);
    const wchar_t* p = format;
    while (*p != 0) {
        if (*p != L'%') {
            const wchar_t* run = p;
            while (*p != 0 && *p != L'%') ++p;
            // Whole runs are passed on at once, so a surrogate pair in literal text stays
            // together.
            AppendWideRange(out, run, p);
            continue;
        }
        const wchar_t* start = p++;
        Directive directive;
        const bool complete = ParseDirective(p, directive, args);
        // `p` is just past the conversion letter, or at the NUL if the format ended, so this
        // copies exactly what was parsed: "%y" comes out as "%y".
        if (!complete || !Render(out, directive, args)) AppendWideRange(out, start, p);
    }
}

std::string FormatV(const wchar_t* format, va_list args)
{
    std::string out;
    AppendFormatV(out, format, args);
    return out;
}

std::string Format(const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string out;
    // The list has to be closed by va_end even when rendering throws, so the exception is caught,
    // the list ended and the exception passed on.
    try {
        AppendFormatV(out, format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return out;
}

void AppendWide(std::string& out, const wchar_t* text)
{
    if (text != nullptr) AppendWideLimited(out, text, kNoLimit);
}

}  // namespace internal
}  // namespace ZDCommon
