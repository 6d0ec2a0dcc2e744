// SPDX-License-Identifier: MIT
// OUTPUT written in the way the plan says: a replacement made beside it, the
// existing file itself, or a stream; then committed.

#include "OutputFile.hpp"

#include "failure/Failure.hpp"

#include <algorithm>
#include <cassert>

namespace cellnudge::writing {
namespace {

// Zeros to write where a hole cannot be made.
constexpr std::size_t kZeroBytes = std::size_t{64} << 10;
const std::byte kZeros[kZeroBytes] = {};

struct MadeStage {
    platform::Handle file;
    Stage outcome = Stage::NoFile;
    /// Made in OUTPUT's directory, not in the temporary directory.
    bool beside = false;
};

// A file without a name for the new map, with room for it beside what the
// system keeps free and what output still needs to grow by on the same file
// system: in OUTPUT's file system where the directory takes one, else (where
// the plan allows) in the temporary directory.
MadeStage MakeStage(const platform::OutputTarget& target, const platform::Handle& output, std::uint64_t outputNeeds,
                    std::optional<std::uint64_t> length, StagePlace place, std::string_view program)
{
    if (!length) {
        return {platform::Handle(), Stage::LengthUnknown};
    }
    MadeStage made;
    for (const bool beside : {true, false}) {
        platform::Result created = beside ? platform::CreateNameless(target, platform::Purpose::Replacement)
                                          : temporary::CreateScratch(program);
        const std::string where = beside ? target.Path() : platform::ScratchDirectory();
        // A place that makes no such file, or refuses this user one, is
        // passed over; any other failure fails the run.
        if (created.outcome != platform::Outcome::Done) {
            if (created.outcome == platform::Outcome::Failed) {
                throw Failure(Action::Create, where, created.code);
            }
            continue;
        }
        // A file bound onto OUTPUT's name may lie on another file system
        // than its directory, and the temporary directory on OUTPUT's.
        const bool together = platform::OnOneFileSystem(created.file, output);
        if (!together && place == StagePlace::OutputsFileSystem) {
            continue;
        }
        // A place that cannot tell its room fails the run, as any failure
        // does: only a refusal moves to another way of writing.
        const std::uint64_t needed = *length + (together ? outputNeeds : 0);
        if (RoomNeededFor(needed) <= platform::FreeForEveryone(created.file, where)) {
            return {std::move(created.file), Stage::Staged, beside};
        }
        made.outcome = Stage::NoRoom;
    }
    return made;
}

}  // namespace

OutputFile::OutputFile(platform::OutputTarget& target, const OutputPlan& plan, std::string_view owner,
                       std::optional<std::uint64_t> length)
    : target_(target), plan_(plan), program_(owner)
{
    const OutputFacts::Kind kind = target.Facts().kind;
    switch (plan.mode) {
    case WriteMode::Replace: {
        const bool existing = kind == OutputFacts::Kind::Regular;
        temporary::Created created = temporary::Create(
            target, owner, existing ? platform::Purpose::Replacement : platform::Purpose::NewOutput, plan.placement);
        if (created.refusal) {
            target.KeepRefusal(created.code);
            refusal_ = created.refusal;
            return;
        }
        replacement_ = std::move(created.file);
        if (existing && !platform::CarryOver(target, replacement_.File())) {
            replacement_ = temporary::NewFile();
            refusal_ = ReplaceRefusal::CannotCarry;
            return;
        }
        carried_ = existing;
        break;
    }
    case WriteMode::Direct:
    case WriteMode::InPlace:
        OpenItself(length);
        return;
    case WriteMode::Stream:
        file_ = platform::OpenStream(target);
        return;
    case WriteMode::Refuse:
    case WriteMode::Untouched:
        // The driver opens no file for these.
        assert(false && "no file is written for a refused or untouched OUTPUT");
        return;
    }
    platform::Reserve(File(), target, plan.reserve, plan.room, length);
    turns_ = TurnsFor(platform::FileSystemOfFile(File()));
}

void OutputFile::OpenItself(std::optional<std::uint64_t> length)
{
    // The file itself, opened when it was looked at; it is not cut short
    // before the new map is whole. A new OUTPUT is made under its name.
    const OutputFacts::Kind kind = target_.Facts().kind;
    file_ = kind == OutputFacts::Kind::Missing ? platform::OpenNewOutput(target_) : platform::TakeExistingFile(target_);
    if (plan_.mode == WriteMode::Direct && kind == OutputFacts::Kind::Regular) {
        oldLength_ = platform::LengthOf(file_, Path());
    }
    if (plan_.staging == StagePlace::None) {
        platform::Reserve(file_, target_, plan_.reserve, plan_.room, length);
        return;
    }
    // OUTPUT is not touched before the stage is whole: its room is only
    // checked, so that a run without it fails before it reads the map, and
    // counted where the stage takes room of its own.
    platform::CheckRoom(file_, target_, plan_.room, length);
    const std::uint64_t needs = length ? platform::RoomToGrow(file_, plan_.room, *length, Path()) : 0;
    MadeStage made = MakeStage(target_, file_, needs, length, plan_.staging, program_);
    stage_ = std::move(made.file);
    staging_ = made.outcome;
    // A failure of the stage's names the place it fills.
    stagePath_ = made.beside ? Path() : platform::ScratchDirectory();
    if (!stage_) {
        platform::Reserve(file_, target_, plan_.reserve, plan_.room, length);
        return;
    }
    const OutputFacts::FileSystem stageSystem = platform::FileSystemOfFile(stage_);
    turns_ = TurnsFor(stageSystem);
    if (ReservesStage(plan_, target_.Facts(), stageSystem)) {
        platform::Reserve(stage_, target_, Reservation::Whole, RoomCheck::None, length);
    }
}

OutputFile::~OutputFile()
{
    // A run that failed before its first change leaves the file exactly as
    // it was, its times too. A stage goes with its handle.
    if (oldLength_ && file_ && changed_.load()) {
        platform::GiveBack(file_, *oldLength_);
    }
    if (madeOutput_) {
        const std::error_code removed = platform::RemoveMadeOutput(target_, file_, madeId_);
        if (removed) {
            temporary::KeepLeftBehind(target_, nullptr, removed);
        }
    }
    temporary::KeepOnEnd();
}

void OutputFile::MarkChanged() noexcept
{
    // What goes into a stage changes nothing of OUTPUT.
    if (stage_) {
        return;
    }
    if (!changed_.exchange(true) && oldLength_ && file_) {
        temporary::GiveBackOnEnd(file_, *oldLength_);
    }
}

void OutputFile::Write(std::span<const std::byte> bytes, std::uint64_t offset)
{
    const platform::Handle& file = File();
    MarkChanged();
    if (plan_.mode == WriteMode::Stream) {
        platform::WriteInOrder(file, bytes, Path());
        return;
    }
    if (turns_ == WriteTurns::OneAtATime) {
        const std::lock_guard<std::mutex> turn(writeTurn_);
        platform::WriteAt(file, bytes, offset, WrittenPath());
    } else {
        platform::WriteAt(file, bytes, offset, WrittenPath());
    }
    // A stage never needs to reach the disk.
    if (!plan_.writeBehind || stage_) {
        return;
    }
    // Each run of offsets written one after another (a thread's own blocks)
    // is handed on as it grows; a write that continues none takes the next
    // of the places in turn, and what that run had not handed on is flushed
    // at the end all the same.
    platform::ByteRange handedOn{0, 0};
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto continued = std::find_if(runs_.begin(), runs_.end(),
                                            [offset](const platform::ByteRange& run) { return run.end == offset; });
        platform::ByteRange& run = continued != runs_.end() ? *continued : runs_[nextRun_++ % runs_.size()];
        if (continued == runs_.end()) {
            run.begin = offset;
        }
        run.end = offset + bytes.size();
        if (run.end - run.begin >= kHandedOnAtOnce) {
            handedOn = run;
            run.begin = run.end;
        }
    }
    if (handedOn.end > handedOn.begin) {
        platform::StartWriting(file, handedOn, Path());
    }
}

