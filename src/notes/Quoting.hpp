// SPDX-License-Identifier: MIT
// Texts from outside (paths, arguments) as a note shows them: quoted, and
// unable to act on a terminal.
#pragma once

#include "Text.hpp"

#include <cstddef>
#include <string_view>

namespace cellnudge {

/// A text from outside, to be written in quotes.
struct Quoted {
    std::string_view text;
};

/// Writes quoted.text in single quotes, so that no byte of it can act on a
/// terminal: control characters (C0, DEL, and C1 both as raw bytes and as
/// UTF-8) and bytes that are no valid UTF-8 are shown escaped, as \x1b or
/// \u009b, a surrogate's three bytes (a unit of a Windows name without its
/// partner) as \ud800; every other character as it is.
LineText& operator<<(LineText& line, Quoted quoted) noexcept;

/// A text from outside, quoted as Quoted writes it, in at most columns
/// columns of a terminal (a character past ASCII counted as two, as a wide
/// one takes): where the whole does not fit, "'...", then as much of its end
/// as fits (a file's name is at the end of its path). Whole where columns
/// leave no room for even that.
struct QuotedWithin {
    std::string_view text;
    std::size_t columns;
};

LineText& operator<<(LineText& line, QuotedWithin quoted) noexcept;

/// The columns that a QuotedWithin takes at most.
std::size_t QuotedColumns(QuotedWithin quoted) noexcept;

}  // namespace cellnudge
