// SPDX-License-Identifier: MIT
// Parameter texts to 32-bit signed integers.
//
// No text is rejected: malformed or empty texts convert to a value by fixed
// rules, and callers use that value as it comes.
#pragma once

#include <cstdint>
#include <string_view>

namespace hexunit {

/// The value of a PARAM text: 'H' or 'h' introduces the hexadecimal form,
/// anything else is read by DecStrToInt. An empty text gives 0.
std::int32_t ParamToInt(std::string_view text);

/// A PARAM text's value, and whether the text is wholly a number that the
/// value stands for: one of the forms, with at least one digit, read to its
/// end, and a number that 32 bits hold (a decimal one as signed; a
/// hexadecimal one as signed or unsigned, so that $FFFFFFFF is -1).
struct Reading {
    std::int32_t value;
    bool wellFormed;
};

/// Reads a PARAM text as ParamToInt does; the value is always ParamToInt's.
Reading ReadParam(std::string_view text);

/// The value of one to eight hexadecimal digits (the text after the 'H').
/// Any other length, or any character that is not a digit, gives 0.
std::int32_t HexStrToInt(std::string_view digits);

/// The value of the general integer form: leading spaces, one optional sign,
/// then decimal digits, or hexadecimal digits behind '$', 'x', 'X', "0x" or
/// "0X". A scan that stops before the end of the text keeps the digits read so
/// far and drops the sign.
std::int32_t DecStrToInt(std::string_view text);

}  // namespace hexunit
