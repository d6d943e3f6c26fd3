// Hexadecimal text in tests: bytes as digits and back, and the tag a
// fixture's file name takes from its recipe.
#ifndef SUTURA_TESTS_TOOLS_HEX_H
#define SUTURA_TESTS_TOOLS_HEX_H

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace testtools {

// Two lower-case digits a byte.
inline std::string Hex(const std::vector<uint8_t>& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes.size());
    for (uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

// Pairs of hex digits; blanks between the pairs are skipped.
inline std::vector<uint8_t> FromHex(const std::string& hex)
{
    std::vector<uint8_t> bytes;
    std::string digits;
    for (char c : hex) {
        if (c == ' ') continue;
        digits += c;
        if (digits.size() == 2) {
            bytes.push_back(static_cast<uint8_t>(std::stoul(digits, nullptr, 16)));
            digits.clear();
        }
    }
    return bytes;
}

// The recipe's hash in hex: a fixture made by another recipe gets another
// file name.
inline std::string RecipeTag(const std::string& recipe)
{
    std::ostringstream out;
    out << std::hex << std::hash<std::string>()(recipe);
    return out.str();
}

}  // namespace testtools

#endif