void OutputFile::LeaveHole(std::uint64_t offset, std::uint64_t count)
{
    // A stage is a new file, a hole wherever nothing is written.
    if (stage_) {
        return;
    }
    switch (plan_.holes) {
    case HoleWriting::Nothing:
        return;
    case HoleWriting::Punched: {
        // Past the file's end as it stands a hole cannot be made yet, and
        // the room reserved there would become the file's at the end: it is
        // made once the file has its length.
        const std::uint64_t end = platform::LengthOf(File(), Path());
        if (offset + count > end) {
            const std::uint64_t from = std::max(offset, end);
            const std::lock_guard<std::mutex> lock(mutex_);
            holesPastEnd_.push_back({from, offset + count});
            count = from - offset;
        }
        if (count == 0) {
            return;
        }
        // Another file's old bytes: a hole is made where they were, in
        // reserved room, or zeros are written where none can be made.
        MarkChanged();
        const platform::Result punched = platform::PunchHole(File(), offset, count);
        if (punched.outcome == platform::Outcome::Done) {
            return;
        }
        if (punched.outcome != platform::Outcome::NotSupported) {
            throw Failure(Action::MakeHole, Path(), punched.code);
        }
        break;
    }
    case HoleWriting::Zeros:
        break;
    }
    while (count > 0) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(count, kZeroBytes));
        Write(std::span{kZeros, size}, offset);
        offset += size;
        count -= size;
    }
}

