// SPDX-License-Identifier: MIT
// The registry of the one temporary file a run may have: OUTPUT's new file,
// made beside it and put in its place once whole. Every making, naming,
// renaming and removal goes through here, so that no other place knows a
// temporary name; the name pending is kept where a signal handler (or, on
// Windows, the console-control handler) can remove it without allocating.
// Each system implements it with the rest of its seam.
#pragma once

#include "Platform.hpp"

#include <cstdint>
#include <string_view>

namespace cellnudge::platform::temporary {

/// Whom the new file is for, which decides what it may be read by before it
/// is whole.
enum class Purpose {
    /// It replaces a file: readable by nobody else until it has the old
    /// file's permissions.
    Replacement,
    /// It is OUTPUT's first file: made as creating OUTPUT would make it.
    NewOutput,
};

/// A new file beside OUTPUT, or the system's refusal to make one.
struct NewFile {
    /// The open file; -1 where the directory refused it.
    std::intptr_t handle = -1;
    /// It has no name yet: it gets one only as it takes OUTPUT's place.
    bool nameless = false;
    /// The system's error code where the directory refused the file, or
    /// where no file without a name could be made for a placement that
    /// needs one.
    int refusal = 0;
    bool namelessRefused = false;
};

/// Makes OUTPUT's new file beside it: without a name where the system can
/// make one so, else (where the placement allows one) under a fresh
/// temporary name, which is recorded as pending. program goes into the name.
/// A refusal that another way of writing may get round comes back in the
/// result; any other failure is raised.
NewFile Create(const OutputTarget::State& target, std::string_view program, Purpose purpose, Placement placement);

/// Closes the whole new file and puts it in OUTPUT's place as the placement
/// says: renamed over OUTPUT from its temporary name (a nameless one given
/// one first), or a nameless one linked to OUTPUT's name. Where any of it
/// fails, the new file is removed and OUTPUT stays as it was.
void PutInPlace(const NewFile& file, const OutputTarget::State& target, std::string_view program, Placement placement);

/// Closes a new file that is not to be used and removes it.
void Discard(const NewFile& file) noexcept;

/// Removes the pending named file, if any. Safe to call from a signal handler.
void RemovePending() noexcept;

}  // namespace cellnudge::platform::temporary
