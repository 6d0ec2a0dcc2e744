// SPDX-License-Identifier: MIT
// What the driver records of a run in the report that the notes tell, and
// the port that the notes are told through.
#pragma once

#include "map/Job.hpp"
#include "notes/RunReport.hpp"
#include "notes/Text.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace cellnudge {

/// The text at a position of the command line; past the last it is empty.
std::string_view Argument(std::span<char* const> args, std::size_t position);

/// Standard error, the system's monotonic clock and its words for its codes.
TerminalPort& SystemPort() noexcept;

/// How the job was chosen from the arguments args, and the signs of a shell
/// pattern that matched more files than meant: a PARAM2 that the option does
/// not use, arguments after it, parameter texts that name existing files. An
/// unknown option says only that.
ChoiceReport ReportChoice(const JobChoice& choice, std::span<char* const> args);

/// What the pass was to do to the cells of an OUTPUT of length bytes, and
/// what it did.
CellsReport ReportCells(const Job& job, unsigned cellWidth, std::uint64_t length, const CellCounts& counts);

}  // namespace cellnudge
