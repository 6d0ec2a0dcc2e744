// SPDX-License-Identifier: MIT
// What the driver records of a run in the report that the notes tell, and
// the port that the notes are told through.
#pragma once

#include "failure/Failure.hpp"
#include "map/Job.hpp"
#include "map/MapBuffer.hpp"
#include "notes/RunReport.hpp"
#include "notes/Text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace cellnudge {

/// The text at a position of the command line; past the last it is empty.
std::string_view Argument(std::span<char* const> args, std::size_t position);

/// The width of the terminal that the progress line is drawn on: the COLUMNS
/// variable where it is a number, else what the terminal says, else 80.
std::size_t TerminalColumns();

/// Standard error, the system's monotonic clock and its words for its codes.
TerminalPort& SystemPort() noexcept;

/// Whether ReportChoice looks at the parameter texts as names (a stat each).
enum class ParameterNames {
    LookedAt,
    NotLookedAt,
};

/// How the job was chosen from the arguments args, and the signs of a shell
/// pattern that matched more files than meant: a PARAM2 that the option does
/// not use, arguments after it, parameter texts that name existing files
/// (where names says they are looked at). An unknown option says only that.
ChoiceReport ReportChoice(const JobChoice& choice, std::span<char* const> args, ParameterNames names);

/// The first PARAM1, PARAM2 given whose text is not wholly a number and
/// names an existing file: the sign of a shell pattern that matched more
/// files than meant (`-i *.map 250` run as `-i a.map b.map c.map 250`).
/// Nothing where neither does.
std::optional<ToolError> ParameterNamingFile(std::span<char* const> args);

/// The header this program reads from the first bytes of a map, and the
/// one the program of the other cell width reads from the same bytes.
struct MapHeaders {
    HeaderReport own;
    HeaderReport other;
};

/// Both headers, from the first block held.
MapHeaders HeadersOf(const MapBuffer& firstBlock);

/// What the pass was to do to the cells of an OUTPUT of length bytes, and
/// what it did; headers are the map's, read as both programs read them.
CellsReport ReportCells(const Job& job, unsigned cellWidth, std::uint64_t length, const CellCounts& counts,
                        const MapHeaders& headers);

}  // namespace cellnudge