void OutputFile::HoldOutput()
{
    // Another run writing OUTPUT directly waits here, before any signal is
    // deferred: a signal that comes while it waits ends the run at once,
    // OUTPUT as it was.
    platform::LockWhole(file_, Path());
}

Committed OutputFile::Commit(std::uint64_t length)
{
    if (stage_) {
        // A fatal signal waits while the new map goes in: OUTPUT is the old
        // map or the new one, never a mix.
        const platform::FatalSignalsDeferred deferred;
        CopyStageIn(std::move(stage_), length);
    }
    Finish(length);
    if (plan_.mode != WriteMode::Replace) {
        return Committed::Done;
    }
    temporary::Placed placed = temporary::PutInPlace(replacement_, target_, program_, plan_.placement);
    if (placed.refusedRename) {
        renameRefusal_ = placed.code;
        stage_ = std::move(placed.refusedRename);
        return Committed::RenameRefused;
    }
    // The new name must reach the disk too.
    platform::FlushDirectory(target_);
    return Committed::Done;
}

void OutputFile::Finish(std::uint64_t length)
{
    const platform::Handle& file = File();
    // An existing file written directly may have been longer.
    if (plan_.mode != WriteMode::Stream) {
        platform::SetLength(file, length, Path());
    }
    // The new map is whole: nothing is cut back from here on.
    oldLength_.reset();
    temporary::KeepOnEnd();
    // The file now reaches them: what was reserved there is let go. The bytes
    // read as zeros either way, so a hole that cannot be made is no failure.
    for (const platform::ByteRange& hole : holesPastEnd_) {
        static_cast<void>(platform::PunchHole(file, hole.begin, hole.end - hole.begin));
    }
    // Writing cleared some of what the replacement carries (the set-id bits,
    // the archive attribute): they come back last.
    if (carried_) {
        platform::RestoreCarried(target_, file);
    }
    // Once the run has said it succeeded, the map must outlive a power cut:
    // flushed before it takes OUTPUT's place.
    platform::Flush(file, plan_.flush, Path());

    if (plan_.mode == WriteMode::Replace) {
        return;
    }
    if (file_.Owned()) {
        const std::error_code closed = platform::Close(file_);
        if (closed) {
            throw Failure(Action::Close, Path(), closed);
        }
    }
}

}  // namespace cellnudge::writing
