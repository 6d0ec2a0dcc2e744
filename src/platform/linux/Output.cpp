// SPDX-License-Identifier: MIT
// OUTPUT written in the way the plan says: a replacement made beside it, the
// existing file itself, or a stream; then committed.

#include "Linux.hpp"
#include "platform/TemporaryFile.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace cellnudge::platform {
namespace {

// Reserves the room of a new file as the plan says; one that cannot have it
// is not left behind.
void ReserveNew(const temporary::NewFile& file, Reservation reservation, std::optional<std::uint64_t> length,
                const std::string& path)
{
    try {
        Reserve(static_cast<int>(file.handle), reservation, length, path);
    } catch (...) {
        temporary::Discard(file);
        throw;
    }
}

}  // namespace

OutputFile::OutputFile(OutputTarget& target, const OutputPlan& plan, std::string_view owner,
                       std::optional<std::uint64_t> length)
    : target_(target), plan_(plan), state_(std::make_unique<State>())
{
    State& state = *state_;
    OutputTarget::State& reached = *target.state_;
    state.program = owner;
    switch (plan.mode) {
    case WriteMode::Replace: {
        const bool existing = target.facts_.kind == OutputFacts::Kind::Regular;
        const temporary::NewFile file = temporary::Create(
            reached, owner, existing ? temporary::Purpose::Replacement : temporary::Purpose::NewOutput, plan.placement);
        if (file.namelessRefused) {
            refusal_ = ReplaceRefusal::NoNamelessFile;
            return;
        }
        state.descriptor = static_cast<int>(file.handle);
        state.nameless = file.nameless;
        if (!existing) {
            ReserveNew(file, plan.reserve, length, reached.path);
            return;
        }
        bool carried = false;
        try {
            carried = CarryOver(reached.fileHandle, state.descriptor, reached.path, state);
        } catch (...) {
            temporary::Discard(file);
            state.descriptor = -1;
            throw;
        }
        if (!carried) {
            temporary::Discard(file);
            state.descriptor = -1;
            refusal_ = ReplaceRefusal::CannotCarry;
            return;
        }
        ReserveNew(file, plan.reserve, length, reached.path);
        return;
    }
    case WriteMode::Direct:
    case WriteMode::InPlace:
        if (target.facts_.kind == OutputFacts::Kind::Missing) {
            // A new OUTPUT made under its own name and written there.
            state.descriptor = openat(reached.directoryHandle, reached.name.c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFilePermissions);
            if (state.descriptor < 0) {
                Fail(Action::Open, reached.path);
            }
        } else {
            // The file itself, opened when it was looked at; it is not cut
            // short before the new map is whole.
            state.descriptor = reached.fileHandle;
            reached.fileHandle = -1;
        }
        Reserve(state.descriptor, plan.reserve, length, reached.path);
        return;
    case WriteMode::Stream:
        if (target.facts_.kind == OutputFacts::Kind::Descriptor) {
            state.descriptor = reached.fileHandle;
            state.ownsDescriptor = false;
            return;
        }
        // O_CREAT, as a shell's ">" opens it: the kernel's rule for FIFOs
        // planted in shared directories (fs.protected_fifos) applies.
        state.descriptor = open(reached.path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, kNewFilePermissions);
        if (state.descriptor < 0) {
            Fail(Action::Open, reached.path);
        }
        return;
    case WriteMode::Refuse:
    case WriteMode::Untouched:
        break;
    }
    Fail(Action::Write, reached.path, EINVAL);
}

void OutputFile::Abandon() noexcept
{
    if (plan_.mode == WriteMode::Replace) {
        temporary::Discard({state_->descriptor, state_->nameless, 0, false});
    } else if (state_->descriptor >= 0 && state_->ownsDescriptor) {
        close(state_->descriptor);
    }
}

OutputFile::~OutputFile()
{
    if (!committed_) {
        Abandon();
    }
}

void OutputFile::Write(std::span<const std::byte> bytes, std::uint64_t offset)
{
    State& state = *state_;
    if (plan_.mode == WriteMode::Stream) {
        WriteAll(state.descriptor, bytes, target_.state_->path);
        return;
    }
    WriteAllAt(state.descriptor, bytes, offset, target_.state_->path);
    // Each run written is handed to the disk as it comes, so that calls from
    // several threads at distinct offsets share no state; the flush at the
    // commit waits for the last.
    if (plan_.writeBehind && !bytes.empty()) {
        StartWriting(state.descriptor, {offset, offset + bytes.size()}, target_.state_->path);
    }
}

void OutputFile::Commit(std::uint64_t length)
{
    State& state = *state_;
    const OutputTarget::State& reached = *target_.state_;
    const int descriptor = state.descriptor;
    if (plan_.mode != WriteMode::Stream) {
        // An existing file written directly may have been longer.
        if (static_cast<std::uint64_t>(StatusOf(descriptor, reached.path).st_size) != length &&
            ftruncate(descriptor, static_cast<off_t>(length)) != 0) {
            Fail(Action::Truncate, reached.path);
        }
    }
    // The file now reaches them: what was reserved there is let go. The bytes
    // read as zeros either way, so a hole that cannot be made is no failure.
    for (const ByteRange& hole : state.holesPastEnd) {
        fallocate(descriptor, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(hole.begin),
                  static_cast<off_t>(hole.end - hole.begin));
    }
    // An ACL carries no set-id or sticky bits, and writing clears the set-id
    // bits: they come back last, beside the bits the ACL set.
    if (plan_.mode == WriteMode::Replace && state.specialBits != 0) {
        const mode_t permissions = StatusOf(descriptor, reached.path).st_mode & 0777;
        if (fchmod(descriptor, permissions | state.specialBits) != 0) {
            Fail(Action::SetPermissions, reached.path);
        }
    }
    // Once the run has said it succeeded, the map must outlive a power cut.
    Flush(descriptor, plan_.flush, reached.path);

    if (plan_.mode == WriteMode::Replace) {
        // Closed whatever happens, so not closed again.
        state.descriptor = -1;
        temporary::PutInPlace({descriptor, state.nameless, 0, false}, reached, state.program, plan_.placement);
        // The new name must reach the disk too. A directory that could only
        // be opened for looking up names cannot be flushed.
        if (reached.directoryFlushable && fsync(reached.directoryHandle) != 0 && errno != EINVAL) {
            Fail(Action::Flush, reached.directory);
        }
    }

    committed_ = true;
    if (state.descriptor >= 0 && state.ownsDescriptor) {
        state.descriptor = -1;
        if (close(descriptor) != 0) {
            Fail(Action::Close, reached.path);
        }
    }
}

}  // namespace cellnudge::platform
