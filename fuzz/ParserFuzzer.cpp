// SPDX-License-Identifier: MIT
// Fuzzes the parameter parser against properties that need no second copy of
// it. The first byte picks the property; the rest is the text's material.
#include "parse/HexUnit.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Require(bool holds)
{
    if (!holds) {
        std::abort();
    }
}

// One to nine decimal digits: the standard conversion's value.
void CheckDecimalDigits(std::string_view material)
{
    std::string digits;
    for (const char byte : material.substr(0, 9)) {
        digits += static_cast<char>('0' + static_cast<unsigned char>(byte) % 10);
    }
    if (digits.empty()) {
        return;
    }
    std::int32_t expected = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), expected);
    Require(hexunit::DecStrToInt(digits) == expected);
    Require(hexunit::ParamToInt(digits) == expected);
}

// 'H' and one to eight hexadecimal digits: the standard conversion, taken as
// 32-bit signed.
void CheckHexDigits(std::string_view material)
{
    constexpr std::string_view kHexDigits = "0123456789abcdefABCDEF";
    std::string digits;
    for (const char byte : material.substr(0, 8)) {
        digits += kHexDigits[static_cast<unsigned char>(byte) % kHexDigits.size()];
    }
    if (digits.empty()) {
        return;
    }
    std::uint32_t value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    const auto expected = static_cast<std::int32_t>(value);
    Require(hexunit::HexStrToInt(digits) == expected);
    Require(hexunit::ParamToInt("H" + digits) == expected);
    Require(hexunit::ParamToInt("h" + digits) == expected);
}

// Spaces, a sign, one to nine digits and then a stray character: the digits'
// positive value, whatever follows.
void CheckStrayCharacter(std::string_view material)
{
    if (material.size() < 4) {
        return;
    }
    const auto at = [&](std::size_t index) { return static_cast<unsigned char>(material[index]); };
    std::string text(at(0) % 4, ' ');
    text += std::string_view("\0+-", 3).substr(at(1) % 3, 1);
    if (text.back() == '\0') {
        text.pop_back();
    }
    const std::size_t digitCount = 1 + at(2) % 9;
    std::string digits;
    for (std::size_t index = 0; index < digitCount && 3 + index < material.size(); ++index) {
        // A leading 0 could start the "0x" form.
        digits += static_cast<char>(index == 0 ? '1' + at(3 + index) % 9 : '0' + at(3 + index) % 10);
    }
    const std::size_t strayAt = 3 + digits.size();
    char stray = strayAt < material.size() ? material[strayAt] : '.';
    if (stray >= '0' && stray <= '9') {
        stray = '.';
    }
    text += digits;
    text += stray;
    if (strayAt + 1 < material.size()) {
        text += material.substr(strayAt + 1);
    }
    std::int32_t expected = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), expected);
    Require(hexunit::DecStrToInt(text) == expected);
    Require(hexunit::ParamToInt(text) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::string_view material(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
        // Any text at all converts to some value, without undefined behaviour.
        static_cast<void>(hexunit::ParamToInt(material));
        static_cast<void>(hexunit::HexStrToInt(material));
        static_cast<void>(hexunit::DecStrToInt(material));
        break;
    case 1:
        CheckDecimalDigits(material);
        break;
    case 2:
        CheckHexDigits(material);
        break;
    default:
        CheckStrayCharacter(material);
        break;
    }
    return 0;
}
