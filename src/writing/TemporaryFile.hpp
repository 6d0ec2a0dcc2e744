// SPDX-License-Identifier: MIT
// The registry of the one temporary file a run may have: OUTPUT's new file,
// made beside it and put in its place once whole. Every making, naming,
// renaming and removal goes through here, so that no other place knows a
// temporary name; the file pending is recorded where a handler that ends
// the process (a fatal signal, a console interrupt) can remove it without
// allocating.
#pragma once

#include "output/OutputPolicy.hpp"
#include "platform/Primitives.hpp"

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

namespace cellnudge::writing::temporary {

struct Placed;

/// OUTPUT's new file: removed with its owner unless put in OUTPUT's place.
/// A name that the system refuses to remove is kept as left behind.
class NewFile {
public:
    NewFile() noexcept = default;
    NewFile(platform::Handle file, bool nameless) noexcept : file_(std::move(file)), nameless_(nameless), pending_(true)
    {
    }
    ~NewFile();
    /// The file is the new owner's alone: the one moved from lets go of
    /// nothing.
    NewFile(NewFile&& other) noexcept
        : file_(std::move(other.file_)), nameless_(other.nameless_), pending_(other.pending_)
    {
        other.nameless_ = false;
        other.pending_ = false;
    }
    NewFile& operator=(NewFile&& other) noexcept;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    const platform::Handle& File() const noexcept { return file_; }

private:
    friend Placed PutInPlace(NewFile& file, const platform::OutputTarget& target, std::string_view program,
                             Placement placement, const std::function<void()>& inPlace);
    platform::Handle file_;
    bool nameless_ = false;
    /// It is the pending file: its name, or its handle, is this one's to
    /// let go of.
    bool pending_ = false;
};

/// A new file, or why the system would not make one in a way that another
/// plan may get round.
struct Created {
    NewFile file;
    std::optional<ReplaceRefusal> refusal;
    std::error_code code;
};

/// Makes OUTPUT's new file beside it: without a name where the system can
/// make one so, else (where the placement allows one) under a fresh
/// temporary name, which is recorded as pending. program goes into the name.
Created Create(const platform::OutputTarget& target, std::string_view program, platform::Purpose purpose,
               Placement placement);

/// A file of the run's own in the temporary directory, for a new map written
/// first: without a name, or under a fresh temporary name (program goes
/// into it) that is removed again at once, where the system needs one.
platform::Result CreateScratch(std::string_view program);

/// OUTPUT itself, written directly and changed: from now on a handler that
/// ends the process first cuts it back to length, as a failed run does.
void GiveBackOnEnd(const platform::Handle& file, std::uint64_t length) noexcept;

/// The new map is whole, or OUTPUT as it was: a handler cuts nothing back.
void KeepOnEnd() noexcept;

/// What PutInPlace did with the new file.
struct Placed {
    /// Where the rename over OUTPUT was refused in a way that writing OUTPUT
    /// itself gets round: the whole new file, opened again for reading.
    /// Its temporary name then stays with the NewFile, which removes it once
    /// let go. Closed where the new file is in OUTPUT's place.
    platform::Handle refusedRename;
    std::error_code code;
};

/// Closes the whole new file and puts it in OUTPUT's place as the placement
/// says: renamed over OUTPUT from its temporary name (a nameless one given
/// one first), or a nameless one linked to OUTPUT's name. Where any of it
/// fails, the new file is removed and OUTPUT stays as it was; where the
/// rename is refused so that another way may get round it, file keeps it.
/// inPlace runs once the new file is OUTPUT, before a fatal signal can end
/// the run there.
Placed PutInPlace(NewFile& file, const platform::OutputTarget& target, std::string_view program, Placement placement,
                  const std::function<void()>& inPlace);

/// A name of the run's that the system refused to remove: its path, and
/// the system's reason.
struct LeftBehind {
    std::string_view path;
    std::error_code code;
};

/// Keeps name in OUTPUT's directory (OUTPUT's own where it is null) as left
/// behind, for code. Allocates nothing.
void KeepLeftBehind(const platform::OutputTarget& target, const char* name, const std::error_code& code) noexcept;

/// The names left behind so far, in the order they were, for the notes:
/// the new file's and a new OUTPUT's at most.
std::span<const LeftBehind> LeftBehindNames() noexcept;

}  // namespace cellnudge::writing::temporary
