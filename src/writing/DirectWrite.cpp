// SPDX-License-Identifier: MIT
#include "DirectWrite.hpp"

#include "TemporaryFile.hpp"
#include "failure/Failure.hpp"

namespace cellnudge::writing {
namespace {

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

DirectWrite::DirectWrite(platform::OutputTarget& target, const OutputPlan& plan, std::string_view owner,
                         std::optional<std::uint64_t> length, TellNews tell)
    : target_(target),
      plan_(plan),
      tell_(std::move(tell)),
      output_(target, plan, file_, target.Path(), WriteTurns::Together)
{
    // The file itself, opened when it was looked at; it is not cut short
    // before the new map is whole. A new OUTPUT is made under its name.
    const OutputFacts::Kind kind = target_.Facts().kind;
    file_ = kind == OutputFacts::Kind::Missing ? platform::OpenNewOutput(target_) : platform::TakeExistingFile(target_);
    if (plan_.mode == WriteMode::Direct && kind == OutputFacts::Kind::Regular) {
        output_.CutBackOnFailure(platform::LengthOf(file_, Path()));
    }
    if (plan_.staging != StagePlace::None) {
        MakeStageFor(length, owner);
    }
    if (!stage_) {
        platform::Reserve(file_, target_, plan_.reserve, plan_.room, length);
    }
}

void DirectWrite::MakeStageFor(std::optional<std::uint64_t> length, std::string_view owner)
{
    // OUTPUT is not touched before the stage is whole: its room is only
    // checked, so that a run without it fails before it reads the map, and
    // counted where the stage takes room of its own.
    platform::CheckRoom(file_, target_, plan_.room, length);
    const std::uint64_t needs = length ? platform::RoomToGrow(file_, plan_.room, *length, Path()) : 0;
    MadeStage made = MakeStage(target_, file_, needs, length, plan_.staging, owner);
    staging_ = made.outcome;
    if (!made.file) {
        return;
    }
    stageFile_ = std::move(made.file);
    // A stage is a new file: a hole wherever nothing is written, and it
    // never needs to reach the disk. A failure of its writes names the
    // place it fills.
    OutputPlan stagePlan = plan_;
    stagePlan.holes = HoleWriting::Nothing;
    stagePlan.writeBehind = false;
    const OutputFacts::FileSystem stageSystem = platform::FileSystemOfFile(stageFile_);
    stage_.emplace(target_, stagePlan, stageFile_, made.beside ? Path() : platform::ScratchDirectory(),
                   TurnsFor(stageSystem));
    if (ReservesStage(plan_, target_.Facts(), stageSystem)) {
        platform::Reserve(stageFile_, target_, Reservation::Whole, RoomCheck::None, length);
    }
}

void DirectWrite::Begin()
{
    // A stage changes nothing of OUTPUT before the commit.
    if (!stage_) {
        tell_(OutputNews::Of(OutputNews::Kind::Changing));
    }
}

void DirectWrite::Commit(std::uint64_t length, platform::InputFile& input)
{
    const bool staged = stage_.has_value();
    // A stage goes into OUTPUT under a lock over the whole file, taken
    // first: another run writing OUTPUT so (INPUT itself too) has then
    // finished, and what it wrote into INPUT is seen below. A signal that
    // comes while it waits ends the run at once, OUTPUT as it was.
    if (staged) {
        platform::LockWhole(file_, Path());
    }
    // A map that another process changed while it was read may be no map
    // it ever held: the run fails whole rather than commit that. A stage of
    // INPUT itself has left INPUT untouched so far.
    if (plan_.inputCheck == InputCheck::AfterLastRead || staged) {
        input.EnsureUnchanged();
    }
    // A stage's INPUT stays open until OUTPUT has the map: closing another
    // descriptor of the file would let go of a POSIX record lock.
    if (staged) {
        tell_(OutputNews::Of(OutputNews::Kind::Changing));
        stage_.reset();
        // A fatal signal waits while the new map goes in: OUTPUT is the old
        // map or the new one, never a mix.
        const platform::FatalSignalsDeferred deferred;
        output_.CopyWholeIn(std::move(stageFile_), length);
        tell_(OutputNews::Of(OutputNews::Kind::HoldsNewMap));
    } else {
        input.Close();
    }
    output_.Complete(length);
    if (!staged) {
        tell_(OutputNews::Of(OutputNews::Kind::HoldsNewMap));
    }
    // Once the run has said it succeeded, the map must outlive a power cut.
    FlushAndClose(file_, plan_.flush, Path());
    input.Close();
}

}  // namespace cellnudge::writing
