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

}  // namespace

std::int32_t ParamToInt(std::string_view text)
{
    if (text.empty()) {
        return 0;
    }
    if (text.front() == 'H' || text.front() == 'h') {
        text.remove_prefix(1);
        return text.empty() ? 0 : HexStrToInt(text);
    }
    return DecStrToInt(text);
}

std::int32_t HexStrToInt(std::string_view digits)
{
    if (digits.empty() || digits.size() > 8) {
        return 0;
    }
    std::uint32_t value = 0;
    for (const char character : digits) {
        const int digit = DigitValue(static_cast<unsigned char>(character), 16);
        if (digit < 0) {
            return 0;
        }
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return AsSigned(value);
}

std::int32_t DecStrToInt(std::string_view text)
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
    std::uint32_t value = 0;
    for (; position < text.size(); ++position) {
        const int digit = DigitValue(static_cast<unsigned char>(text[position]), base);
        if (digit < 0 || value > lastSafeValue) {
            return AsSigned(value);
        }
        value = value * base + static_cast<std::uint32_t>(digit);
    }
    return AsSigned(negative ? 0u - value : value);
}

}  // namespace hexunit
