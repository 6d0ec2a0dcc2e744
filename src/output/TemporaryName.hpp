// SPDX-License-Identifier: MIT
// The name a replacement has in OUTPUT's directory until it takes OUTPUT's
// place: ".NAME.PROGRAM-XXXXXX", so that one left by a killed run says what it
// was to become and which program made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace cellnudge {

/// The most bytes of OUTPUT's name that the temporary name keeps, which
/// leaves room for the rest within the usual 255-byte limit of a name.
inline constexpr std::size_t kLongestKeptName = 200;

/// The random characters at the end.
inline constexpr std::size_t kTemporarySuffixLength = 6;

/// The longest temporary name, with its terminating NUL.
inline constexpr std::size_t kLongestTemporaryName = kLongestKeptName + 32 + kTemporarySuffixLength + 4;

/// Writes the temporary name for OUTPUT's name and the program (in lower
/// case), its suffix made from randomBits, into name, NUL-terminated. Gives
/// its length, or 0 where it does not fit. Allocates nothing, so it may be
/// called while fatal signals are held.
std::size_t FormatTemporaryName(std::span<char> name, std::string_view outputName, std::string_view program,
                                std::uint64_t randomBits) noexcept;

}  // namespace cellnudge
