// SPDX-License-Identifier: MIT
// The choice of how OUTPUT is written, as rows of facts in and a plan out,
// and the name a replacement has until it takes OUTPUT's place.
#include "output/OutputPolicy.hpp"
#include "output/TemporaryName.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>

namespace cellnudge {
namespace {

using Kind = OutputFacts::Kind;

struct PolicyRow {
    const char* name;
    OutputFacts facts;
    bool changesNoCell;
    WriteMode expected;
    /// What follows a replacement that cannot carry all the old file has.
    WriteMode withoutReplacement;
};

const PolicyRow kRows[] = {
    {.name = "new file",
     .facts = {.kind = Kind::Missing, .directoryTakesNewFile = true, .renameAllowed = true},
     .changesNoCell = false,
     .expected = WriteMode::Replace,
     .withoutReplacement = WriteMode::Refuse},
    {.name = "new file, directory refuses",
     .facts = {.kind = Kind::Missing, .renameAllowed = true},
     .changesNoCell = false,
     .expected = WriteMode::Replace,
     .withoutReplacement = WriteMode::Refuse},
    {.name = "writable file",
     .facts = {.kind = Kind::Regular, .mayWrite = true, .directoryTakesNewFile = true, .renameAllowed = true},
     .changesNoCell = false,
     .expected = WriteMode::Replace,
     .withoutReplacement = WriteMode::Direct},
    {.name = "writable file, no cell changes",
     .facts = {.kind = Kind::Regular, .mayWrite = true, .directoryTakesNewFile = true, .renameAllowed = true},
     .changesNoCell = true,
     .expected = WriteMode::Replace,
     .withoutReplacement = WriteMode::Direct},
    {.name = "read-only file",
     .facts = {.kind = Kind::Regular, .directoryTakesNewFile = true, .renameAllowed = true},
     .changesNoCell = false,
     .expected = WriteMode::Refuse,
     .withoutReplacement = WriteMode::Direct},
    {.name = "read-only file in a closed directory",
     .facts = {.kind = Kind::Regular},
     .changesNoCell = false,
     .expected = WriteMode::Refuse,
     .withoutReplacement = WriteMode::Direct},
    {.name = "input as output",
     .facts = {.kind = Kind::Regular,
               .isInput = true,
               .mayWrite = true,
               .directoryTakesNewFile = true,
               .renameAllowed = true},
     .changesNoCell = false,
     .expected = WriteMode::Replace,
     .withoutReplacement = WriteMode::InPlace},
    {.name = "input as output, no cell changes",
     .facts = {.kind = Kind::Regular,
               .isInput = true,
               .mayWrite = true,
               .directoryTakesNewFile = true,
               .renameAllowed = true},
     .changesNoCell = true,
     .expected = WriteMode::Untouched,
     .withoutReplacement = WriteMode::InPlace},
    {.name = "read-only input as output",
     .facts = {.kind = Kind::Regular, .isInput = true, .directoryTakesNewFile = true, .renameAllowed = true},
     .changesNoCell = false,
     .expected = WriteMode::Refuse,
     .withoutReplacement = WriteMode::InPlace},
    {.name = "read-only input as output, no cell changes",
     .facts = {.kind = Kind::Regular, .isInput = true, .directoryTakesNewFile = true, .renameAllowed = true},
     .changesNoCell = true,
     .expected = WriteMode::Refuse,
     .withoutReplacement = WriteMode::InPlace},
    {.name = "directory takes no new file",
     .facts = {.kind = Kind::Regular, .mayWrite = true, .renameAllowed = true},
     .changesNoCell = false,
     .expected = WriteMode::Direct,
     .withoutReplacement = WriteMode::Direct},
    {.name = "directory takes no new file, input as output",
     .facts = {.kind = Kind::Regular, .isInput = true, .mayWrite = true, .renameAllowed = true},
     .changesNoCell = false,
     .expected = WriteMode::InPlace,
     .withoutReplacement = WriteMode::InPlace},
    {.name = "sticky directory or mount point",
     .facts = {.kind = Kind::Regular, .mayWrite = true, .directoryTakesNewFile = true},
     .changesNoCell = false,
     .expected = WriteMode::Direct,
     .withoutReplacement = WriteMode::Direct},
    {.name = "sticky directory, input as output",
     .facts = {.kind = Kind::Regular, .isInput = true, .mayWrite = true, .directoryTakesNewFile = true},
     .changesNoCell = false,
     .expected = WriteMode::InPlace,
     .withoutReplacement = WriteMode::InPlace},
    {.name = "device or FIFO",
     .facts = {.kind = Kind::Special},
     .changesNoCell = false,
     .expected = WriteMode::Stream,
     .withoutReplacement = WriteMode::Refuse},
    {.name = "device, no cell changes",
     .facts = {.kind = Kind::Special},
     .changesNoCell = true,
     .expected = WriteMode::Stream,
     .withoutReplacement = WriteMode::Refuse},
    {.name = "open descriptor",
     .facts = {.kind = Kind::Descriptor},
     .changesNoCell = false,
     .expected = WriteMode::Stream,
     .withoutReplacement = WriteMode::Refuse},
    {.name = "open descriptor onto the input",
     .facts = {.kind = Kind::Descriptor, .isInput = true},
     .changesNoCell = false,
     .expected = WriteMode::Refuse,
     .withoutReplacement = WriteMode::Refuse},
    {.name = "descriptor closed at the start",
     .facts = {.kind = Kind::ClosedDescriptor},
     .changesNoCell = false,
     .expected = WriteMode::Refuse,
     .withoutReplacement = WriteMode::Refuse},
    {.name = "descriptor closed at the start, no cell changes",
     .facts = {.kind = Kind::ClosedDescriptor},
     .changesNoCell = true,
     .expected = WriteMode::Refuse,
     .withoutReplacement = WriteMode::Refuse},
};

class OutputPolicyTest : public testing::TestWithParam<PolicyRow> {};

TEST_P(OutputPolicyTest, ChoosesTheWayToWrite)
{
    const PolicyRow& row = GetParam();
    EXPECT_EQ(PlanOutput(row.facts, {row.changesNoCell, false, false}).mode, row.expected);
}

TEST_P(OutputPolicyTest, WritesTheFileItselfWhenAReplacementCannotCarryItsAttributes)
{
    const PolicyRow& row = GetParam();
    const JobTraits job{row.changesNoCell, false, false};
    EXPECT_EQ(PlanWithout(row.facts, job, ReplaceRefusal::CannotCarry).mode, row.withoutReplacement);
    EXPECT_EQ(PlanWithout(row.facts, job, ReplaceRefusal::DirectoryTakesNoNewFile).mode, row.withoutReplacement);
}

std::string RowName(const testing::TestParamInfo<PolicyRow>& info)
{
    std::string name;
    for (const char* character = info.param.name; *character != '\0'; ++character) {
        name += std::isalnum(static_cast<unsigned char>(*character)) != 0 ? *character : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, OutputPolicyTest, testing::ValuesIn(kRows), RowName);

// What follows from the way OUTPUT is written and what the job does: which
// blocks it holds of INPUT before a byte is written, whether the system may
// copy it whole, what a hole of INPUT becomes, the room made sure of, how
// strict the flush is, and why a file is written itself.
TEST(OutputPlanTest, EveryModeCarriesItsOwnRules)
{
    const OutputFacts newFile{.kind = Kind::Missing, .directoryTakesNewFile = true, .renameAllowed = true};
    const OutputFacts writable{
        .kind = Kind::Regular, .mayWrite = true, .directoryTakesNewFile = true, .renameAllowed = true};
    const OutputFacts closedDirectory{.kind = Kind::Regular, .mayWrite = true, .renameAllowed = true};
    const OutputFacts sticky{.kind = Kind::Regular, .mayWrite = true, .directoryTakesNewFile = true};
    const OutputFacts inputItself{.kind = Kind::Regular, .isInput = true, .mayWrite = true, .renameAllowed = true};
    const OutputFacts device{.kind = Kind::Special};
    const OutputFacts appendOnlyFile{.kind = Kind::Regular,
                                     .mayWrite = true,
                                     .directoryTakesNewFile = true,
                                     .renameAllowed = true,
                                     .directoryAppendOnly = true};
    const OutputFacts appendOnlyInput{.kind = Kind::Regular,
                                      .isInput = true,
                                      .mayWrite = true,
                                      .directoryTakesNewFile = true,
                                      .renameAllowed = true,
                                      .directoryAppendOnly = true};
    const OutputFacts appendOnlyNew{
        .kind = Kind::Missing, .directoryTakesNewFile = true, .renameAllowed = true, .directoryAppendOnly = true};
    const JobTraits everyCell{false, false, false};
    const JobTraits someCells{false, true, true};
    const JobTraits copy{true, false, true};
    using H = HeldBlocks;
    using W = HoleWriting;
    using R = Reservation;
    using F = FlushRule;
    using D = DirectReason;
    using P = Placement;
    using I = InputCheck;
    using C = RoomCheck;
    struct Row {
        const char* name;
        OutputFacts facts;
        JobTraits job;
        OutputPlan expected;
    };
    const Row rows[] = {
        {"replace, every cell", newFile, everyCell, {.mode = WriteMode::Replace}},
        {"replace, some cells", writable, someCells, {.mode = WriteMode::Replace, .held = H::SharedWithInput}},
        {"replace, copy", writable, copy, {.mode = WriteMode::Replace, .held = H::SharedWithInput, .copyWhole = true}},
        {"direct, closed directory",
         closedDirectory,
         someCells,
         {.mode = WriteMode::Direct,
          .holes = W::Punched,
          .reserve = R::Whole,
          .why = D::DirectoryTakesNoNewFile,
          .room = C::BeyondHeldBlocks,
          .staging = StagePlace::Anywhere}},
        {"direct, copy",
         sticky,
         copy,
         {.mode = WriteMode::Direct,
          .copyWhole = true,
          .holes = W::Punched,
          .reserve = R::Whole,
          .why = D::RenameRefused,
          .room = C::BeyondHeldBlocks,
          .staging = StagePlace::Anywhere}},
        {"in place, every cell",
         inputItself,
         everyCell,
         {.mode = WriteMode::InPlace,
          .reserve = R::Whole,
          .why = D::DirectoryTakesNoNewFile,
          .inputCheck = I::BeforeFirstWrite,
          .room = C::BeyondHeldBlocks,
          .staging = StagePlace::Anywhere}},
        {"in place, some cells, holes kept",
         inputItself,
         someCells,
         {.mode = WriteMode::InPlace,
          .held = H::AllOfInput,
          .reserve = R::Rewrite,
          .why = D::DirectoryTakesNoNewFile,
          .inputCheck = I::BeforeFirstWrite,
          .staging = StagePlace::Anywhere}},
        // An append-only directory: an existing file is written itself, a
        // new one takes its name only once whole.
        {"append-only directory, existing file",
         appendOnlyFile,
         someCells,
         {.mode = WriteMode::Direct,
          .holes = W::Punched,
          .reserve = R::Whole,
          .why = D::RenameRefused,
          .placement = P::LinkWhenWhole,
          .room = C::BeyondHeldBlocks,
          .staging = StagePlace::Anywhere}},
        {"append-only directory, input as output",
         appendOnlyInput,
         everyCell,
         {.mode = WriteMode::InPlace,
          .reserve = R::Whole,
          .why = D::RenameRefused,
          .placement = P::LinkWhenWhole,
          .inputCheck = I::BeforeFirstWrite,
          .room = C::BeyondHeldBlocks,
          .staging = StagePlace::Anywhere}},
        {"append-only directory, new file",
         appendOnlyNew,
         everyCell,
         {.mode = WriteMode::Replace, .placement = P::LinkWhenWhole}},
        {"stream", device, everyCell, {.mode = WriteMode::Stream, .holes = W::Zeros, .flush = F::UnlessUnflushable}},
        {"stream, copy",
         device,
         copy,
         {.mode = WriteMode::Stream, .copyWhole = true, .holes = W::Zeros, .flush = F::UnlessUnflushable}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(PlanOutput(row.facts, row.job), row.expected) << row.name;
    }
    // Where a new file cannot take the old one's permissions, the old one is
    // written itself and says why; that changes nothing for a new OUTPUT,
    // and what else keeps a file from being replaced still comes first.
    OutputFacts keepsPermissions = writable;
    keepsPermissions.newFileTakesPermissions = false;
    EXPECT_EQ(PlanOutput(keepsPermissions, someCells), (OutputPlan{.mode = WriteMode::Direct,
                                                                   .holes = W::Punched,
                                                                   .reserve = R::Whole,
                                                                   .why = D::CannotCarry,
                                                                   .room = C::BeyondHeldBlocks,
                                                                   .staging = StagePlace::Anywhere}));
    OutputFacts inputKeepsPermissions = inputItself;
    inputKeepsPermissions.directoryTakesNewFile = true;
    inputKeepsPermissions.newFileTakesPermissions = false;
    EXPECT_EQ(PlanOutput(inputKeepsPermissions, everyCell).mode, WriteMode::InPlace);
    EXPECT_EQ(PlanOutput(inputKeepsPermissions, everyCell).why, D::CannotCarry);
    OutputFacts newKeepsPermissions = newFile;
    newKeepsPermissions.newFileTakesPermissions = false;
    EXPECT_EQ(PlanOutput(newKeepsPermissions, everyCell), PlanOutput(newFile, everyCell));
    OutputFacts stickyKeepsPermissions = sticky;
    stickyKeepsPermissions.newFileTakesPermissions = false;
    EXPECT_EQ(PlanOutput(stickyKeepsPermissions, copy).why, D::RenameRefused);
    // Planned again after a refusal, the reason is the refusal's.
    EXPECT_EQ(PlanWithout(writable, someCells, ReplaceRefusal::CannotCarry),
              (OutputPlan{.mode = WriteMode::Direct,
                          .holes = W::Punched,
                          .reserve = R::Whole,
                          .why = D::CannotCarry,
                          .room = C::BeyondHeldBlocks,
                          .staging = StagePlace::Anywhere}));
    EXPECT_EQ(PlanWithout(writable, someCells, ReplaceRefusal::DirectoryTakesNoNewFile).why,
              D::DirectoryTakesNoNewFile);
    EXPECT_EQ(PlanWithout(newFile, someCells, ReplaceRefusal::CannotCarry).mode, WriteMode::Refuse);
    // A new file in an append-only directory that can have no nameless start
    // is written under its own name; elsewhere that refusal fails the run.
    EXPECT_EQ(PlanWithout(appendOnlyNew, everyCell, ReplaceRefusal::NoNamelessFile),
              (OutputPlan{.mode = WriteMode::Direct,
                          .holes = W::Punched,
                          .reserve = R::Whole,
                          .why = D::DirectoryKeepsNames,
                          .placement = P::LinkWhenWhole,
                          .room = C::BeyondHeldBlocks}));
    EXPECT_EQ(PlanWithout(newFile, everyCell, ReplaceRefusal::NoNamelessFile).mode, WriteMode::Refuse);
}

// A rename over OUTPUT that the system refused although the facts said
// nothing (flags it does not show): OUTPUT is written itself from the whole
// replacement, reserved and its room checked first, as a stage is copied
// in; INPUT named as OUTPUT too, whose map has been read whole by then.
TEST(OutputPlanTest, ARefusedRenameCopiesTheNewFileIn)
{
    using FileSystem = OutputFacts::FileSystem;
    const OutputFacts newFile{.kind = Kind::Missing, .directoryTakesNewFile = true, .renameAllowed = true};
    const OutputFacts writable{
        .kind = Kind::Regular, .mayWrite = true, .directoryTakesNewFile = true, .renameAllowed = true};
    OutputFacts inputItself = writable;
    inputItself.isInput = true;
    OutputFacts onBtrfs = writable;
    onBtrfs.fileSystem = FileSystem::Btrfs;
    onBtrfs.existingFileSystem = FileSystem::Btrfs;
    OutputFacts onExt4 = writable;
    onExt4.fileSystem = FileSystem::Ext4;
    onExt4.existingFileSystem = FileSystem::Ext4;
    const OutputPlan copiedIn{.mode = WriteMode::Direct,
                              .holes = HoleWriting::Punched,
                              .reserve = Reservation::Whole,
                              .why = DirectReason::RenameRefused,
                              .room = RoomCheck::BeyondHeldBlocks,
                              .staging = StagePlace::OutputsFileSystem};
    OutputPlan wholeRoom = copiedIn;
    wholeRoom.room = RoomCheck::WholeLength;
    OutputPlan behind = copiedIn;
    behind.writeBehind = true;
    struct Row {
        const char* name;
        OutputFacts facts;
        OutputPlan expected;
    };
    const Row rows[] = {
        {"an existing file", writable, copiedIn},
        {"a new file, made under its own name", newFile, copiedIn},
        {"input named as output: copied in, not rewritten in place", inputItself, copiedIn},
        {"a file system that copies on write: room for the whole length", onBtrfs, wholeRoom},
        {"ext4: handed to the disk as it is copied", onExt4, behind},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(PlanAfterRefusedRename(row.facts), row.expected) << row.name;
    }
}

// A replacement whose every block is written is reserved whole first where
// the file system then writes it faster (ext4, XFS), never over INPUT's
// holes; one that may share INPUT's blocks is not, since the shared blocks
// need no room. Where a file system cannot share blocks, none are asked for.
TEST(OutputPlanTest, ANewFileIsReservedWhereThatIsFaster)
{
    using FileSystem = OutputFacts::FileSystem;
    const JobTraits everyCell{false, false, false};
    const JobTraits someCells{false, true, true};
    const JobTraits copy{true, false, true};
    struct Row {
        const char* name;
        Kind kind;
        FileSystem fileSystem;
        bool inputMayHaveHoles;
        JobTraits job;
        HeldBlocks held;
        Reservation reserve;
    };
    const Row rows[] = {
        {"ext4, every cell", Kind::Missing, FileSystem::Ext4, false, everyCell, HeldBlocks::None, Reservation::Whole},
        {"ext4, some cells", Kind::Regular, FileSystem::Ext4, false, someCells, HeldBlocks::None, Reservation::Whole},
        {"ext4, input with holes", Kind::Missing, FileSystem::Ext4, true, everyCell, HeldBlocks::None,
         Reservation::None},
        {"ext4, copy", Kind::Regular, FileSystem::Ext4, false, copy, HeldBlocks::None, Reservation::None},
        {"XFS, every cell", Kind::Missing, FileSystem::Xfs, false, everyCell, HeldBlocks::None, Reservation::Whole},
        {"XFS, some cells", Kind::Missing, FileSystem::Xfs, false, someCells, HeldBlocks::SharedWithInput,
         Reservation::None},
        {"XFS, input with holes", Kind::Regular, FileSystem::Xfs, true, everyCell, HeldBlocks::None, Reservation::None},
        {"tmpfs, every cell", Kind::Missing, FileSystem::Memory, false, everyCell, HeldBlocks::None, Reservation::None},
        {"tmpfs, some cells", Kind::Regular, FileSystem::Memory, false, someCells, HeldBlocks::None, Reservation::None},
        {"btrfs, every cell", Kind::Missing, FileSystem::Btrfs, false, everyCell, HeldBlocks::None, Reservation::None},
        {"btrfs, some cells", Kind::Missing, FileSystem::Btrfs, false, someCells, HeldBlocks::SharedWithInput,
         Reservation::None},
        {"unknown, every cell", Kind::Missing, FileSystem::Other, false, everyCell, HeldBlocks::None,
         Reservation::None},
    };
    for (const Row& row : rows) {
        OutputFacts facts{row.kind, false, true, true, true};
        facts.fileSystem = row.fileSystem;
        facts.inputMayHaveHoles = row.inputMayHaveHoles;
        const OutputPlan plan = PlanOutput(facts, row.job);
        EXPECT_EQ(plan.mode, WriteMode::Replace) << row.name;
        EXPECT_EQ(plan.held, row.held) << row.name;
        EXPECT_EQ(plan.reserve, row.reserve) << row.name;
        EXPECT_EQ(plan.holes, HoleWriting::Nothing) << row.name;
    }
}

// The room made sure of before an existing file changes: what its blocks
// leave, or the whole length where its file system copies every block it
// writes (btrfs, XFS), even in place; a file written back over its own
// blocks needs none elsewhere. The existing file's own file system counts,
// not its directory's (a file bound onto OUTPUT's name).
TEST(OutputPlanTest, RoomIsCheckedWholeWhereTheFileSystemCopiesOnWrite)
{
    using FileSystem = OutputFacts::FileSystem;
    const OutputFacts closedDirectory{.kind = Kind::Regular, .mayWrite = true, .renameAllowed = true};
    const OutputFacts inputItself{.kind = Kind::Regular, .isInput = true, .mayWrite = true, .renameAllowed = true};
    const OutputFacts newFile{.kind = Kind::Missing, .directoryTakesNewFile = true, .renameAllowed = true};
    // On XFS only blocks shared with another file take new room.
    OutputFacts closedDirectoryNothingShared = closedDirectory;
    closedDirectoryNothingShared.existingSharesBlocks = false;
    OutputFacts inputItselfNothingShared = inputItself;
    inputItselfNothingShared.existingSharesBlocks = false;
    const JobTraits everyCell{false, false, false};
    const JobTraits keepsHoles{false, true, true};
    struct Row {
        const char* name;
        OutputFacts facts;
        FileSystem directory;
        FileSystem existing;
        JobTraits job;
        Reservation reserve;
        RoomCheck room;
        /// Where the new map is written first: a map written back in place
        /// too, only beside itself where writing over blocks takes new room.
        StagePlace staging;
    };
    const Row rows[] = {
        {"direct, ext4", closedDirectory, FileSystem::Ext4, FileSystem::Ext4, everyCell, Reservation::Whole,
         RoomCheck::BeyondHeldBlocks, StagePlace::Anywhere},
        {"direct, btrfs", closedDirectory, FileSystem::Btrfs, FileSystem::Btrfs, everyCell, Reservation::Whole,
         RoomCheck::WholeLength, StagePlace::Anywhere},
        {"direct, XFS", closedDirectory, FileSystem::Xfs, FileSystem::Xfs, everyCell, Reservation::Whole,
         RoomCheck::WholeLength, StagePlace::Anywhere},
        {"direct, tmpfs", closedDirectory, FileSystem::Memory, FileSystem::Memory, everyCell, Reservation::Whole,
         RoomCheck::BeyondHeldBlocks, StagePlace::Anywhere},
        {"in place, holes kept, ext4", inputItself, FileSystem::Ext4, FileSystem::Ext4, keepsHoles,
         Reservation::Rewrite, RoomCheck::None, StagePlace::Anywhere},
        {"in place, holes kept, btrfs", inputItself, FileSystem::Btrfs, FileSystem::Btrfs, keepsHoles,
         Reservation::Rewrite, RoomCheck::WholeLength, StagePlace::OutputsFileSystem},
        {"in place, every cell, XFS", inputItself, FileSystem::Xfs, FileSystem::Xfs, everyCell, Reservation::Whole,
         RoomCheck::WholeLength, StagePlace::OutputsFileSystem},
        {"direct, XFS, no block shared", closedDirectoryNothingShared, FileSystem::Xfs, FileSystem::Xfs, everyCell,
         Reservation::Whole, RoomCheck::BeyondHeldBlocks, StagePlace::Anywhere},
        {"in place, every cell, XFS, no block shared", inputItselfNothingShared, FileSystem::Xfs, FileSystem::Xfs,
         everyCell, Reservation::Whole, RoomCheck::BeyondHeldBlocks, StagePlace::Anywhere},
        {"in place, btrfs, no block shared", inputItselfNothingShared, FileSystem::Btrfs, FileSystem::Btrfs, keepsHoles,
         Reservation::Rewrite, RoomCheck::WholeLength, StagePlace::OutputsFileSystem},
        {"btrfs file bound into an ext4 directory", inputItself, FileSystem::Ext4, FileSystem::Btrfs, keepsHoles,
         Reservation::Rewrite, RoomCheck::WholeLength, StagePlace::OutputsFileSystem},
        {"ext4 file bound into a btrfs directory", inputItself, FileSystem::Btrfs, FileSystem::Ext4, keepsHoles,
         Reservation::Rewrite, RoomCheck::None, StagePlace::Anywhere},
        {"new file reserved on XFS", newFile, FileSystem::Xfs, FileSystem::Other, everyCell, Reservation::Whole,
         RoomCheck::BeyondHeldBlocks, StagePlace::None},
        {"new file on btrfs, not reserved", newFile, FileSystem::Btrfs, FileSystem::Other, everyCell, Reservation::None,
         RoomCheck::None, StagePlace::None},
    };
    for (const Row& row : rows) {
        OutputFacts facts = row.facts;
        facts.fileSystem = row.directory;
        facts.existingFileSystem = row.existing;
        const OutputPlan plan = PlanOutput(facts, row.job);
        EXPECT_EQ(plan.reserve, row.reserve) << row.name;
        EXPECT_EQ(plan.staging, row.staging) << row.name;
        EXPECT_EQ(plan.room, row.room) << row.name;
    }
    // Written itself after a refused replacement, a file on btrfs still
    // needs its whole length.
    OutputFacts writable{.kind = Kind::Regular, .mayWrite = true, .directoryTakesNewFile = true, .renameAllowed = true};
    writable.existingFileSystem = FileSystem::Btrfs;
    EXPECT_EQ(PlanWithout(writable, everyCell, ReplaceRefusal::CannotCarry).room, RoomCheck::WholeLength);
}

// A file on a disk that gains from it is handed to the disk as it is
// written, whatever way it is written; a stream and a tmpfs never are.
// The new map that a direct write writes first is reserved whole where that
// is the faster way to write a new file on the stage's own file system,
// whatever OUTPUT's directory lies on; never over a hole of INPUT, nor for a
// copy, nor for INPUT written back in place.
TEST(OutputPlanTest, AStageIsReservedWhereThatIsFaster)
{
    using FileSystem = OutputFacts::FileSystem;
    const OutputFacts closedDirectory{
        .kind = Kind::Regular, .mayWrite = true, .renameAllowed = true, .fileSystem = FileSystem::Memory};
    OutputFacts holes = closedDirectory;
    holes.inputMayHaveHoles = true;
    const OutputFacts inputItself{.kind = Kind::Regular, .isInput = true, .mayWrite = true, .renameAllowed = true};
    const JobTraits everyCell{false, false, false};
    const JobTraits copy{true, false, true};
    struct Row {
        const char* name;
        OutputFacts facts;
        JobTraits job;
        FileSystem stage;
        bool reserved;
    };
    const Row rows[] = {
        {"stage on ext4", closedDirectory, everyCell, FileSystem::Ext4, true},
        {"stage on XFS", closedDirectory, everyCell, FileSystem::Xfs, true},
        {"stage on a tmpfs", closedDirectory, everyCell, FileSystem::Memory, false},
        {"stage on btrfs", closedDirectory, everyCell, FileSystem::Btrfs, false},
        {"INPUT with holes", holes, everyCell, FileSystem::Ext4, false},
        {"a copy", closedDirectory, copy, FileSystem::Ext4, false},
        {"in place: reserved as the file itself", inputItself, everyCell, FileSystem::Ext4, false},
    };
    for (const Row& row : rows) {
        const OutputPlan plan = PlanOutput(row.facts, row.job);
        EXPECT_EQ(ReservesStage(plan, row.facts, row.stage), row.reserved) << row.name;
    }
}

TEST(OutputPlanTest, WritesBehindOnTheDisksThatGainFromIt)
{
    using FileSystem = OutputFacts::FileSystem;
    const JobTraits everyCell{false, false, false};
    struct Row {
        const char* name;
        OutputFacts facts;
        FileSystem fileSystem;
        WriteMode mode;
        bool writeBehind;
    };
    const OutputFacts newFile{.kind = Kind::Missing, .directoryTakesNewFile = true, .renameAllowed = true};
    const OutputFacts closedDirectory{.kind = Kind::Regular, .mayWrite = true, .renameAllowed = true};
    const OutputFacts inputItself{.kind = Kind::Regular, .isInput = true, .mayWrite = true, .renameAllowed = true};
    const OutputFacts device{.kind = Kind::Special};
    const Row rows[] = {
        {"ext4, replaced", newFile, FileSystem::Ext4, WriteMode::Replace, true},
        {"ext4, direct", closedDirectory, FileSystem::Ext4, WriteMode::Direct, true},
        {"ext4, in place", inputItself, FileSystem::Ext4, WriteMode::InPlace, true},
        {"XFS, replaced", newFile, FileSystem::Xfs, WriteMode::Replace, true},
        {"tmpfs, replaced", newFile, FileSystem::Memory, WriteMode::Replace, false},
        {"tmpfs, direct", closedDirectory, FileSystem::Memory, WriteMode::Direct, false},
        {"btrfs, replaced", newFile, FileSystem::Btrfs, WriteMode::Replace, false},
        {"unknown, replaced", newFile, FileSystem::Other, WriteMode::Replace, false},
        {"ext4, stream", device, FileSystem::Ext4, WriteMode::Stream, false},
    };
    for (const Row& row : rows) {
        OutputFacts facts = row.facts;
        facts.fileSystem = row.fileSystem;
        const OutputPlan plan = PlanOutput(facts, everyCell);
        EXPECT_EQ(plan.mode, row.mode) << row.name;
        EXPECT_EQ(plan.writeBehind, row.writeBehind) << row.name;
    }
}

TEST(OutputPlanTest, WorkersTakeTurnsWhereTheFileSystemLocksAWholeWrite)
{
    using FileSystem = OutputFacts::FileSystem;
    const struct {
        FileSystem fileSystem;
        WriteTurns turns;
    } rows[] = {
        {FileSystem::Memory, WriteTurns::OneAtATime}, {FileSystem::Ext4, WriteTurns::Together},
        {FileSystem::Xfs, WriteTurns::Together},      {FileSystem::Btrfs, WriteTurns::Together},
        {FileSystem::Other, WriteTurns::Together},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(TurnsFor(row.fileSystem), row.turns) << static_cast<int>(row.fileSystem);
    }
}

TEST(TemporaryNameTest, NamesTheOutputAndTheProgramWithinTheLimit)
{
    std::array<char, kLongestTemporaryName> name{};
    const std::size_t length = FormatTemporaryName(name, "terrain.map", "cellnudge8", 0);
    EXPECT_EQ(std::string(name.data(), length), ".terrain.map.cellnudge8-000000");
    EXPECT_EQ(name[length], '\0');

    // Other bits, another suffix, of letters and digits only.
    const std::size_t again = FormatTemporaryName(name, "terrain.map", "cellnudge8", 0x9E3779B97F4A7C15ULL);
    const std::string suffix(name.data() + again - kTemporarySuffixLength, kTemporarySuffixLength);
    EXPECT_NE(suffix, "000000");
    for (const char character : suffix) {
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(character)) != 0) << suffix;
    }

    // A long name keeps its first bytes, and the whole stays within a name's 255 bytes.
    const std::string longName(255, 'n');
    const std::size_t cut = FormatTemporaryName(name, longName, "cellnudge", 1);
    EXPECT_LE(cut, 255U);
    EXPECT_EQ(std::string(name.data(), kLongestKeptName + 2), "." + std::string(kLongestKeptName, 'n') + ".");

    // A buffer too small for the name gets none.
    std::array<char, 8> small{};
    EXPECT_EQ(FormatTemporaryName(small, "terrain.map", "cellnudge", 1), 0U);
}

}  // namespace
}  // namespace cellnudge
