// SPDX-License-Identifier: MIT
// The words for the values that a note names: a failed action, the reason
// OUTPUT is written directly, the tools' own error codes.
#pragma once

#include "failure/Failure.hpp"
#include "output/OutputPolicy.hpp"

#include <string_view>
#include <system_error>

namespace cellnudge {

/// The words for an action in "cannot ACTION 'FILE'".
std::string_view ActionWords(Action action) noexcept;

/// Why OUTPUT is written itself rather than replaced, for a person.
std::string_view DirectWriteWords(DirectReason why) noexcept;

/// Why a direct write writes OUTPUT as the map is read rather than first
/// to a file of its own; empty where it does not.
std::string_view UnstagedWords(Stage stage) noexcept;

/// The words for a ToolError code; empty for a code of another category,
/// which the system words.
std::string_view ToolErrorWords(const std::error_code& code) noexcept;

/// The argument that a refusal of the arguments names before its text
/// ("OPTION", "PARAM1", ...; for arguments after PARAM2, the words before
/// the first); empty for any other code.
std::string_view RefusedArgument(const std::error_code& code) noexcept;

/// The program whose cells are cellWidth bytes wide, as its notes name it.
std::string_view ProgramForCellWidth(unsigned cellWidth) noexcept;

}  // namespace cellnudge
