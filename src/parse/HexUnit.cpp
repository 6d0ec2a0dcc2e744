// SPDX-License-Identifier: MIT
#include "HexUnit.hpp"

#include <cstddef>

namespace hexunit {
namespace {

// The digit's value in the given base, or -1 when the character is not one.
int DigitValue(unsigned char character, unsigned base)
{
    if (character >= '0' && character <= '9') {
        return character - '0';
    }
    if (base == 16) {
        if (character >= 'a' && character <= 'f') {
            return character - 'a' + 10;
        }
        if (character >= 'A' && character <= 'F') {
            return character - 'A' + 10;
        }
    }
    return -1;
}

// All arithmetic is on 32 bits and wraps; the top bit set means negative.
std::int32_t AsSigned(std::uint32_t value)
{
    return static_cast<std::int32_t>(value);
}

// The text after the 'H': one to eight hexadecimal digits, else 0.
Reading ReadHexDigits(std::string_view digits)
{
    if (digits.empty() || digits.size() > 8) {
        return {0, false};
    }
    std::uint32_t value = 0;
    for (const char character : digits) {
        const int digit = DigitValue(static_cast<unsigned char>(character), 16);
        if (digit < 0) {
            return {0, false};
        }
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return {AsSigned(value), true};
}

Reading ReadGeneralForm(std::string_view text)
{
    std::size_t position = 0;
    while (position < text.size() && text[position] == ' ') {
        ++position;
    }

    bool negative = false;
    if (position < text.size() && (text[position] == '-' || text[position] == '+')) {
        negative = text[position] == '-';
        ++position;
    }

    unsigned base = 10;
    if (position < text.size() && (text[position] == '$' || text[position] == 'x' || text[position] == 'X')) {
        base = 16;
        position += 1;
    } else if (position + 1 < text.size() && text[position] == '0' &&
               (text[position + 1] == 'x' || text[position + 1] == 'X')) {
        base = 16;
        position += 2;
    }

    // Past this bound one more digit could carry the value beyond 32 bits,
    // so the scan stops there instead.
    const std::uint32_t lastSafeValue = base == 10 ? 214748364u : 268435455u;
    const std::size_t firstDigit = position;
    std::uint32_t value = 0;
    for (; position < text.size(); ++position) {
        const int digit = DigitValue(static_cast<unsigned char>(text[position]), base);
        if (digit < 0 || value > lastSafeValue) {
            return {AsSigned(value), false};
        }
        value = value * base + static_cast<std::uint32_t>(digit);
    }
    // The digits all fit 32 bits here; a decimal number must also fit the
    // signed range, where 2147483648 would otherwise pass for its negative.
    constexpr std::uint32_t kLargestMagnitude = 2147483648u;
    const bool fits = negative ? value <= kLargestMagnitude : base == 16 || value < kLargestMagnitude;
    return {AsSigned(negative ? 0u - value : value), position > firstDigit && fits};
}

}  // namespace

std::int32_t ParamToInt(std::string_view text)
{
    return ReadParam(text).value;
}

std::int32_t HexStrToInt(std::string_view digits)
{
    return ReadHexDigits(digits).value;
}

std::int32_t DecStrToInt(std::string_view text)
{
    return ReadGeneralForm(text).value;
}

Reading ReadParam(std::string_view text)
{
    if (text.empty()) {
        return {0, false};
    }
    if (text.front() == 'H' || text.front() == 'h') {
        text.remove_prefix(1);
        return ReadHexDigits(text);
    }
    return ReadGeneralForm(text);
}

}  // namespace hexunit
