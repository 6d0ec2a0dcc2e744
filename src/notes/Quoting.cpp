// SPDX-License-Identifier: MIT
#include "Quoting.hpp"

namespace cellnudge {
namespace {

// The length of the valid UTF-8 character that text starts with, or 0 where
// its first byte starts none (a stray continuation byte, an overlong form, a
// surrogate, a character past U+10FFFF, a sequence cut short).
std::size_t Utf8Length(std::string_view text)
{
    const auto byte = [&text](std::size_t index) { return static_cast<unsigned char>(text[index]); };
    const auto continues = [&](std::size_t index) { return index < text.size() && (byte(index) & 0xc0) == 0x80; };
    const unsigned char first = byte(0);
    if (first < 0x80) {
        return 1;
    }
    if (first >= 0xc2 && first <= 0xdf) {
        return continues(1) ? 2 : 0;
    }
    if (first >= 0xe0 && first <= 0xef) {
        if (!continues(1) || !continues(2)) {
            return 0;
        }
        const bool overlong = first == 0xe0 && byte(1) < 0xa0;
        const bool surrogate = first == 0xed && byte(1) >= 0xa0;
        return overlong || surrogate ? 0 : 3;
    }
    if (first >= 0xf0 && first <= 0xf4) {
        if (!continues(1) || !continues(2) || !continues(3)) {
            return 0;
        }
        const bool overlong = first == 0xf0 && byte(1) < 0x90;
        const bool tooLarge = first == 0xf4 && byte(1) >= 0x90;
        return overlong || tooLarge ? 0 : 4;
    }
    return 0;
}

// Whether the continuation byte of a character that starts with 0xc2 makes
// it a C1 control, U+0080 to U+009F.
bool IsC1(char continuation)
{
    const auto byte = static_cast<unsigned char>(continuation);
    return byte >= 0x80 && byte <= 0x9f;
}

// The code point of a valid character of two or three bytes.
unsigned CodePoint(std::string_view character)
{
    const auto byte = [&character](std::size_t index) { return static_cast<unsigned>(character[index]) & 0xffU; };
    if (character.size() == 2) {
        return ((byte(0) & 0x1fU) << 6) | (byte(1) & 0x3fU);
    }
    return ((byte(0) & 0x0fU) << 12) | ((byte(1) & 0x3fU) << 6) | (byte(2) & 0x3fU);
}

// Whether a code point is a bidirectional control, which reorders what a
// terminal shows after it: the Arabic letter mark, the left-to-right and
// right-to-left marks, the embeddings and overrides, and the isolates.
bool IsBidiControl(unsigned point)
{
    return point == 0x061c || point == 0x200e || point == 0x200f || (point >= 0x202a && point <= 0x202e) ||
           (point >= 0x2066 && point <= 0x2069);
}

// Whether text starts with a surrogate in the three bytes of its code point
// (WTF-8): a UTF-16 unit of a Windows name that has no partner.
bool StartsWithSurrogate(std::string_view text)
{
    const auto byte = [&text](std::size_t index) { return static_cast<unsigned char>(text[index]); };
    return text.size() >= 3 && byte(0) == 0xed && byte(1) >= 0xa0 && byte(1) <= 0xbf && (byte(2) & 0xc0) == 0x80;
}

// Two hexadecimal digits of value behind prefix.
void Escaped(LineText& line, std::string_view prefix, unsigned char value)
{
    static constexpr std::string_view kHex = "0123456789abcdef";
    line << prefix << kHex[value >> 4] << kHex[value & 0xf];
}

}  // namespace

LineText& operator<<(LineText& line, Quoted quoted) noexcept
{
    const std::string_view text = quoted.text;
    line << '\'';
    std::size_t index = 0;
    while (index < text.size()) {
        const std::size_t length = Utf8Length(text.substr(index));
        const auto first = static_cast<unsigned char>(text[index]);
        if (length == 0 && StartsWithSurrogate(text.substr(index))) {
            const unsigned unit = 0xd000U | ((static_cast<unsigned>(text[index + 1]) & 0x3fU) << 6) |
                                  (static_cast<unsigned>(text[index + 2]) & 0x3fU);
            Escaped(line, "\\u", static_cast<unsigned char>(unit >> 8));
            Escaped(line, "", static_cast<unsigned char>(unit & 0xffU));
            index += 3;
            continue;
        }
        if (length == 0) {
            Escaped(line, "\\x", first);
            ++index;
            continue;
        }
        if (length == 1 && (first < 0x20 || first == 0x7f)) {
            Escaped(line, "\\x", first);
        } else if (length == 2 && first == 0xc2 && IsC1(text[index + 1])) {
            Escaped(line, "\\u00", static_cast<unsigned char>(text[index + 1]));
        } else if ((length == 2 || length == 3) && IsBidiControl(CodePoint(text.substr(index, length)))) {
            const unsigned point = CodePoint(text.substr(index, length));
            Escaped(line, "\\u", static_cast<unsigned char>(point >> 8));
            Escaped(line, "", static_cast<unsigned char>(point & 0xffU));
        } else {
            line << text.substr(index, length);
        }
        index += length;
    }
    return line << '\'';
}

}  // namespace cellnudge
