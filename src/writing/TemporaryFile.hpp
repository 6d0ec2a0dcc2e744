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

#include <optional>
#include <string_view>
#include <system_error>

namespace cellnudge::writing::temporary {

/// OUTPUT's new file: removed with its owner unless put in OUTPUT's place.
class NewFile {
public:
    NewFile() noexcept = default;
    NewFile(platform::Handle file, bool nameless) noexcept : file_(std::move(file)), nameless_(nameless) {}
    ~NewFile();
    /// The file is the new owner's alone: the one moved from lets go of
    /// nothing.
    NewFile(NewFile&& other) noexcept : file_(std::move(other.file_)), nameless_(other.nameless_)
    {
        other.nameless_ = false;
    }
    NewFile& operator=(NewFile&& other) noexcept;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    const platform::Handle& File() const noexcept { return file_; }
    /// It has no name yet: it gets one only as it takes OUTPUT's place.
    bool Nameless() const noexcept { return nameless_; }

private:
    friend void PutInPlace(NewFile&& file, const platform::OutputTarget& target, std::string_view program,
                           Placement placement);
    platform::Handle file_;
    bool nameless_ = false;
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

/// OUTPUT itself, written directly and changed: from now on a handler that
/// ends the process first cuts it back to length, as a failed run does.
void GiveBackOnEnd(const platform::Handle& file, std::uint64_t length) noexcept;

/// The new map is whole, or OUTPUT as it was: a handler cuts nothing back.
void KeepOnEnd() noexcept;

/// Closes the whole new file and puts it in OUTPUT's place as the placement
/// says: renamed over OUTPUT from its temporary name (a nameless one given
/// one first), or a nameless one linked to OUTPUT's name. Where any of it
/// fails, the new file is removed and OUTPUT stays as it was.
void PutInPlace(NewFile&& file, const platform::OutputTarget& target, std::string_view program, Placement placement);

}  // namespace cellnudge::writing::temporary
