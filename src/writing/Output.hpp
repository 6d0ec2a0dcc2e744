// SPDX-License-Identifier: MIT
// The one entry by which a run writes OUTPUT: looked at, planned, opened
// (planned again where the system refuses a replacement in a way another
// plan gets round), then committed, INPUT checked where the plan needs it
// and a rename that the directory refuses got round. The driver writes the
// blocks in between through the OutputFile it is handed.
#pragma once

#include "OutputFile.hpp"
#include "output/OutputPolicy.hpp"
#include "platform/Platform.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace cellnudge::writing {

/// What the run is told of OUTPUT as it is written, for the notes.
struct OutputNews {
    enum class Kind {
        /// OUTPUT is planned and opened: how, and why not replaced.
        Planned,
        /// A byte of OUTPUT itself may change from now on.
        Changing,
        /// The directory refused the rename of the whole new file over
        /// OUTPUT (code): it is copied into OUTPUT itself, which changes
        /// from now on.
        RenameRefused,
    };
    Kind kind = Kind::Planned;
    DirectReason why = DirectReason::None;
    Stage stage = Stage::None;
    std::error_code code;
};
using TellNews = std::function<void(const OutputNews&)>;

/// OUTPUT as the run writes it: what was looked at, the plan, and the file
/// (none where OUTPUT is left untouched).
struct OpenedOutput {
    std::unique_ptr<platform::OutputTarget> target;
    OutputPlan plan;
    std::unique_ptr<OutputFile> file;
};

/// Looks at OUTPUT at path and opens it as the policy plans for job, for a
/// map of length where it is known; owner names a temporary file. INPUT
/// written back in place is checked for a change before it is touched.
/// Raises the failure of a run that may not write OUTPUT.
OpenedOutput OpenOutput(const std::string& path, const platform::InputFile& input, const JobTraits& job,
                        std::string_view owner, std::optional<std::uint64_t> length, const TellNews& tell);

/// Makes the written file OUTPUT, length bytes long, once INPUT has been
/// read to its end: INPUT checked for a change where the plan needs it and
/// closed, then the commit; a rename the directory refuses without having
/// said so is got round by copying the whole new file into OUTPUT itself.
void CommitOutput(OpenedOutput& output, std::uint64_t length, platform::InputFile& input, const TellNews& tell);

}  // namespace cellnudge::writing
