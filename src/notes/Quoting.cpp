// SPDX-License-Identifier: MIT
#include "Quoting.hpp"

#include <array>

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

// One character of a text from outside as a note shows it: escaped, or as
// it is.
struct Piece {
    std::array<char, 6> escaped{};
    std::size_t escapedLength = 0;
    std::string_view raw;
    // The bytes of the text it stands for.
    std::size_t length = 1;
};

// Two hexadecimal digits of value behind prefix, added to the piece.
void Escaped(Piece& piece, std::string_view prefix, unsigned char value)
{
    static constexpr std::string_view kHex = "0123456789abcdef";
    for (const char character : prefix) {
        piece.escaped[piece.escapedLength++] = character;
    }
    piece.escaped[piece.escapedLength++] = kHex[value >> 4];
    piece.escaped[piece.escapedLength++] = kHex[value & 0xf];
}

// The piece that the text starts with.
Piece FirstPiece(std::string_view text)
{
    Piece piece;
    const std::size_t length = Utf8Length(text);
    const auto first = static_cast<unsigned char>(text[0]);
    if (length == 0 && StartsWithSurrogate(text)) {
        // The unit itself, as \ud800.
        const unsigned point = (first & 0x0fU) << 12 | (static_cast<unsigned char>(text[1]) & 0x3fU) << 6 |
                               (static_cast<unsigned char>(text[2]) & 0x3fU);
        Escaped(piece, "\\u", static_cast<unsigned char>(point >> 8));
        Escaped(piece, "", static_cast<unsigned char>(point & 0xffU));
        piece.length = 3;
        return piece;
    }
    if (length == 0) {
        Escaped(piece, "\\x", first);
        return piece;
    }
    piece.length = length;
    if (length == 1 && (first < 0x20 || first == 0x7f)) {
        Escaped(piece, "\\x", first);
    } else if (length == 2 && first == 0xc2 && IsC1(text[1])) {
        Escaped(piece, "\\u00", static_cast<unsigned char>(text[1]));
    } else if ((length == 2 || length == 3) && IsBidiControl(CodePoint(text.substr(0, length)))) {
        const unsigned point = CodePoint(text.substr(0, length));
        Escaped(piece, "\\u", static_cast<unsigned char>(point >> 8));
        Escaped(piece, "", static_cast<unsigned char>(point & 0xffU));
    } else {
        piece.raw = text.substr(0, length);
    }
    return piece;
}

// The columns a piece takes on a terminal at most: a character past ASCII
// may be a wide one.
std::size_t Columns(const Piece& piece)
{
    if (piece.escapedLength > 0) {
        return piece.escapedLength;
    }
    return piece.raw.size() == 1 ? 1 : 2;
}

LineText& operator<<(LineText& line, const Piece& piece)
{
    if (piece.escapedLength > 0) {
        return line << std::string_view(piece.escaped.data(), piece.escapedLength);
    }
    return line << piece.raw;
}

// The columns that the text from index on takes, quotes left out.
std::size_t ColumnsFrom(std::string_view text, std::size_t index)
{
    std::size_t columns = 0;
    while (index < text.size()) {
        const Piece piece = FirstPiece(text.substr(index));
        columns += Columns(piece);
        index += piece.length;
    }
    return columns;
}

// Where the end of text that fits in columns starts, quotes left out.
std::size_t TailWithin(std::string_view text, std::size_t columns)
{
    std::size_t index = 0;
    std::size_t left = ColumnsFrom(text, 0);
    while (index < text.size() && left > columns) {
        const Piece piece = FirstPiece(text.substr(index));
        left -= Columns(piece);
        index += piece.length;
    }
    return index;
}

// "'...", then the end that fits, then "'": five columns of its own.
constexpr std::size_t kShortenedColumns = 5;

}  // namespace

LineText& operator<<(LineText& line, Quoted quoted) noexcept
{
    const std::string_view text = quoted.text;
    line << '\'';
    for (std::size_t index = 0; index < text.size();) {
        const Piece piece = FirstPiece(text.substr(index));
        line << piece;
        index += piece.length;
    }
    return line << '\'';
}

std::size_t QuotedColumns(QuotedWithin quoted) noexcept
{
    const std::size_t whole = ColumnsFrom(quoted.text, 0) + 2;
    if (whole <= quoted.columns || quoted.columns < kShortenedColumns) {
        return whole;
    }
    const std::size_t tail = TailWithin(quoted.text, quoted.columns - kShortenedColumns);
    return ColumnsFrom(quoted.text, tail) + kShortenedColumns;
}

LineText& operator<<(LineText& line, QuotedWithin quoted) noexcept
{
    const std::size_t whole = ColumnsFrom(quoted.text, 0) + 2;
    if (whole <= quoted.columns || quoted.columns < kShortenedColumns) {
        return line << Quoted{quoted.text};
    }
    const std::size_t tail = TailWithin(quoted.text, quoted.columns - kShortenedColumns);
    line << "'...";
    for (std::size_t index = tail; index < quoted.text.size();) {
        const Piece piece = FirstPiece(quoted.text.substr(index));
        line << piece;
        index += piece.length;
    }
    return line << '\'';
}

}  // namespace cellnudge
