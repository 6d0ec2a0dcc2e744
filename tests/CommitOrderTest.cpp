// SPDX-License-Identifier: MIT
// The order of a commit, where writing/ makes it: the one entry run from the
// look at OUTPUT to its commit against the disk in memory of
// memory/MemoryDisk.hpp, with a fault at a step of each way of writing. A
// row gives the step, the fault, and what OUTPUT and the temporary names are
// after; every row also checks that no file took OUTPUT's name before its
// bytes were flushed, that a replacement's directory was flushed after its
// rename, that the run was told before OUTPUT's own file changed, and that
// OUTPUT's old file changed only under the lock with the fatal signals
// waiting where the new map was written first. A second test fails and
// signals every step of each way in turn.
#include "memory/MemoryDisk.hpp"
#include "writing/Output.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace cellnudge {
namespace {

using memory::Bytes;
using memory::Fault;
using platform::Outcome;

constexpr std::size_t kBlock = std::size_t{1} << 20;

Bytes Pattern(std::size_t length, unsigned seed)
{
    Bytes bytes(length);
    for (std::size_t index = 0; index < length; ++index) {
        bytes[index] = static_cast<std::byte>((index * 131 + seed * 7 + index / 4096) & 0xFF);
    }
    return bytes;
}

// The ways of writing, as the disk makes the policy choose them.
enum class Way {
    /// An existing OUTPUT replaced by a file without a name.
    Replace,
    /// The same where the file system makes none: a named one.
    ReplaceNamed,
    /// A new OUTPUT.
    ReplaceNew,
    /// The directory takes no new file: OUTPUT written directly, the new
    /// map first in the temporary directory.
    DirectStaged,
    /// The same where the temporary directory takes no file either.
    DirectUnstaged,
    /// INPUT named as OUTPUT in a directory that takes no new file.
    InPlace,
    /// A device.
    Stream,
    /// The rename over OUTPUT refused although the look could not tell:
    /// the whole replacement copied into OUTPUT itself.
    RenameRefused,
};

// What OUTPUT holds after.
enum class After {
    Old,
    New,
    /// Nothing: no OUTPUT was there, and none is.
    Missing,
    /// Cut back to its old length, where part of the new map went in.
    OldLength,
};

struct Row {
    const char* name;
    Way way;
    Fault fault;
    /// The run raised a failure (or a signal ended it).
    bool fails;
    After output;
    /// Temporary names left in OUTPUT's directory.
    std::size_t namesLeft;
};

Fault Fails(const char* step, int nth, Outcome outcome = Outcome::Failed, std::errc code = std::errc::io_error)
{
    return {Fault::Kind::Fails, step, nth, outcome, code};
}

Fault Signal(const char* step, int nth)
{
    return {Fault::Kind::Signal, step, nth, Outcome::Failed, std::errc::io_error};
}

const Fault kNone{};

// Three blocks of the new map, over an old OUTPUT of two; INPUT in place is
// the map of three blocks it replaces.
const Bytes kMap = Pattern(3 * kBlock, 1);
const Bytes kOld = Pattern(2 * kBlock, 7);
const Bytes kFresh = Pattern(3 * kBlock, 8);

memory::Disk& DiskFor(Way way)
{
    const bool existing = way != Way::ReplaceNew && way != Way::InPlace;
    memory::Disk& disk = memory::Fresh(kMap, existing ? std::optional<Bytes>(kOld) : std::nullopt);
    disk.namelessFiles = way != Way::ReplaceNamed;
    disk.directoryTakesNewFile = way != Way::DirectStaged && way != Way::DirectUnstaged && way != Way::InPlace;
    disk.scratchTakesFiles = way != Way::DirectUnstaged;
    disk.outputIsStream = way == Way::Stream;
    disk.renameRefused = way == Way::RenameRefused;
    if (way == Way::InPlace) {
        memory::Watch(memory::kInput);
    }
    return disk;
}

// What the run was last told OUTPUT holds, as a signal's note says it.
enum class Told { AsItWas, PartWritten, NewMap };

// The run as the driver makes it: open, the blocks, commit. True where it
// raised a failure or was ended. Gives through changedUntold how often
// OUTPUT's old file changed before the run was told that it changes, and
// through holds what it was told last.
bool RunWay(Way way, int& changedUntold, Told* holds = nullptr)
{
    bool told = false;
    changedUntold = -1;
    Told last = Told::AsItWas;
    const writing::TellNews tell = [&told, &changedUntold, &last](const writing::OutputNews& news) {
        if (!told && news.kind != writing::OutputNews::Kind::Planned) {
            told = true;
            changedUntold = memory::TheDisk().outputChanges;
        }
        if (news.kind == writing::OutputNews::Kind::HoldsNewMap) {
            last = Told::NewMap;
        } else if (news.kind != writing::OutputNews::Kind::Planned) {
            last = Told::PartWritten;
        }
    };
    const std::string output = way == Way::InPlace ? memory::kInput : memory::kOutput;
    bool failed = false;
    try {
        platform::InputFile input(memory::kInput);
        writing::OpenedOutput opened =
            writing::OpenOutput(output, input, JobTraits{false, false, false}, "cellnudge", kMap.size(), tell);
        for (std::size_t offset = 0; offset < kFresh.size(); offset += kBlock) {
            opened.file->Write(std::span{kFresh}.subspan(offset, kBlock), offset);
        }
        writing::CommitOutput(opened, kFresh.size(), input);
    } catch (const Failure&) {
        failed = true;
    } catch (const memory::Killed&) {
        failed = true;
    }
    if (!told) {
        changedUntold = memory::TheDisk().outputChanges;
    }
    if (holds != nullptr) {
        *holds = last;
    }
    return failed || memory::TheDisk().signalled;
}

const Row kRows[] = {
    // A replacement: OUTPUT changes only by the rename, after the flush.
    {"replaced", Way::Replace, kNone, false, After::New, 0},
    {"no nameless file: a named one", Way::Replace, Fails("CreateNameless", 1, Outcome::NotSupported), false,
     After::New, 0},
    {"nameless file fails", Way::Replace, Fails("CreateNameless", 1), true, After::Old, 0},
    {"nameless file, no memory", Way::Replace,
     Fails("CreateNameless", 1, Outcome::Failed, std::errc::not_enough_memory), true, After::Old, 0},
    {"carrying the old file's attributes fails", Way::Replace, Fails("CarryOver", 1), true, After::Old, 0},
    {"second write, disk full", Way::Replace, Fails("WriteAt", 2, Outcome::Failed, std::errc::no_space_on_device), true,
     After::Old, 0},
    {"INPUT changed before the commit", Way::Replace, Fails("EnsureUnchanged", 1), true, After::Old, 0},
    {"length fails", Way::Replace, Fails("SetLength", 1), true, After::Old, 0},
    {"flush fails", Way::Replace, Fails("Flush", 1), true, After::Old, 0},
    {"naming the whole file fails", Way::Replace, Fails("LinkName", 1), true, After::Old, 0},
    {"rename fails", Way::Replace, Fails("RenameOverOutput", 1), true, After::Old, 0},
    {"directory flush fails after the rename", Way::Replace, Fails("FlushDirectory", 1), true, After::New, 0},
    {"signal at the second write", Way::Replace, Signal("WriteAt", 2), true, After::Old, 0},
    {"signal at the flush", Way::Replace, Signal("Flush", 1), true, After::Old, 0},
    // The naming and the rename are one step with the signals blocked.
    {"signal at the naming waits for the rename", Way::Replace, Signal("LinkName", 1), true, After::New, 0},
    {"signal at the rename waits for its end", Way::Replace, Signal("RenameOverOutput", 1), true, After::New, 0},
    // A named replacement: its name goes on every failure, and with the
    // handler on a signal.
    {"named, replaced", Way::ReplaceNamed, kNone, false, After::New, 0},
    {"named, directory refuses it: written directly", Way::ReplaceNamed,
     Fails("CreateNamed", 1, Outcome::Refused, std::errc::permission_denied), false, After::New, 0},
    {"named, no room for the name", Way::ReplaceNamed,
     Fails("CreateNamed", 1, Outcome::Failed, std::errc::no_space_on_device), true, After::Old, 0},
    {"named, flush fails", Way::ReplaceNamed, Fails("Flush", 1), true, After::Old, 0},
    {"named, rename fails", Way::ReplaceNamed, Fails("RenameOverOutput", 1), true, After::Old, 0},
    {"named, signal at the flush", Way::ReplaceNamed, Signal("Flush", 1), true, After::Old, 0},
    {"named, signal at the second write", Way::ReplaceNamed, Signal("WriteAt", 2), true, After::Old, 0},
    {"named, signal at the rename waits for its end", Way::ReplaceNamed, Signal("RenameOverOutput", 1), true,
     After::New, 0},
    // A new OUTPUT: none until the new map is whole.
    {"new, made", Way::ReplaceNew, kNone, false, After::New, 0},
    {"new, flush fails", Way::ReplaceNew, Fails("Flush", 1), true, After::Missing, 0},
    {"new, signal at the second write", Way::ReplaceNew, Signal("WriteAt", 2), true, After::Missing, 0},
    // A direct write staged: OUTPUT untouched until the stage is whole,
    // then the old map or the new one.
    {"staged, written", Way::DirectStaged, kNone, false, After::New, 0},
    {"staged, stage write fails", Way::DirectStaged, Fails("WriteAt", 2), true, After::Old, 0},
    {"staged, INPUT changed before the copy-in", Way::DirectStaged, Fails("EnsureUnchanged", 1), true, After::Old, 0},
    {"staged, the stage's room cannot be told", Way::DirectStaged, Fails("FreeForEveryone", 1), true, After::Old, 0},
    {"staged, no stage file: the temporary directory fails", Way::DirectStaged, Fails("CreateScratch", 1), true,
     After::Old, 0},
    {"staged, lock fails", Way::DirectStaged, Fails("LockWhole", 1), true, After::Old, 0},
    {"staged, signal at a stage write", Way::DirectStaged, Signal("WriteAt", 2), true, After::Old, 0},
    {"staged, signal as the copy-in starts waits for its end", Way::DirectStaged, Signal("ShareBlocks", 1), true,
     After::New, 0},
    {"staged, signal in the copy-in waits for its end", Way::DirectStaged, Signal("WriteAt", 5), true, After::New, 0},
    {"staged, a copy-in write fails: cut back", Way::DirectStaged, Fails("WriteAt", 5), true, After::OldLength, 0},
    {"staged, flush fails after the copy-in", Way::DirectStaged, Fails("Flush", 1), true, After::New, 0},
    // A direct write as the map is read: cut back on any failure.
    {"unstaged, written", Way::DirectUnstaged, kNone, false, After::New, 0},
    {"unstaged, second write fails: cut back", Way::DirectUnstaged, Fails("WriteAt", 2), true, After::OldLength, 0},
    {"unstaged, signal at the second write: cut back", Way::DirectUnstaged, Signal("WriteAt", 2), true,
     After::OldLength, 0},
    {"unstaged, signal once the map is longer: cut back", Way::DirectUnstaged, Signal("SetLength", 1), true,
     After::OldLength, 0},
    {"unstaged, no room", Way::DirectUnstaged, Fails("Reserve", 1), true, After::Old, 0},
    // INPUT in place, staged: INPUT checked before it is touched.
    {"in place, written", Way::InPlace, kNone, false, After::New, 0},
    {"in place, INPUT changed before the open", Way::InPlace, Fails("EnsureUnchanged", 1), true, After::Old, 0},
    {"in place, signal at a stage write", Way::InPlace, Signal("WriteAt", 1), true, After::Old, 0},
    {"in place, signal in the copy-in waits for its end", Way::InPlace, Signal("WriteAt", 4), true, After::New, 0},
    // A stream.
    {"stream, written", Way::Stream, kNone, false, After::New, 0},
    {"stream, flush fails", Way::Stream, Fails("Flush", 1), true, After::New, 0},
    // A refused rename: the whole replacement copied into OUTPUT itself.
    {"rename refused, copied in", Way::RenameRefused, kNone, false, After::New, 0},
    {"rename refused, its name stays", Way::RenameRefused, Fails("RemoveName", 1), false, After::New, 1},
    {"rename refused, reopening it fails", Way::RenameRefused, Fails("OpenName", 1), true, After::Old, 0},
    {"rename refused, a copy-in write fails: cut back", Way::RenameRefused, Fails("WriteAt", 5), true, After::OldLength,
     0},
    {"rename refused, signal in the copy-in waits for its end", Way::RenameRefused, Signal("WriteAt", 5), true,
     After::New, 0},
};

TEST(CommitOrderTest, EachStepsFaultLeavesOutputAndTheNamesAsTheRowSays)
{
    for (const Row& row : kRows) {
        memory::Disk& disk = DiskFor(row.way);
        disk.fault = row.fault;
        int changedUntold = 0;
        const bool failed = RunWay(row.way, changedUntold);
        EXPECT_EQ(failed, row.fails) << row.name;
        // A fault that never fired is a row that tests nothing.
        if (row.fault.kind != Fault::Kind::None) {
            int calls = 0;
            for (const std::string& step : disk.steps) {
                calls += step == row.fault.step ? 1 : 0;
            }
            EXPECT_GE(calls, row.fault.nth) << row.name << ": the fault's step was not reached";
        }
        const std::map<std::string, Bytes> names = disk.ending ? disk.ending->names : memory::Names();
        const std::string output = row.way == Way::InPlace ? memory::kInput : memory::kOutput;
        const auto found = names.find(output);
        const Bytes& old = row.way == Way::InPlace ? kMap : kOld;
        switch (row.output) {
        case After::Old:
            ASSERT_NE(found, names.end()) << row.name;
            EXPECT_TRUE(found->second == old) << row.name << ": OUTPUT is not the old map";
            break;
        case After::New:
            ASSERT_NE(found, names.end()) << row.name;
            EXPECT_TRUE(found->second == kFresh) << row.name << ": OUTPUT is not the new map";
            break;
        case After::Missing:
            EXPECT_EQ(found, names.end()) << row.name;
            break;
        case After::OldLength:
            ASSERT_NE(found, names.end()) << row.name;
            EXPECT_EQ(found->second.size(), old.size()) << row.name;
            EXPECT_FALSE(found->second == old) << row.name << ": the fault came before OUTPUT changed";
            break;
        }
        std::size_t left = 0;
        for (const auto& entry : names) {
            left += entry.first != memory::kInput && entry.first != memory::kOutput ? 1 : 0;
        }
        EXPECT_EQ(left, row.namesLeft) << row.name;
        EXPECT_FALSE(disk.namedUnflushed) << row.name << ": OUTPUT's name given to bytes not flushed";
        const bool renamed = row.way == Way::Replace || row.way == Way::ReplaceNamed || row.way == Way::ReplaceNew;
        if (renamed && !failed) {
            EXPECT_FALSE(disk.directoryDirty) << row.name << ": the directory not flushed after the rename";
        }
        // Where the new map is written first, OUTPUT changes only in the
        // copy-in, under the lock, with the fatal signals waiting.
        if (row.way == Way::DirectStaged || row.way == Way::InPlace || row.way == Way::RenameRefused) {
            EXPECT_EQ(disk.outputChangesUndeferred, 0) << row.name << ": OUTPUT changed with no signal waiting";
        }
        if (row.way == Way::DirectStaged || row.way == Way::InPlace) {
            EXPECT_EQ(disk.outputChangesUnlocked, 0) << row.name << ": OUTPUT changed without the lock";
        }
        EXPECT_EQ(memory::OpenFiles(), 0U) << row.name << ": a file left open";
        EXPECT_EQ(changedUntold, 0) << row.name << ": OUTPUT changed before the run was told";
    }
}

// OUTPUT written itself and grown past its old end before the run fails
// (its length cannot be set, after every block is in): it is cut back to
// its old length, which holds the new map's first bytes, not left as a
// whole map that the run says it failed to write.
TEST(CommitOrderTest, OutputGrownPastItsOldEndIsCutBackWhenTheRunFails)
{
    struct CutRow {
        const char* name;
        Way way;
        Fault fault;
    };
    const CutRow rows[] = {
        {"unstaged, length fails", Way::DirectUnstaged, Fails("SetLength", 1)},
        {"unstaged, signal at the length", Way::DirectUnstaged, Signal("SetLength", 1)},
        {"staged, OUTPUT's length fails after the copy-in", Way::DirectStaged, Fails("SetLength", 2)},
        {"rename refused, OUTPUT's length fails after the copy-in", Way::RenameRefused, Fails("SetLength", 3)},
    };
    const Bytes cut(kFresh.begin(), kFresh.begin() + static_cast<std::ptrdiff_t>(kOld.size()));
    for (const CutRow& row : rows) {
        memory::Disk& disk = DiskFor(row.way);
        disk.fault = row.fault;
        int changedUntold = 0;
        EXPECT_TRUE(RunWay(row.way, changedUntold)) << row.name;
        int calls = 0;
        for (const std::string& step : disk.steps) {
            calls += step == row.fault.step ? 1 : 0;
        }
        ASSERT_GE(calls, row.fault.nth) << row.name << ": the fault's step was not reached";
        const std::map<std::string, Bytes> names = disk.ending ? disk.ending->names : memory::Names();
        const auto found = names.find(memory::kOutput);
        ASSERT_NE(found, names.end()) << row.name;
        EXPECT_TRUE(found->second == cut)
            << row.name << ": OUTPUT is " << found->second.size() << " bytes, not cut back to its old length";
        EXPECT_EQ(memory::OpenFiles(), 0U) << row.name << ": a file left open";
    }
}

// Every step of each way in turn, the nth call of it as often as the run
// makes it: a fatal signal there leaves OUTPUT the old map or the new one
// (cut back to its old length only where it is written as the map is
// read) and no temporary name; a failure there, the same or a copy-in cut
// back, and no name but one that the system refused to remove.
TEST(CommitOrderTest, AFaultOrASignalAtAnyStepLeavesTheOldMapOrTheNew)
{
    const Way ways[] = {Way::Replace,        Way::ReplaceNamed, Way::ReplaceNew,   Way::DirectStaged,
                        Way::DirectUnstaged, Way::InPlace,      Way::RenameRefused};
    int runs = 0;
    for (const Way way : ways) {
        DiskFor(way);
        int changedUntold = 0;
        ASSERT_FALSE(RunWay(way, changedUntold));
        const std::vector<std::string> steps = memory::TheDisk().steps;
        std::map<std::string, int> calls;
        for (const std::string& step : steps) {
            const int nth = ++calls[step];
            for (const Fault::Kind kind : {Fault::Kind::Fails, Fault::Kind::Signal}) {
                memory::Disk& disk = DiskFor(way);
                disk.fault = {kind, step, nth, Outcome::Failed, std::errc::io_error};
                ++runs;
                const std::string at = step + " #" + std::to_string(nth) +
                                       (kind == Fault::Kind::Signal ? " signalled" : " failed") + ", way " +
                                       std::to_string(static_cast<int>(way));
                Told holds = Told::AsItWas;
                const bool failed = RunWay(way, changedUntold, &holds);
                const std::map<std::string, Bytes> names = disk.ending ? disk.ending->names : memory::Names();
                const std::string output = way == Way::InPlace ? memory::kInput : memory::kOutput;
                const auto found = names.find(output);
                const Bytes& old = way == Way::InPlace ? kMap : kOld;
                const bool isNew = found != names.end() && found->second == kFresh;
                const bool isOld =
                    way == Way::ReplaceNew ? found == names.end() : found != names.end() && found->second == old;
                const bool cutBack = found != names.end() && found->second.size() == old.size() && !isOld;
                const bool copiesIn = way == Way::DirectStaged || way == Way::InPlace || way == Way::RenameRefused;
                const bool mayCutBack =
                    way == Way::DirectUnstaged || (copiesIn && kind == Fault::Kind::Fails && failed);
                EXPECT_TRUE(isNew || isOld || (cutBack && mayCutBack)) << at;
                EXPECT_TRUE(failed || isNew) << at << ": no failure, and no new map";
                // What the notes say of OUTPUT at the end is true: as it
                // was, or the new map; part written says only that it may
                // be neither.
                if (failed) {
                    EXPECT_TRUE(holds != Told::AsItWas || isOld) << at << ": told as it was, and it is not";
                    EXPECT_TRUE(holds != Told::NewMap || isNew) << at << ": told the new map, and it is not";
                }
                std::size_t left = 0;
                for (const auto& entry : names) {
                    left += entry.first != memory::kInput && entry.first != memory::kOutput ? 1 : 0;
                }
                const bool mayLeave = kind == Fault::Kind::Fails && step == "RemoveName";
                EXPECT_LE(left, mayLeave ? 1U : 0U) << at;
                EXPECT_EQ(memory::OpenFiles(), 0U) << at << ": a file left open";
                EXPECT_FALSE(disk.namedUnflushed) << at;
                EXPECT_EQ(changedUntold, 0) << at << ": OUTPUT changed before the run was told";
            }
        }
    }
    // Each way makes a few dozen steps.
    std::cout << runs << " runs, each with one fault or one signal\n";
    EXPECT_GT(runs, 200);
}

}  // namespace
}  // namespace cellnudge
