// SPDX-License-Identifier: MIT
// Texts from outside (paths, arguments) as a note shows them: quoted, and
// unable to act on a terminal.
#pragma once

#include "Text.hpp"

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

}  // namespace cellnudge
