// SPDX-License-Identifier: MIT
// The driver: one invocation of either program, from its arguments to its
// exit status.
#pragma once

#include <span>
#include <string_view>

namespace cellnudge {

/// Runs the tool over the process arguments (args[0] is the program itself)
/// and gives the exit status. programName is the upper-case name of the
/// usage line.
int RunTool(unsigned cellWidth, std::string_view programName, std::span<char* const> args);

#ifdef _WIN32
/// The same over the arguments as Windows holds them (UTF-16, from wmain),
/// carried on in WTF-8 so that a name keeps every unit it has.
int RunTool(unsigned cellWidth, std::string_view programName, std::span<wchar_t* const> args);
#endif

}  // namespace cellnudge
