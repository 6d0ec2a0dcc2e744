// SPDX-License-Identifier: MIT
#include "Replacement.hpp"

#include "failure/Failure.hpp"

namespace cellnudge::writing {

Replacement::Replacement(platform::OutputTarget& target, const OutputPlan& plan, std::string_view owner,
                         std::optional<std::uint64_t> length, TellNews tell)
    : target_(target), plan_(plan), program_(owner), tell_(std::move(tell))
{
    const bool existing = target.Facts().kind == OutputFacts::Kind::Regular;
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
    const platform::Handle& file = replacement_.File();
    platform::Reserve(file, target, plan.reserve, plan.room, length);
    // The new file lies in OUTPUT's directory, whose file system the look
    // has asked already.
    writes_.emplace(target, plan, file, target.Path(), TurnsFor(target.Facts().fileSystem));
}

Replacement::~Replacement()
{
    // An existing OUTPUT written by the copy-in is cut back first.
    copyWrites_.reset();
    if (madeOutput_) {
        const std::error_code removed = platform::RemoveMadeOutput(target_, output_, madeId_);
        if (removed) {
            temporary::KeepLeftBehind(target_, nullptr, removed);
        }
    }
}

void Replacement::Commit(std::uint64_t length, platform::InputFile& input)
{
    // A map that another process changed while it was read may be no map
    // it ever held: the run fails whole rather than commit that. INPUT is
    // closed before the rename: some systems rename over no file that is
    // open.
    if (plan_.inputCheck == InputCheck::AfterLastRead) {
        input.EnsureUnchanged();
    }
    input.Close();
    const platform::Handle& file = replacement_.File();
    writes_->Complete(length);
    // Writing cleared some of what the new file carries (the set-id bits,
    // the archive attribute): they come back last.
    if (carried_) {
        platform::RestoreCarried(target_, file);
    }
    // Once the run has said it succeeded, the map must outlive a power cut:
    // flushed before it takes OUTPUT's place.
    platform::Flush(file, plan_.flush, Path());
    temporary::Placed placed = temporary::PutInPlace(replacement_, target_, program_, plan_.placement,
                                                     [this] { tell_(OutputNews::Of(OutputNews::Kind::HoldsNewMap)); });
    if (placed.refusedRename) {
        // The directory refused the rename without having said so: the
        // whole new file is copied into OUTPUT itself.
        tell_({.kind = OutputNews::Kind::RenameRefused,
               .why = DirectReason::None,
               .stage = Stage::None,
               .code = placed.code});
        CopyIn(std::move(placed.refusedRename), length);
        return;
    }
    // The new name must reach the disk too.
    platform::FlushDirectory(target_);
}

void Replacement::CopyIn(platform::Handle whole, std::uint64_t length)
{
    const OutputPlan plan = PlanAfterRefusedRename(target_.Facts());
    {
        // A fatal signal waits from before a new OUTPUT is made until the
        // new map is whole in it: OUTPUT is then the old map (or none) or
        // the new one, never a mix.
        const platform::FatalSignalsDeferred deferred;
        copyWrites_.emplace(target_, plan, output_, Path(), WriteTurns::Together);
        if (target_.Facts().kind == OutputFacts::Kind::Regular) {
            output_ = platform::TakeExistingFile(target_);
            copyWrites_->CutBackOnFailure(platform::LengthOf(output_, Path()));
        } else {
            output_ = platform::OpenNewOutput(target_);
            madeOutput_ = true;
            madeId_ = platform::IdOf(output_, Path());
        }
        // Another run writing OUTPUT directly has finished once this holds.
        platform::LockWhole(output_, Path());
        copyWrites_->CopyWholeIn(std::move(whole), length);
        tell_(OutputNews::Of(OutputNews::Kind::HoldsNewMap));
    }
    copyWrites_->Complete(length);
    FlushAndClose(output_, plan.flush, Path());
    // A name made must reach the disk too.
    if (madeOutput_) {
        platform::FlushDirectory(target_);
    }
    madeOutput_ = false;
    // Its name goes only now, kept as left behind where it cannot.
    replacement_ = temporary::NewFile();
}

}  // namespace cellnudge::writing
