// SPDX-License-Identifier: MIT
// The refusals of a run whose arguments or map say it may not be what was
// meant: raised as a Failure before OUTPUT is looked at, and ended with the
// usage status.
#pragma once

#include "Report.hpp"
#include "failure/Failure.hpp"
#include "map/Job.hpp"
#include "map/MapBuffer.hpp"
#include "notes/RunReport.hpp"
#include "notes/Setting.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

namespace cellnudge {

/// Raises the refusal of arguments before any file is opened: always an
/// OPTION that is none of the four, or a PARAM1 or PARAM2 that is not wholly
/// a number, where the text names an existing file (arguments shifted by one
/// left out, a shell pattern that matched more files than meant); where the
/// run is strict, also an OPTION that is none of the four, a parameter that
/// is not wholly a number, -m or -mw without PARAM2, -i or -iw with one, and
/// arguments after PARAM2. The failure's path is the argument's text.
void RefuseArguments(std::span<char* const> args, Strictness strictness);

/// Where the run is strict and the job is headered, raises the refusal of a
/// header that promises more cells than INPUT holds after it, or covers less
/// than half of them, held against the first block (the file's length where
/// it is known; else the block's, where it is the file's last) before
/// OUTPUT is looked at. Fills report's cells with what the header says, for
/// the note.
void RefuseHeader(const Job& job, const MapBuffer& firstBlock, std::optional<std::uint64_t> knownLength,
                  const MapHeaders& headers, Strictness strictness, RunReport& report);

}  // namespace cellnudge
