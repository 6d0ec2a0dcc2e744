// SPDX-License-Identifier: MIT
// The one entry by which a run writes OUTPUT: looked at, planned, opened
// (planned again where the system refuses a replacement in a way another
// plan gets round), then committed. The driver writes the blocks in between
// through the writer it is handed, which tells the run its news itself.
#pragma once

#include "Writer.hpp"
#include "output/OutputPolicy.hpp"
#include "platform/Platform.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cellnudge::writing {

/// OUTPUT as the run writes it: what was looked at, the plan, and the
/// writer (none where OUTPUT is left untouched).
struct OpenedOutput {
    std::unique_ptr<platform::OutputTarget> target;
    OutputPlan plan;
    std::unique_ptr<OutputWriter> file;
};

/// Looks at OUTPUT at path and opens it as the policy plans for job, for a
/// map of length where it is known; owner names a temporary file. INPUT
/// written back in place is checked for a change before it is touched.
/// Raises the failure of a run that may not write OUTPUT.
OpenedOutput OpenOutput(const std::string& path, const platform::InputFile& input, const JobTraits& job,
                        std::string_view owner, std::optional<std::uint64_t> length, const TellNews& tell);

/// The writer that plan names for target (Replace, Direct, InPlace or
/// Stream), as OpenOutput opens it; one that is refused says why (Refusal).
std::unique_ptr<OutputWriter> OpenWriter(platform::OutputTarget& target, const OutputPlan& plan, std::string_view owner,
                                         std::optional<std::uint64_t> length, const TellNews& tell);

/// Makes the written file OUTPUT, length bytes long, once INPUT has been
/// read to its end (the writer's Commit).
void CommitOutput(OpenedOutput& output, std::uint64_t length, platform::InputFile& input);

}  // namespace cellnudge::writing
