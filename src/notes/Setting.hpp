// SPDX-License-Identifier: MIT
// The environment settings that turn the notes and the progress line on or
// off and make a run strict, read by the driver and understood here.
#pragma once

namespace cellnudge {

/// The environment variable that turns the notes and the progress line on or
/// off, whatever standard error is.
inline constexpr const char* kNotesVariable = "CELLNUDGE_NOTES";

/// Whether a run shows its notes and progress line: as the variable says
/// ("1", "on", "yes", "true" or "0", "off", "no", "false", in any case),
/// else, unset or saying anything else, when standard error is a terminal.
bool NotesWanted(bool standardErrorIsTerminal, const char* setting);

/// The environment variable that makes a run refuse, rather than carry out,
/// what the lenient rules would read other than a script may have meant.
inline constexpr const char* kStrictVariable = "CELLNUDGE_STRICT";

/// The words the strict setting takes, for the note on any other value.
inline constexpr const char* kStrictWords = "1, on, yes, true, 0, off, no, false";

enum class Strictness { Lenient, Strict };

/// What the strict setting says, and whether it said it in one of its words.
struct StrictSetting {
    Strictness strictness = Strictness::Lenient;
    bool valid = true;
};

/// "1", "on", "yes", "true" (any case): strict; unset, empty, "0", "off",
/// "no", "false": lenient. Any other value is not valid and strict: whoever
/// set the variable meant something by it.
StrictSetting StrictnessWanted(const char* setting);

}  // namespace cellnudge
