// SPDX-License-Identifier: MIT
// The environment setting that turns the notes and the progress line on or
// off, read by the driver and understood here.
#pragma once

namespace cellnudge {

/// The environment variable that turns the notes and the progress line on or
/// off, whatever standard error is.
inline constexpr const char* kNotesVariable = "CELLNUDGE_NOTES";

/// Whether a run shows its notes and progress line: as the variable says
/// ("1", "on", "yes", "true" or "0", "off", "no", "false", in any case),
/// else, unset or saying anything else, when standard error is a terminal.
bool NotesWanted(bool standardErrorIsTerminal, const char* setting);

}  // namespace cellnudge
