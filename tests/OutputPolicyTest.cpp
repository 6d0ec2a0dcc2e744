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

// Facts: kind, isInput, mayWrite, directoryTakesNewFile, renameAllowed.
const PolicyRow kRows[] = {
    {"new file", {Kind::Missing, false, false, true, true}, false, WriteMode::Replace, WriteMode::Refuse},
    {"new file, directory refuses",
     {Kind::Missing, false, false, false, true},
     false,
     WriteMode::Replace,
     WriteMode::Refuse},
    {"writable file", {Kind::Regular, false, true, true, true}, false, WriteMode::Replace, WriteMode::Direct},
    {"writable file, no cell changes",
     {Kind::Regular, false, true, true, true},
     true,
     WriteMode::Replace,
     WriteMode::Direct},
    {"read-only file", {Kind::Regular, false, false, true, true}, false, WriteMode::Refuse, WriteMode::Direct},
    {"read-only file in a closed directory",
     {Kind::Regular, false, false, false, false},
     false,
     WriteMode::Refuse,
     WriteMode::Direct},
    {"input as output", {Kind::Regular, true, true, true, true}, false, WriteMode::Replace, WriteMode::InPlace},
    {"input as output, no cell changes",
     {Kind::Regular, true, true, true, true},
     true,
     WriteMode::Untouched,
     WriteMode::InPlace},
    {"read-only input as output",
     {Kind::Regular, true, false, true, true},
     false,
     WriteMode::Refuse,
     WriteMode::InPlace},
    {"read-only input as output, no cell changes",
     {Kind::Regular, true, false, true, true},
     true,
     WriteMode::Refuse,
     WriteMode::InPlace},
    {"directory takes no new file",
     {Kind::Regular, false, true, false, true},
     false,
     WriteMode::Direct,
     WriteMode::Direct},
    {"directory takes no new file, input as output",
     {Kind::Regular, true, true, false, true},
     false,
     WriteMode::InPlace,
     WriteMode::InPlace},
    {"sticky directory or mount point",
     {Kind::Regular, false, true, true, false},
     false,
     WriteMode::Direct,
     WriteMode::Direct},
    {"sticky directory, input as output",
     {Kind::Regular, true, true, true, false},
     false,
     WriteMode::InPlace,
     WriteMode::InPlace},
    {"device or FIFO", {Kind::Special, false, false, false, false}, false, WriteMode::Stream, WriteMode::Refuse},
    {"device, no cell changes",
     {Kind::Special, false, false, false, false},
     true,
     WriteMode::Stream,
     WriteMode::Refuse},
    {"open descriptor", {Kind::Descriptor, false, false, false, false}, false, WriteMode::Stream, WriteMode::Refuse},
    {"open descriptor onto the input",
     {Kind::Descriptor, true, false, false, false},
     false,
     WriteMode::Refuse,
     WriteMode::Refuse},
    {"descriptor closed at the start",
     {Kind::ClosedDescriptor, false, false, false, false},
     false,
     WriteMode::Refuse,
     WriteMode::Refuse},
    {"descriptor closed at the start, no cell changes",
     {Kind::ClosedDescriptor, false, false, false, false},
     true,
     WriteMode::Refuse,
     WriteMode::Refuse},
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
    const OutputFacts newFile{Kind::Missing, false, false, true, true};
    const OutputFacts writable{Kind::Regular, false, true, true, true};
    const OutputFacts closedDirectory{Kind::Regular, false, true, false, true};
    const OutputFacts sticky{Kind::Regular, false, true, true, false};
    const OutputFacts inputItself{Kind::Regular, true, true, false, true};
    const OutputFacts device{Kind::Special, false, false, false, false};
    const OutputFacts appendOnlyFile{Kind::Regular, false, true, true, true, true};
    const OutputFacts appendOnlyInput{Kind::Regular, true, true, true, true, true};
    const OutputFacts appendOnlyNew{Kind::Missing, false, false, true, true, true};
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
    struct Row {
        const char* name;
        OutputFacts facts;
        JobTraits job;
        OutputPlan expected;
    };
    const Row rows[] = {
        {"replace, every cell",
         newFile,
         everyCell,
         {WriteMode::Replace, H::None, false, W::Nothing, R::None, F::Strict, D::None}},
        {"replace, some cells",
         writable,
         someCells,
         {WriteMode::Replace, H::SharedWithInput, false, W::Nothing, R::None, F::Strict, D::None}},
        {"replace, copy",
         writable,
         copy,
         {WriteMode::Replace, H::SharedWithInput, true, W::Nothing, R::None, F::Strict, D::None}},
        {"direct, closed directory",
         closedDirectory,
         someCells,
         {WriteMode::Direct, H::None, false, W::Punched, R::Whole, F::Strict, D::DirectoryTakesNoNewFile}},
        {"direct, copy",
         sticky,
         copy,
         {WriteMode::Direct, H::None, true, W::Punched, R::Whole, F::Strict, D::RenameRefused}},
        {"in place, every cell",
         inputItself,
         everyCell,
         {WriteMode::InPlace, H::None, false, W::Nothing, R::Whole, F::Strict, D::DirectoryTakesNoNewFile,
          P::RenameOver, I::BeforeFirstWrite}},
        {"in place, some cells, holes kept",
         inputItself,
         someCells,
         {WriteMode::InPlace, H::AllOfInput, false, W::Nothing, R::Rewrite, F::Strict, D::DirectoryTakesNoNewFile,
          P::RenameOver, I::BeforeFirstWrite}},
        // An append-only directory: an existing file is written itself, a
        // new one takes its name only once whole.
        {"append-only directory, existing file",
         appendOnlyFile,
         someCells,
         {WriteMode::Direct, H::None, false, W::Punched, R::Whole, F::Strict, D::RenameRefused, P::LinkWhenWhole}},
        {"append-only directory, input as output",
         appendOnlyInput,
         everyCell,
         {WriteMode::InPlace, H::None, false, W::Nothing, R::Whole, F::Strict, D::RenameRefused, P::LinkWhenWhole,
          I::BeforeFirstWrite}},
        {"append-only directory, new file",
         appendOnlyNew,
         everyCell,
         {WriteMode::Replace, H::None, false, W::Nothing, R::None, F::Strict, D::None, P::LinkWhenWhole}},
        {"stream",
         device,
         everyCell,
         {WriteMode::Stream, H::None, false, W::Zeros, R::None, F::UnlessUnflushable, D::None}},
        {"stream, copy",
         device,
         copy,
         {WriteMode::Stream, H::None, true, W::Zeros, R::None, F::UnlessUnflushable, D::None}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(PlanOutput(row.facts, row.job), row.expected) << row.name;
    }
    // Where a new file cannot take the old one's permissions, the old one is
    // written itself and says why; that changes nothing for a new OUTPUT,
    // and what else keeps a file from being replaced still comes first.
    OutputFacts keepsPermissions = writable;
    keepsPermissions.newFileTakesPermissions = false;
    EXPECT_EQ(PlanOutput(keepsPermissions, someCells),
              (OutputPlan{WriteMode::Direct, H::None, false, W::Punched, R::Whole, F::Strict, D::CannotCarry}));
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
              (OutputPlan{WriteMode::Direct, H::None, false, W::Punched, R::Whole, F::Strict, D::CannotCarry}));
    EXPECT_EQ(PlanWithout(writable, someCells, ReplaceRefusal::DirectoryTakesNoNewFile).why,
              D::DirectoryTakesNoNewFile);
    EXPECT_EQ(PlanWithout(newFile, someCells, ReplaceRefusal::CannotCarry).mode, WriteMode::Refuse);
    // A new file in an append-only directory that can have no nameless start
    // is written under its own name; elsewhere that refusal fails the run.
    EXPECT_EQ(PlanWithout(appendOnlyNew, everyCell, ReplaceRefusal::NoNamelessFile),
              (OutputPlan{WriteMode::Direct, H::None, false, W::Punched, R::Whole, F::Strict, D::DirectoryKeepsNames,
                          P::LinkWhenWhole}));
    EXPECT_EQ(PlanWithout(newFile, everyCell, ReplaceRefusal::NoNamelessFile).mode, WriteMode::Refuse);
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

// A file on a disk that gains from it is handed to the disk as it is
// written, whatever way it is written; a stream and a tmpfs never are.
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
    const OutputFacts newFile{Kind::Missing, false, false, true, true};
    const OutputFacts closedDirectory{Kind::Regular, false, true, false, true};
    const OutputFacts inputItself{Kind::Regular, true, true, false, true};
    const OutputFacts device{Kind::Special, false, false, false, false};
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
