// SPDX-License-Identifier: MIT
// The one way a run fails: what was being done, to which file, and what the
// system said. Raised at the call that failed, caught once by the driver and
// worded once by the notes; no layer reads another's text.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace cellnudge {

/// What a run was doing when the system refused.
enum class Action {
    Open,
    Read,
    Seek,
    Look,
    Follow,
    Write,
    Create,
    Rename,
    Close,
    Flush,
    Reserve,
    Truncate,
    Copy,
    ShareBlocks,
    MakeHole,
    SetOwner,
    SetPermissions,
    Convert,
    Replace,
    Lock,
};

/// What went wrong where the system itself raised no error.
enum class ToolError {
    /// A regular INPUT changed (its size, times or identity) while it was read.
    ChangedWhileRead = 1,
    /// PARAM1, or PARAM2, is not wholly a number and names an existing file:
    /// the sign of a shell pattern that matched more files than meant.
    Param1NamesFile,
    Param2NamesFile,
    /// OPTION is none of the four and names an existing file: the sign of an
    /// argument left out before it (a job list one short shifts the rest).
    OptionNamesFile,
    // Refused only where the strict setting asks: each is a run that the
    // lenient rules would carry out, maybe not as meant.
    /// OPTION is none of the four.
    OptionUnknown,
    /// PARAM1, or PARAM2, is not wholly a number.
    Param1NotNumber,
    Param2NotNumber,
    /// -m or -mw without a PARAM2.
    Param2Missing,
    /// A PARAM2 for -i or -iw, which use none.
    Param2Unused,
    /// Arguments after PARAM2.
    ArgumentsAfterParam2,
    /// The header covers less than half of the cells that follow it.
    HeaderCoversLittle,
    /// The header promises more cells than follow it.
    HeaderPromisesMore,
    /// The system copied part of a range between two files, then refused to
    /// copy the rest.
    CopyStoppedPartWay,
    /// The new map written first read back shorter than it was written.
    StageCameBackShort,
    /// The new file's name named another file by the time it was opened
    /// again.
    NewFileReplaced,
    /// A write took no bytes and gave no reason: the file takes no more.
    NoBytesTaken,
    /// OUTPUT names a descriptor open on INPUT itself: written at the
    /// caller's position as INPUT is read, it would overwrite what is not
    /// read yet.
    DescriptorOnInput,
    /// Another process put a file in OUTPUT's place each time it was looked
    /// at, so often that the run gave up.
    OutputKeptReplaced,
};

/// The category of ToolError codes.
const std::error_category& ToolCategory() noexcept;

inline std::error_code MakeErrorCode(ToolError error) noexcept
{
    return {static_cast<int>(error), ToolCategory()};
}

/// Whether code refuses a run for its arguments or its header, before
/// OUTPUT is looked at: such a run ends with the usage status.
bool IsRefusal(const std::error_code& code) noexcept;

/// A failed action, the file it concerns (as the caller named it; empty where
/// it concerns none) and the system's error code.
class Failure : public std::exception {
public:
    Failure(Action action, std::string path, std::error_code code)
        : action_(action), path_(std::move(path)), code_(code)
    {
    }

    Action WhatWasDone() const noexcept { return action_; }
    const std::string& Path() const noexcept { return path_; }
    const std::error_code& Code() const noexcept { return code_; }

    /// Never printed: the notes word a failure from its action, path and code.
    const char* what() const noexcept override { return "cellnudge::Failure"; }

private:
    Action action_;
    std::string path_;
    std::error_code code_;
};

}  // namespace cellnudge
