// SPDX-License-Identifier: MIT
#include "OutputPolicy.hpp"

namespace cellnudge {
namespace {

// The existing file itself, where it cannot be replaced.
WriteMode WriteItself(const OutputFacts& facts)
{
    return facts.isInput ? WriteMode::InPlace : WriteMode::Direct;
}

WriteMode ChooseMode(const OutputFacts& facts, const JobTraits& job)
{
    switch (facts.kind) {
    case OutputFacts::Kind::ClosedDescriptor:
        // Whatever now has that number is not what the caller handed over.
        return WriteMode::Refuse;
    case OutputFacts::Kind::Descriptor:
        // Written at the caller's position while the same file is read
        // elsewhere, it could overwrite what is not read yet, or grow forever.
        return facts.isInput ? WriteMode::Refuse : WriteMode::Stream;
    case OutputFacts::Kind::Special:
        return WriteMode::Stream;
    case OutputFacts::Kind::Missing:
        return WriteMode::Replace;
    case OutputFacts::Kind::Regular:
        break;
    }
    // Only as the user may write the file: a replacement must not override
    // a protection that writing it would meet.
    if (!facts.mayWrite) {
        return WriteMode::Refuse;
    }
    if (facts.isInput && job.changesNoCell) {
        return WriteMode::Untouched;
    }
    if (facts.directoryTakesNewFile && facts.renameAllowed && !facts.directoryAppendOnly &&
        facts.newFileTakesPermissions) {
        return WriteMode::Replace;
    }
    return WriteItself(facts);
}

// Why an existing file that is not replaced is written itself.
DirectReason WhyWrittenItself(const OutputFacts& facts)
{
    if (!facts.directoryTakesNewFile) {
        return DirectReason::DirectoryTakesNoNewFile;
    }
    if (!facts.renameAllowed || facts.directoryAppendOnly) {
        return DirectReason::RenameRefused;
    }
    return facts.newFileTakesPermissions ? DirectReason::None : DirectReason::CannotCarry;
}

// Whether a new file written block by block is made faster by reserving its
// whole length first: on ext4 and XFS, which then allocate it at once instead
// of block by block as the writes come (docs/performance.md); not on a tmpfs,
// where the reservation takes longer than the pages it spares. Never over a
// hole of INPUT, which the new file keeps.
bool ReservingIsFaster(const OutputFacts& facts)
{
    using FileSystem = OutputFacts::FileSystem;
    return (facts.fileSystem == FileSystem::Ext4 || facts.fileSystem == FileSystem::Xfs) && !facts.inputMayHaveHoles;
}

// Whether the file system may share blocks between files: not ext4 and not a
// tmpfs, which are spared asking (and can then be reserved); any other may.
bool MayShareBlocks(const OutputFacts& facts)
{
    using FileSystem = OutputFacts::FileSystem;
    return facts.fileSystem != FileSystem::Ext4 && facts.fileSystem != FileSystem::Memory;
}

// Whether the disk is best given a file's bytes while they are still being
// written: on ext4 and XFS the flush at the end then overlaps the writes
// (docs/performance.md). Not on a tmpfs, which has no disk.
bool WritingBehindIsFaster(const OutputFacts& facts)
{
    using FileSystem = OutputFacts::FileSystem;
    return facts.fileSystem == FileSystem::Ext4 || facts.fileSystem == FileSystem::Xfs;
}

// Whether the file system of the existing OUTPUT writes every block in new
// room (btrfs; XFS for blocks shared with another file), even over a file's
// own blocks, so that the blocks the file holds spare none of what its
// writes need.
bool CopiesOnWrite(const OutputFacts& facts)
{
    using FileSystem = OutputFacts::FileSystem;
    return facts.existingFileSystem == FileSystem::Btrfs ||
           (facts.existingFileSystem == FileSystem::Xfs && facts.existingSharesBlocks);
}

// The room made sure of before a byte changes. A file written back over its
// own blocks needs room only for the holes it fills, unless its file system
// copies on write; a whole reservation needs what the blocks held leave.
RoomCheck RoomFor(const OutputFacts& facts, Reservation reserve)
{
    if (reserve == Reservation::None) {
        return RoomCheck::None;
    }
    if (CopiesOnWrite(facts)) {
        return RoomCheck::WholeLength;
    }
    return reserve == Reservation::Whole ? RoomCheck::BeyondHeldBlocks : RoomCheck::None;
}

// Everything that follows from the mode.
OutputPlan PlanFor(const OutputFacts& facts, WriteMode mode, const JobTraits& job, DirectReason why)
{
    OutputPlan plan;
    plan.mode = mode;
    // A temporary name in an append-only directory could never be removed:
    // the new file gets OUTPUT's own name once whole, or none.
    plan.placement = facts.directoryAppendOnly ? Placement::LinkWhenWhole : Placement::RenameOver;
    plan.why = mode == WriteMode::Direct || mode == WriteMode::InPlace ? why : DirectReason::None;
    // Sharing pays only where blocks may be left unwritten: every block of a
    // job that changes them all would only be written anew.
    const bool blocksMayStay = job.changesNoCell || job.someBlocksChange;
    switch (mode) {
    case WriteMode::Replace:
        plan.held = blocksMayStay && MayShareBlocks(facts) ? HeldBlocks::SharedWithInput : HeldBlocks::None;
        plan.copyWhole = job.changesNoCell;
        // Every block is written: a reservation does the allocation at once.
        if (plan.held == HeldBlocks::None && !plan.copyWhole && ReservingIsFaster(facts)) {
            plan.reserve = Reservation::Whole;
        }
        break;
    case WriteMode::Direct:
        plan.copyWhole = job.changesNoCell;
        plan.holes = HoleWriting::Punched;
        plan.reserve = Reservation::Whole;
        // No failure while INPUT is read, and no INPUT that turns out to be
        // OUTPUT after all, may touch the old map: a new one under its own
        // name has none to keep.
        plan.staging = facts.kind == OutputFacts::Kind::Regular ? StagePlace::Anywhere : StagePlace::None;
        break;
    case WriteMode::InPlace:
        // Blocks written back into INPUT itself: never copied by the system
        // onto themselves, and a hole kept needs no room.
        plan.held = blocksMayStay ? HeldBlocks::AllOfInput : HeldBlocks::None;
        plan.reserve = job.keepsHoles ? Reservation::Rewrite : Reservation::Whole;
        plan.inputCheck = InputCheck::BeforeFirstWrite;
        // The new map is written first and copied back only once it is
        // whole, so that a failure or a signal while it is read leaves INPUT
        // as it was. Where blocks written over take new room, only beside
        // INPUT, whose blocks INPUT then takes: no room can run out part way.
        plan.staging = CopiesOnWrite(facts) ? StagePlace::OutputsFileSystem : StagePlace::Anywhere;
        break;
    case WriteMode::Stream:
        plan.copyWhole = job.changesNoCell;
        plan.holes = HoleWriting::Zeros;
        plan.flush = FlushRule::UnlessUnflushable;
        break;
    case WriteMode::Refuse:
    case WriteMode::Untouched:
        break;
    }
    // Every file on a disk is flushed at the end; a stream's bytes go where
    // its reader takes them.
    const bool onDisk = mode == WriteMode::Replace || mode == WriteMode::Direct || mode == WriteMode::InPlace;
    plan.writeBehind = onDisk && WritingBehindIsFaster(facts);
    // A replacement is a new file, which holds no blocks to spare.
    plan.room = mode == WriteMode::Replace && plan.reserve == Reservation::Whole ? RoomCheck::BeyondHeldBlocks
                                                                                 : RoomFor(facts, plan.reserve);
    return plan;
}

}  // namespace

OutputPlan PlanOutput(const OutputFacts& facts, const JobTraits& job)
{
    return PlanFor(facts, ChooseMode(facts, job), job, WhyWrittenItself(facts));
}

OutputPlan PlanAfterRefusedRename(const OutputFacts& facts)
{
    // The new map is whole and INPUT checked: the replacement, beside
    // OUTPUT, is copied in as a stage is, never rewritten in place block by
    // block, INPUT named as OUTPUT too. A copy of INPUT alone gets nothing
    // of its own.
    OutputPlan plan = PlanFor(facts, WriteMode::Direct, JobTraits{}, DirectReason::RenameRefused);
    plan.staging = StagePlace::OutputsFileSystem;
    return plan;
}

bool ReservesStage(const OutputPlan& plan, const OutputFacts& facts, OutputFacts::FileSystem stage)
{
    OutputFacts where = facts;
    where.fileSystem = stage;
    return plan.mode == WriteMode::Direct && plan.staging != StagePlace::None && !plan.copyWhole &&
           ReservingIsFaster(where);
}

WriteTurns TurnsFor(OutputFacts::FileSystem fileSystem)
{
    // A tmpfs takes the inode's lock for each whole write: two workers that
    // write at once make the waiting one spin and slow the one writing
    // (docs/performance.md). ext4, XFS and btrfs write apart.
    return fileSystem == OutputFacts::FileSystem::Memory ? WriteTurns::OneAtATime : WriteTurns::Together;
}

OutputPlan PlanWithout(const OutputFacts& facts, const JobTraits& job, ReplaceRefusal refusal)
{
    // A regular file keeps what it has by being written itself. A new file
    // has nothing to carry over; one that can have no nameless start in an
    // append-only directory is made under its own name and written there.
    const bool newInKeepingDirectory = facts.kind == OutputFacts::Kind::Missing &&
                                       refusal == ReplaceRefusal::NoNamelessFile && facts.directoryAppendOnly;
    const WriteMode mode = facts.kind == OutputFacts::Kind::Regular ? WriteItself(facts)
                           : newInKeepingDirectory                  ? WriteMode::Direct
                                                                    : WriteMode::Refuse;
    const DirectReason why = newInKeepingDirectory                    ? DirectReason::DirectoryKeepsNames
                             : refusal == ReplaceRefusal::CannotCarry ? DirectReason::CannotCarry
                                                                      : DirectReason::DirectoryTakesNoNewFile;
    return PlanFor(facts, mode, job, why);
}

}  // namespace cellnudge
