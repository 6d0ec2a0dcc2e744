// SPDX-License-Identifier: MIT
#include "notes/Terminal.hpp"

#include "NotesScreen.hpp"
#include "notes/Quoting.hpp"
#include "notes/Setting.hpp"
#include "notes/Words.hpp"

#include "map/Job.hpp"
#include "map/MapBuffer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

// g++ takes the replacements below, which pair malloc with free, for a
// mismatch wherever it inlines them.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

// Counts the allocations made while it is set, to show that a path makes none.
bool gCountingAllocations = false;
int gAllocations = 0;

}  // namespace

void* operator new(std::size_t size)
{
    if (gCountingAllocations) {
        ++gAllocations;
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::size_t /*size*/) noexcept
{
    std::free(memory);
}

namespace cellnudge {
namespace {

using testing::FakePort;
using testing::PlayOut;
using testing::Screen;

// A report of a run on in.map and out.map, chosen and planned.
RunReport Report()
{
    RunReport report;
    report.input = "in.map";
    report.output = "out.map";
    report.choice.made = true;
    report.choice.option = "-i";
    report.plan.made = true;
    return report;
}

// What a terminal of the program tells of a report, handed it once.
std::string Told(const RunReport& report, std::string_view program = "CELLNUDGE")
{
    FakePort port;
    Terminal terminal(program, &port);
    terminal.Tell(report);
    return port.written;
}

ArgumentReport Reading(std::string_view name, std::string_view text, std::int32_t value, bool wellFormed)
{
    return {name, text, value, wellFormed, false};
}

// How the job was chosen: texts that were not wholly numbers, an unknown
// option (which leaves nothing else to say of the arguments), and the signs
// of a shell pattern. Each note names INPUT.
TEST(NotesTest, TheChoiceTellsWhatAPersonMayNotHaveMeant)
{
    struct Row {
        const char* what;
        ChoiceReport choice;
        std::string expected;
    };
    ChoiceReport plain = Report().choice;
    ChoiceReport misread = plain;
    misread.option = "-m";
    // PARAM2 left out: an empty text that is on no command line.
    misread.readings = {Reading("PARAM1", "1OO", 1, false), ArgumentReport{"PARAM2", "", 0, false, false, false}};
    misread.readingCount = 2;
    ChoiceReport emptyGiven = misread;
    emptyGiven.readings[1].given = true;
    ChoiceReport unknown = misread;
    unknown.option = "-M";
    unknown.optionKnown = false;
    unknown.unused = ArgumentReport{"PARAM2", "250", 0, true, true};
    unknown.ignoredCount = 2;
    unknown.firstIgnored = "x.map";
    ChoiceReport pattern = plain;
    pattern.readings[0] = {"PARAM1", "c.map", 0, false, true};
    pattern.readingCount = 1;
    pattern.unused = ArgumentReport{"PARAM2", "d.map", 0, true, true};
    pattern.ignoredCount = 1;
    pattern.firstIgnored = "e.map";
    ChoiceReport many = plain;
    many.unused = ArgumentReport{"PARAM2", "250", 0, true, false};
    many.ignoredCount = 3;
    many.firstIgnored = "y.map";
    const std::vector<Row> rows = {
        {"well read", plain, ""},
        {"misread, and an empty PARAM2 left out", misread, "cellnudge: 'in.map': PARAM1 '1OO' was read as 1\n"},
        {"misread, and an empty PARAM2 given", emptyGiven,
         "cellnudge: 'in.map': PARAM1 '1OO' was read as 1\ncellnudge: 'in.map': PARAM2 '' was read as 0\n"},
        {"unknown option", unknown,
         "cellnudge: 'in.map': PARAM1 '1OO' was read as 1\n"
         "cellnudge: 'in.map': OPTION '-M' is none of -i, -m, -iw, -mw: OUTPUT is an unchanged copy of INPUT\n"},
        {"a pattern's signs", pattern,
         "cellnudge: 'in.map': PARAM1 'c.map' was read as 0\n"
         "cellnudge: 'in.map': PARAM1 'c.map' names a file: was a pattern expanded into more arguments than meant?\n"
         "cellnudge: 'in.map': PARAM2 'd.map' is not used by -i\n"
         "cellnudge: 'in.map': PARAM2 'd.map' names a file: was a pattern expanded into more arguments than meant?\n"
         "cellnudge: 'in.map': 1 argument after PARAM2 is ignored: 'e.map'\n"},
        {"more arguments", many,
         "cellnudge: 'in.map': PARAM2 '250' is not used by -i\n"
         "cellnudge: 'in.map': 3 arguments after PARAM2 are ignored, from 'y.map' on\n"},
    };
    for (const Row& row : rows) {
        RunReport report = Report();
        report.choice = row.choice;
        EXPECT_EQ(Told(report), row.expected) << row.what;
    }
}

// A direct write names OUTPUT and why no temporary file could be made; each
// reason has words of its own.
TEST(NotesTest, ADirectWriteSaysWhy)
{
    RunReport report = Report();
    EXPECT_EQ(Told(report), "");
    report.output = "/dev/sdz";
    report.plan.whyDirect = DirectReason::DirectoryTakesNoNewFile;
    EXPECT_EQ(Told(report, "CELLNUDGE8"),
              "cellnudge8: writing '/dev/sdz' directly, not through a temporary file (its directory takes no new "
              "file): a failure part way leaves it part written\n");
    std::set<std::string_view> words;
    for (const DirectReason why : {DirectReason::CannotCarry, DirectReason::DirectoryTakesNoNewFile,
                                   DirectReason::RenameRefused, DirectReason::DirectoryKeepsNames}) {
        words.insert(DirectWriteWords(why));
    }
    EXPECT_EQ(words.size(), 4U);
}

// What the pass did, once the run has succeeded: a header that promised more
// cells than the map holds, then how many changed, or why none did.
TEST(NotesTest, TheEndTellsWhatThePassDid)
{
    struct Row {
        const char* what;
        CellsReport cells;
        std::string expected;
    };
    CellsReport added;
    added.amount = 3;
    added.largest = 65535;
    added.held = 20;
    added.changed = 12;
    added.wrapped = 9;
    CellsReport large = added;
    large.held = 1610612736;
    large.changed = 1610612736;
    large.wrapped = 1000;
    CellsReport down = added;
    down.amount = -1;
    down.largest = 255;
    down.changed = 1;
    down.wrapped = 1;
    CellsReport unwrapped = added;
    unwrapped.wrapped = 0;
    CellsReport missing = unwrapped;
    missing.header = HeaderReport{10, 10};
    missing.promised = 100;
    missing.held = 3;
    missing.changed = 3;
    CellsReport none = added;
    none.amount = 65536;
    none.amountChangesNoCell = true;
    CellsReport unmatched = unwrapped;
    unmatched.matching = true;
    unmatched.matchValue = 9;
    unmatched.changed = 0;
    CellsReport beyond = unmatched;
    beyond.matchValue = 300;
    beyond.largest = 255;
    beyond.valueFitsCell = false;
    CellsReport empty = unwrapped;
    empty.promised = 0;
    empty.changed = 0;
    CellsReport shortMap = unwrapped;
    shortMap.held = 0;
    shortMap.changed = 0;
    const std::vector<Row> rows = {
        {"wrapped up", added, "cellnudge: 'in.map': 12 cells changed, 9 wrapped past 65535\n"},
        {"counts grouped", large, "cellnudge: 'in.map': 1,610,612,736 cells changed, 1,000 wrapped past 65535\n"},
        {"wrapped down", down, "cellnudge: 'in.map': 1 cell changed, 1 wrapped below 0\n"},
        {"none wrapped", unwrapped, "cellnudge: 'in.map': 12 cells changed\n"},
        {"cells missing", missing,
         "cellnudge: 'in.map': the header (10 x 10) promises 100 cells, but INPUT holds 3 after it; only those were "
         "visited\n"
         "cellnudge: 'in.map': 3 cells changed\n"},
        {"an amount of the range", none, "cellnudge: 'in.map': an amount of 65536 changes no cell\n"},
        {"no cell matched", unmatched, "cellnudge: 'in.map': no cell holds 9\n"},
        {"no cell can match", beyond, "cellnudge: 'in.map': no cell holds 300 (a cell holds 0 to 255)\n"},
        {"a header of no cells", empty, "cellnudge: 'in.map': the map holds no cell to change\n"},
        {"a map shorter than a cell", shortMap, "cellnudge: 'in.map': the map holds no cell to change\n"},
    };
    for (const Row& row : rows) {
        RunReport report = Report();
        report.cells = row.cells;
        EXPECT_EQ(Told(report), "") << row.what << ": told before the end";
        report.outcome = RunReport::Outcome::Succeeded;
        EXPECT_EQ(Told(report), row.expected) << row.what;
        // An unknown option runs no pass: nothing to say of the cells.
        report.choice.optionKnown = false;
        report.choice.option = "-x";
        EXPECT_EQ(Told(report),
                  "cellnudge: 'in.map': OPTION '-x' is none of -i, -m, -iw, -mw: OUTPUT is an "
                  "unchanged copy of INPUT\n")
            << row.what;
    }
}

// A report handed on again tells only what is new in it: the failure after
// the fixed message, never a note twice.
// The header held against the file: one that promises more cells than the
// file holds, or covers less than half of them, says so with both numbers;
// the other program is named where its header fits; bytes carried through
// after the cells are counted.
TEST(NotesTest, TheHeaderIsHeldAgainstTheFile)
{
    struct Row {
        const char* what;
        CellsReport cells;
        std::string expected;
    };
    CellsReport fits;
    fits.amount = 1;
    fits.largest = 255;
    fits.header = HeaderReport{10, 10};
    fits.promised = 100;
    fits.held = 100;
    fits.changed = 100;
    fits.otherCellWidth = 2;
    CellsReport half = fits;
    half.held = 200;
    CellsReport small = fits;
    small.header = HeaderReport{64, 31};
    small.promised = 1984;
    small.held = 96464002;
    small.changed = 1984;
    small.trailing = 96462018;
    CellsReport meant16 = small;
    meant16.otherHeaderFits = HeaderReport{8000, 6029};
    CellsReport meant8 = fits;
    meant8.largest = 65535;
    meant8.otherCellWidth = 1;
    meant8.header = HeaderReport{5000, 5000};
    meant8.promised = 25000000;
    meant8.held = 12499;
    meant8.changed = 12499;
    meant8.otherHeaderFits = HeaderReport{250, 100};
    CellsReport oddByte = fits;
    oddByte.header.reset();
    oddByte.promised.reset();
    oddByte.trailing = 1;
    const std::vector<Row> rows = {
        {"a header that fits", fits, "cellnudge8: 'in.map': 100 cells changed\n"},
        {"a header of half the cells", half, "cellnudge8: 'in.map': 100 cells changed\n"},
        {"a header of less than half", small,
         "cellnudge8: 'in.map': the header (64 x 31) covers 1,984 of the 96,464,002 cells INPUT holds after it\n"
         "cellnudge8: 'in.map': 96,462,018 bytes after the cells the header covers are carried through unchanged\n"
         "cellnudge8: 'in.map': 1,984 cells changed\n"},
        {"a 16-bit map", meant16,
         "cellnudge8: 'in.map': the header (64 x 31) covers 1,984 of the 96,464,002 cells INPUT holds after it\n"
         "cellnudge8: 'in.map': its length fits the header that cellnudge reads (8000 x 6029): is it a map for "
         "cellnudge?\n"
         "cellnudge8: 'in.map': 96,462,018 bytes after the cells the header covers are carried through unchanged\n"
         "cellnudge8: 'in.map': 1,984 cells changed\n"},
        {"an 8-bit map", meant8,
         "cellnudge8: 'in.map': the header (5000 x 5000) promises 25,000,000 cells, but INPUT holds 12,499 after "
         "it; only those were visited\n"
         "cellnudge8: 'in.map': its length fits the header that cellnudge8 reads (250 x 100): is it a map for "
         "cellnudge8?\n"
         "cellnudge8: 'in.map': 12,499 cells changed\n"},
        {"a last partial cell", oddByte,
         "cellnudge8: 'in.map': 1 byte after the last whole cell is carried through unchanged\n"
         "cellnudge8: 'in.map': 100 cells changed\n"},
    };
    for (const Row& row : rows) {
        RunReport report = Report();
        report.cells = row.cells;
        report.outcome = RunReport::Outcome::Succeeded;
        EXPECT_EQ(Told(report, "CELLNUDGE8"), row.expected) << row.what;
    }
}

// Counts in groups of three whatever the locale; sizes in binary units.
TEST(NotesTest, CountsAreGroupedForReading)
{
    const std::vector<std::pair<std::uint64_t, std::string>> rows = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {65535, "65,535"},
        {999999, "999,999"},
        {1000000, "1,000,000"},
        {1610612736, "1,610,612,736"},
        {UINT64_MAX, "18,446,744,073,709,551,615"},
    };
    for (const auto& [value, expected] : rows) {
        std::array<char, 64> buffer{};
        LineText line(buffer);
        line << Grouped{value};
        EXPECT_EQ(std::string(buffer.data(), line.Length()), expected);
    }
    std::array<char, 64> buffer{};
    LineText line(buffer);
    line << BinarySize{96468992} << ", " << BinarySize{1023};
    EXPECT_EQ(std::string(buffer.data(), line.Length()), "92.0 MiB, 1023 B");
}

// A parameter that names a file is refused by name; a failure for want of
// room says what the map needs and what is free, where both are known.
TEST(NotesTest, ARefusalAndAFullDiskSayTheirNumbers)
{
    const std::error_code full{ENOSPC, std::generic_category()};
    RunReport report = Report();
    report.outcome = RunReport::Outcome::Failed;
    report.failure = {
        FailureReport::Kind::Raised, Action::Convert, "c.map", MakeErrorCode(ToolError::Param1NamesFile), {}, {}};
    EXPECT_EQ(Told(report, "CELLNUDGE8"),
              "cellnudge8: PARAM1 'c.map' names a file, not a number: a shell pattern may have expanded into more "
              "arguments than meant; nothing was written\n");
    report.failure.code = MakeErrorCode(ToolError::Param2NamesFile);
    EXPECT_EQ(Told(report, "CELLNUDGE8"),
              "cellnudge8: PARAM2 'c.map' names a file, not a number: a shell pattern may have expanded into more "
              "arguments than meant; nothing was written\n");

    report.failure = {FailureReport::Kind::Raised, Action::Write, "out.map", full, 96468992, 61865984};
    EXPECT_EQ(Told(report),
              "cellnudge: cannot write 'out.map': No space left on device\n"
              "cellnudge: 'out.map': the new map needs 96,468,992 bytes (92.0 MiB); its file system has 61,865,984 "
              "bytes (59.0 MiB) free\n");
    // A full disk met by the flush or the reservation, and the system's own
    // code for want of room, are a want of room too.
    std::vector<FailureReport> noRoom = {
        FailureReport{FailureReport::Kind::Raised, Action::Flush, "out.map", full, 2048, 1024},
        FailureReport{FailureReport::Kind::Raised, Action::Reserve, "out.map", full, 2048, 1024},
    };
#ifdef _WIN32
    // ERROR_DISK_FULL.
    noRoom.push_back(
        {FailureReport::Kind::Raised, Action::Write, "out.map", {112, std::system_category()}, 2048, 1024});
#else
    // A quota used up.
    noRoom.push_back(
        {FailureReport::Kind::Raised, Action::Write, "out.map", {EDQUOT, std::generic_category()}, 2048, 1024});
#endif
    for (const FailureReport& failure : noRoom) {
        report.failure = failure;
        const std::string told = Told(report);
        EXPECT_NE(told.find("\ncellnudge: 'out.map': the new map needs 2,048 bytes (2.0 KiB); its file system has "
                            "1,024 bytes (1.0 KiB) free\n"),
                  std::string::npos)
            << told;
    }
    // A length not known (a pipe), room enough or none to tell of (a device
    // that says it is full), or any failure but for want of room, whatever
    // was being done and whatever is free: no figures. A pipe's file system
    // has no room free (EPIPE, EAGAIN); a file-size limit (EFBIG) is no
    // want of room.
    const auto code = [](int number) { return std::error_code{number, std::generic_category()}; };
    for (const FailureReport& failure : {
             FailureReport{FailureReport::Kind::Raised, Action::Write, "out.map", full, {}, 1024},
             FailureReport{FailureReport::Kind::Raised, Action::Write, "/dev/full", full, 2048, 4096},
             FailureReport{FailureReport::Kind::Raised, Action::Write, "/dev/full", full, 2048, {}},
             FailureReport{FailureReport::Kind::Raised, Action::Flush, "out.map", code(EIO), 2048, 1024},
             FailureReport{FailureReport::Kind::Raised, Action::Open, "out.map", code(EACCES), 2048, 1024},
             FailureReport{FailureReport::Kind::Raised, Action::Write, "out.map", code(EIO), 1024, 2048},
             FailureReport{FailureReport::Kind::Raised, Action::Write, "out.map", code(EIO), 2048, 1024},
             FailureReport{FailureReport::Kind::Raised, Action::Write, "/dev/stdout", code(EPIPE), 2048, 0},
             FailureReport{FailureReport::Kind::Raised, Action::Write, "/dev/stdout", code(EAGAIN), 2048, 0},
             FailureReport{FailureReport::Kind::Raised, Action::Write, "out.map", code(EFBIG), 2048, 1024},
             FailureReport{FailureReport::Kind::Raised, Action::Reserve, "out.map", code(EIO), 2048, 1024},
             FailureReport{FailureReport::Kind::Raised, Action::Copy, "out.map", code(EIO), 2048, 1024},
             FailureReport{FailureReport::Kind::Raised, Action::Create, "out.map", code(ENOMEM), 2048, 1024},
             FailureReport{FailureReport::Kind::Raised, Action::Write, "out.map",
                           MakeErrorCode(ToolError::NoBytesTaken), 2048, 1024},
         }) {
        report.failure = failure;
        const std::string told = Told(report);
        EXPECT_EQ(told.find("needs"), std::string::npos) << told;
        EXPECT_NE(told.find("cannot "), std::string::npos) << told;
    }
}

// A run that fails once the whole new map is in OUTPUT (its flush, the
// directory's) says that OUTPUT holds it: a run again would adjust it twice.
TEST(NotesTest, AFailureOnceOutputHoldsTheNewMapSaysSo)
{
    const std::string failed = "cellnudge: cannot flush 'out.map': Input/output error\n";
    const std::pair<OutputHolds, std::string> rows[] = {
        {OutputHolds::AsItWas, failed},
        {OutputHolds::PartWritten, failed},
        {OutputHolds::NewMap, failed + "cellnudge: 'out.map' holds the new map all the same, which may not be on the "
                                       "disk yet\n"},
    };
    for (const auto& [holds, told] : rows) {
        RunReport report = Report();
        report.outcome = RunReport::Outcome::Failed;
        report.holds = holds;
        report.failure = {
            FailureReport::Kind::Raised, Action::Flush, "out.map", {EIO, std::generic_category()}, {}, {}};
        EXPECT_EQ(Told(report), told) << static_cast<int>(holds);
    }
}

// What the signal handler writes follows the report: OUTPUT as it was (or
// not made), part written once it is written itself, nothing once the run is
// over; a name too long for the note is named by its role.
TEST(NotesTest, TheSignalNoteSaysWhatOutputHolds)
{
    FakePort port;
    Terminal terminal("CELLNUDGE8", &port);
    const auto signalNote = [&terminal] { return std::string(terminal.ClearBytes(), terminal.ClearLength()->load()); };
    EXPECT_EQ(signalNote(), "");
    RunReport report = Report();
    report.choice.made = false;
    report.plan.made = false;
    terminal.Tell(report);
    EXPECT_EQ(signalNote(), "cellnudge8: interrupted; 'out.map' is as it was\n");
    report.holds = OutputHolds::PartWritten;
    terminal.Tell(report);
    EXPECT_EQ(signalNote(), "cellnudge8: interrupted; 'out.map' may be part written\n");
    report.holds = OutputHolds::NewMap;
    terminal.Tell(report);
    EXPECT_EQ(signalNote(), "cellnudge8: interrupted; 'out.map' holds the new map\n");
    report.outcome = RunReport::Outcome::Succeeded;
    terminal.Tell(report);
    EXPECT_EQ(signalNote(), "");
    EXPECT_EQ(port.written, "cellnudge8: 'in.map': the map holds no cell to change\n") << "the note is not told";

    FakePort otherPort;
    Terminal fresh("CELLNUDGE8", &otherPort);
    RunReport made = Report();
    made.outputExisted = false;
    fresh.Tell(made);
    EXPECT_EQ(std::string(fresh.ClearBytes(), fresh.ClearLength()->load()),
              "cellnudge8: interrupted; 'out.map' was not made\n");
    const std::string longName(ProgressLine::kLongestSignalNote, 'n');
    made.output = longName;
    made.holds = OutputHolds::PartWritten;
    fresh.Tell(made);
    EXPECT_EQ(std::string(fresh.ClearBytes(), fresh.ClearLength()->load()),
              "cellnudge8: interrupted; OUTPUT may be part written\n");
}

TEST(NotesTest, EachPartIsToldOnce)
{
    FakePort port;
    Terminal terminal("CELLNUDGE", &port);
    RunReport report = Report();
    report.choice.readings[0] = Reading("PARAM1", "7x", 7, false);
    report.choice.readingCount = 1;
    report.plan.made = false;
    terminal.Tell(report);
    terminal.Tell(report);
    EXPECT_EQ(port.written, "cellnudge: 'in.map': PARAM1 '7x' was read as 7\n");
    report.plan = {true, DirectReason::RenameRefused};
    report.outcome = RunReport::Outcome::Failed;
    terminal.Tell(report);
    terminal.Tell(report);
    port.written += "[fixed message]\n";
    report.failure = {FailureReport::Kind::Raised, Action::Write, "out.map", {ENOSPC, std::generic_category()}, {}, {}};
    terminal.Tell(report);
    terminal.Tell(report);
    EXPECT_EQ(port.written,
              "cellnudge: 'in.map': PARAM1 '7x' was read as 7\n"
              "cellnudge: writing 'out.map' directly, not through a temporary file (its directory or a mount "
              "refuses a rename over it): a failure part way leaves it part written\n"
              "[fixed message]\n"
              "cellnudge: cannot write 'out.map': No space left on device\n");
}

// A rename refused without warning is told once, as OUTPUT is copied into;
// every name the system refused to remove is named at the end, whether the
// run succeeded or failed, with the system's reason.
TEST(NotesTest, ARefusedRenameAndANameLeftBehindAreTold)
{
    const std::error_code refused{EPERM, std::generic_category()};
    const std::string copied =
        "cellnudge8: the rename of the new file onto 'mnt/n.map' was refused (Operation not "
        "permitted): writing it directly from the new file; a failure while it is copied in "
        "leaves it part written\n";
    const std::string left =
        "cellnudge8: 'mnt/.n.map.cellnudge8-Ab12Cd' is left behind: cannot remove it: Operation not permitted\n";
    struct Row {
        const char* what;
        bool renameRefused;
        std::size_t leftBehind;
        RunReport::Outcome outcome;
        std::string expected;
    };
    const Row rows[] = {
        {"copied in, the name removed", true, 0, RunReport::Outcome::Succeeded,
         copied + "cellnudge8: 'in.map': the map holds no cell to change\n"},
        {"copied in, the name left", true, 1, RunReport::Outcome::Succeeded,
         copied + "cellnudge8: 'in.map': the map holds no cell to change\n" + left},
        {"failed, the name left", false, 1, RunReport::Outcome::Failed,
         "cellnudge8: cannot write 'mnt/n.map': File too large\n" + left},
        {"failed, the new file and a new OUTPUT left", true, 2, RunReport::Outcome::Failed,
         copied + "cellnudge8: cannot write 'mnt/n.map': File too large\n" + left +
             "cellnudge8: 'mnt/n.map' is left behind: cannot remove it: Operation not permitted\n"},
    };
    for (const Row& row : rows) {
        FakePort port;
        Terminal terminal("CELLNUDGE8", &port);
        RunReport report = Report();
        report.output = "mnt/n.map";
        terminal.Tell(report);
        if (row.renameRefused) {
            report.renameRefusal = refused;
            terminal.Tell(report);
            terminal.Tell(report);
        }
        report.leftBehind = {LeftBehindReport{"mnt/.n.map.cellnudge8-Ab12Cd", refused},
                             LeftBehindReport{"mnt/n.map", refused}};
        report.leftBehindCount = row.leftBehind;
        report.outcome = row.outcome;
        if (row.outcome == RunReport::Outcome::Failed) {
            report.failure = {
                FailureReport::Kind::Raised, Action::Write, "mnt/n.map", {EFBIG, std::generic_category()}, {}, {}};
        }
        terminal.Tell(report);
        terminal.Tell(report);
        EXPECT_EQ(port.written, row.expected) << row.what;
    }
}

// A failure is worded from what it is, not from a text: a name with spaces
// or ": " in it stays whole, and every action reads as what was being done.
// One on a file other than the maps as named is OUTPUT's.
TEST(NotesTest, AFailureIsWordedFromItsActionFileAndCode)
{
    struct Row {
        FailureReport failure;
        std::string expected;
        RunReport::Step step = RunReport::Step::InputOpen;
        std::string_view output = "out.map";
    };
    const std::error_code denied{EACCES, std::generic_category()};
    const std::vector<Row> rows = {
        // An open of INPUT before it is open is a read; of OUTPUT's name
        // after it, a write, also where OUTPUT is INPUT's name.
        {{FailureReport::Kind::Raised, Action::Open, "in.map", denied, {}, {}},
         "cellnudge: cannot read 'in.map': Permission denied\n",
         RunReport::Step::OpeningInput},
        {{FailureReport::Kind::Raised, Action::Open, "out.map", denied, {}, {}},
         "cellnudge: cannot write 'out.map': Permission denied\n"},
        {{FailureReport::Kind::Raised, Action::Open, "in.map", denied, {}, {}},
         "cellnudge: cannot write 'in.map': Permission denied\n",
         RunReport::Step::InputOpen,
         "in.map"},
        {{FailureReport::Kind::Raised, Action::Open, "in.map", denied, {}, {}},
         "cellnudge: cannot read 'in.map': Permission denied\n",
         RunReport::Step::OpeningInput,
         "in.map"},
        // Any other file opened is named as opened.
        {{FailureReport::Kind::Raised, Action::Open, "/maps", denied, {}, {}},
         "cellnudge: 'out.map': cannot open '/maps': Permission denied\n"},
        {{FailureReport::Kind::Raised, Action::Rename, "out.map", denied, {}, {}},
         "cellnudge: cannot rename the new file onto 'out.map': Permission denied\n"},
        {{FailureReport::Kind::Raised, Action::Flush, "/maps", {EIO, std::generic_category()}, {}, {}},
         "cellnudge: 'out.map': cannot flush '/maps': Input/output error\n"},
        {{FailureReport::Kind::Raised, Action::Open, "my map: b.raw", denied, {}, {}},
         "cellnudge: 'out.map': cannot open 'my map: b.raw': Permission denied\n"},
        {{FailureReport::Kind::Raised, Action::MakeHole, "", denied, {}, {}},
         "cellnudge: 'out.map': cannot make a hole in '': Permission denied\n"},
        {{FailureReport::Kind::Raised, Action::Read, "in.map", MakeErrorCode(ToolError::ChangedWhileRead), {}, {}},
         "cellnudge: cannot read 'in.map': it changed while it was read\n"},
        // Causes the tools find themselves have words of their own, never a
        // system's code for something else.
        {{FailureReport::Kind::Raised, Action::Copy, "out.map", MakeErrorCode(ToolError::CopyStoppedPartWay), {}, {}},
         "cellnudge: cannot copy into 'out.map': the system stopped copying part way\n"},
        {{FailureReport::Kind::Raised, Action::Copy, "out.map", MakeErrorCode(ToolError::StageCameBackShort), {}, {}},
         "cellnudge: cannot copy into 'out.map': the new map written first read back short\n"},
        {{FailureReport::Kind::Raised, Action::Open, "out.map", MakeErrorCode(ToolError::NewFileReplaced), {}, {}},
         "cellnudge: cannot write 'out.map': another file took the new file's name\n"},
        {{FailureReport::Kind::Raised, Action::Write, "out.map", MakeErrorCode(ToolError::NoBytesTaken), {}, {}},
         "cellnudge: cannot write 'out.map': the file takes no more bytes\n"},
#ifndef _WIN32
        {{FailureReport::Kind::Raised, Action::Seek, "in.map", {99999, std::generic_category()}, {}, {}},
         "cellnudge: cannot seek in 'in.map': error 99999\n"},
#endif
        {{FailureReport::Kind::OutOfMemory, Action::Open, {}, {}, {}, {}},
         "cellnudge: 'in.map': cannot allocate memory\n"},
        {{FailureReport::Kind::Unknown, Action::Open, {}, {}, {}, {}}, "cellnudge: 'in.map': the run failed\n"},
    };
    for (const Row& row : rows) {
        RunReport report = Report();
        report.output = row.output;
        report.step = row.step;
        report.outcome = RunReport::Outcome::Failed;
        report.failure = row.failure;
        EXPECT_EQ(Told(report), row.expected);
    }
    // Every action has words of its own.
    std::set<std::string_view> words;
    for (int action = static_cast<int>(Action::Open); action <= static_cast<int>(Action::Lock); ++action) {
        words.insert(ActionWords(static_cast<Action>(action)));
    }
    EXPECT_EQ(words.size(), static_cast<std::size_t>(Action::Lock) + 1);
    EXPECT_EQ(words.count("go on with"), 0U);
    // The system's own words, untranslated; none for a code it does not know.
    std::array<char, 64> buffer{};
    EXPECT_EQ(platform::DescribeError({ENOSPC, std::generic_category()}, buffer), "No space left on device");
#ifndef _WIN32
    EXPECT_EQ(platform::DescribeError({99999, std::generic_category()}, buffer), "");
#endif
}

// A terminal that is off shows nothing and counts no cells.
TEST(NotesTest, ATerminalThatIsOffIsOff)
{
    Terminal off("CELLNUDGE", nullptr);
    EXPECT_FALSE(off.On());
    RunReport report = Report();
    report.outcome = RunReport::Outcome::Failed;
    report.failure.kind = FailureReport::Kind::OutOfMemory;
    off.StartProgress(1, "", 80);
    off.Progress(1);
    off.Tell(report);
    off.TellParameterRoles();
    EXPECT_EQ(off.Name(), "cellnudge");
}

TEST(NotesTest, TheParameterRolesFollowTheUsageTextAlone)
{
    FakePort port;
    Terminal terminal("CELLNUDGE", &port);
    terminal.TellParameterRoles();
    EXPECT_EQ(port.written, "PARAM1 is the amount added; PARAM2 the cell value selected by -m and -mw\n");
}

// What a text from outside shows as.
std::string QuotedAs(std::string_view text)
{
    FakePort port;
    {
        std::array<char, 16> buffer{};
        LineText line(buffer, &port);
        line << Quoted{text};
    }
    return port.written;
}

// No byte of a name reaches the terminal as a control: C0 and DEL, C1
// controls raw and as UTF-8, and whatever is no valid UTF-8, are shown
// escaped; every character of another script stays as it is; a name longer
// than the buffer is written whole.
TEST(NotesTest, NamesAreQuotedSafeForAnyTerminal)
{
    struct Row {
        std::string name;
        std::string shown;
    };
    const std::vector<Row> rows = {
        {"plain.map", "plain.map"},
        {"", ""},
        {"a\rb\nc\x1b[2Jd\x7f", "a\\x0db\\x0ac\\x1b[2Jd\\x7f"},
        {"\x9b"
         "2J",
         "\\x9b2J"},  // raw C1 (CSI)
        {"\xc2\x9b"
         "2J",
         "\\u009b2J"},                                                     // C1 as UTF-8
        {"\xc2\x85x\xc2\x9f", "\\u0085x\\u009f"},                          // NEL, APC
        {"\xc2\xa0\xc3\xa9t\xc3\xa9", "\xc2\xa0\xc3\xa9t\xc3\xa9"},        // no-break space, accents
        {"\xe2\x82\xac\xf0\x9f\x97\xba", "\xe2\x82\xac\xf0\x9f\x97\xba"},  // euro, map emoji
        {"\xff\xfe", "\\xff\\xfe"},                                        // no UTF-8 at all
        {"\xc0\x9b", "\\xc0\\x9b"},                                        // overlong form of ESC
        {"\xed\xa0\x80", "\\ud800"},                                       // a lone lead surrogate
        {"a\xed\xbf\xbf"
         "b\xed\xb0\x80",
         "a\\udfffb\\udc00"},        // lone trail surrogates
        {"\xed\xa0", "\\xed\\xa0"},  // one cut short
        {"\xe2\x82", "\\xe2\\x82"},  // a character cut short
        {"tab\there", "tab\\x09here"},
        // The bidirectional controls, which reorder what follows them: the
        // first and last of each range, and the right-to-left override.
        {"a\xd8\x9c"
         "b",
         "a\\u061cb"},
        {"\xe2\x80\x8e\xe2\x80\x8f", "\\u200e\\u200f"},
        {"\xe2\x80\xaa\xe2\x80\xae"
         "map.txt",
         "\\u202a\\u202emap.txt"},
        {"\xe2\x81\xa6\xe2\x81\xa9", "\\u2066\\u2069"},
        // Their neighbours are shown as they are.
        {"\xd8\x9b\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xd8\x9b\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        {std::string(5000, 'n'), std::string(5000, 'n')},
    };
    for (const Row& row : rows) {
        const std::string shown = QuotedAs(row.name);
        EXPECT_EQ(shown, "'" + row.shown + "'") << row.shown.substr(0, 40);
        for (const char character : shown) {
            EXPECT_GE(static_cast<unsigned char>(character), 0x20) << row.shown;
        }
    }
}

TEST(NotesTest, ANoteClearsTheProgressLineWhichComesBackAfterIt)
{
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    FakePort port;
    Terminal terminal("CELLNUDGE", &port);
    terminal.StartProgress(static_cast<std::int64_t>(4 * kMiB), "", 80);
    port.now += 1000;
    terminal.Progress(kMiB);
    RunReport report = Report();
    report.plan.whyDirect = DirectReason::CannotCarry;
    terminal.Tell(report);
    Screen shown = PlayOut(port.written);
    ASSERT_EQ(shown.lines.size(), 1U);
    EXPECT_EQ(shown.lines[0],
              "cellnudge: writing 'out.map' directly, not through a temporary file (a new file could not keep its "
              "owner, group, permissions or attributes): a failure part way leaves it part written");
    EXPECT_EQ(shown.current, "");
    // No line to clear: the signal note alone.
    EXPECT_EQ(std::string(terminal.ClearBytes(), terminal.ClearLength()->load()),
              "cellnudge: interrupted; 'out.map' is as it was\n");

    port.now += 10;
    terminal.Progress(2 * kMiB);
    shown = PlayOut(port.written);
    EXPECT_EQ(shown.current, "cellnudge: 2.0 MiB of 4.0 MiB (50%), 2.0 MiB/s, 0:02 left");
    // What the handler writes clears the line, then says what OUTPUT holds.
    const Screen signalled = PlayOut(port.written + std::string(terminal.ClearBytes(), terminal.ClearLength()->load()));
    EXPECT_EQ(signalled.lines.back(), "cellnudge: interrupted; 'out.map' is as it was");
    EXPECT_EQ(signalled.current, "");

    // The end of the run ends the progress line for good.
    report.outcome = RunReport::Outcome::Failed;
    terminal.Tell(report);
    EXPECT_EQ(PlayOut(port.written).current.find_first_not_of(' '), std::string::npos);
    EXPECT_EQ(terminal.ClearLength()->load(), 0U) << "a run that is over is not interrupted";
    report.failure = {FailureReport::Kind::Raised, Action::Write, "out.map", {ENOSPC, std::generic_category()}, {}, {}};
    terminal.Tell(report);
    port.now += 1000;
    terminal.Progress(3 * kMiB);
    shown = PlayOut(port.written);
    EXPECT_EQ(shown.lines.back(), "cellnudge: cannot write 'out.map': No space left on device");
    EXPECT_EQ(shown.current, "");
}

TEST(NotesTest, APortThatIsNoTerminalGetsTheNotesAloneALineEach)
{
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    FakePort port;
    Terminal terminal("CELLNUDGE", &port, false);
    terminal.StartProgress(static_cast<std::int64_t>(4 * kMiB), "", 80);
    for (std::uint64_t done = 1; done <= 4; ++done) {
        port.now += 1000;
        terminal.Progress(done * kMiB);
    }
    EXPECT_EQ(port.written, "");
    EXPECT_EQ(terminal.ClearLength()->load(), 0U);
    RunReport report = Report();
    report.plan.whyDirect = DirectReason::CannotCarry;
    terminal.Tell(report);
    report.outcome = RunReport::Outcome::Failed;
    report.failure = {FailureReport::Kind::Raised, Action::Write, "out.map", {ENOSPC, std::generic_category()}, {}, {}};
    terminal.Tell(report);
    EXPECT_EQ(port.written,
              "cellnudge: writing 'out.map' directly, not through a temporary file (a new file could not keep its "
              "owner, group, permissions or attributes): a failure part way leaves it part written\n"
              "cellnudge: cannot write 'out.map': No space left on device\n");
}

TEST(NotesTest, AWholeReportIsToldWithoutAllocating)
{
    FakePort port;
    port.written.reserve(8192);
    Terminal terminal("CELLNUDGE", &port);
    terminal.StartProgress(-1, "", 80);
    port.now += 2000;
    terminal.Progress(1 << 20);
    const std::string longPath(600, 'p');
    RunReport report = Report();
    report.choice.readings[0] = Reading("PARAM1", longPath, 0, false);
    report.choice.readingCount = 1;
    report.plan.whyDirect = DirectReason::CannotCarry;
    report.outcome = RunReport::Outcome::Failed;
    report.failure = {FailureReport::Kind::Raised, Action::Open, longPath, {ENOENT, std::generic_category()}, {}, {}};
    report.renameRefusal = std::error_code{EPERM, std::generic_category()};
    report.leftBehind[0] = {longPath, {EPERM, std::generic_category()}};
    report.leftBehindCount = 1;

    gAllocations = 0;
    gCountingAllocations = true;
    terminal.Tell(report);
    gCountingAllocations = false;

    EXPECT_EQ(gAllocations, 0);
    const Screen shown = PlayOut(port.written);
    ASSERT_EQ(shown.lines.size(), 5U);
    EXPECT_EQ(shown.lines[3], "cellnudge: 'out.map': cannot open '" + longPath + "': No such file or directory");
    EXPECT_EQ(shown.lines[4],
              "cellnudge: '" + longPath + "' is left behind: cannot remove it: Operation not permitted");
    EXPECT_EQ(shown.current, "");
}

TEST(NotesWantedTest, TheVariableDecidesWhereItSaysElseTheTerminal)
{
    struct Row {
        const char* setting;
        bool onTerminal;
        bool offTerminal;
    };
    for (const Row& row : {
             Row{nullptr, true, false},
             Row{"", true, false},
             Row{"maybe", true, false},
             Row{"1", true, true},
             Row{"on", true, true},
             Row{"ON", true, true},
             Row{"yes", true, true},
             Row{"True", true, true},
             Row{"0", false, false},
             Row{"off", false, false},
             Row{"Off", false, false},
             Row{"no", false, false},
             Row{"false", false, false},
             Row{"10", true, false},
             Row{" on", true, false},
         }) {
        const std::string shown = row.setting == nullptr ? "unset" : std::string("'") + row.setting + "'";
        EXPECT_EQ(NotesWanted(true, row.setting), row.onTerminal) << shown;
        EXPECT_EQ(NotesWanted(false, row.setting), row.offTerminal) << shown;
    }
}

// Choosing the job says which texts it converted, in order, and how each was
// read; the driver notes those that were not wholly numbers.
TEST(NotesTest, ChoosingTheJobTellsTheTextsItReads)
{
    struct Row {
        std::string_view option;
        std::string_view param1;
        std::string_view param2;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"-i", "7", "junk", "PARAM1 '7'=7 "},
        {"-i", "7.5", "junk", "PARAM1 '7.5'=7? "},
        {"-iw", "-5x", "", "PARAM1 '-5x'=5? "},
        {"-m", "1OO", "H1G", "PARAM1 '1OO'=1? PARAM2 'H1G'=0? "},
        {"-mw", "$10", "", "PARAM1 '$10'=16 PARAM2 ''=0? "},
        {"-mw", "1", "2147483648", "PARAM1 '1'=1 PARAM2 '2147483648'=-2147483648? "},
        {"--match", "1OO", "x", "unknown "},
    };
    for (const Row& row : rows) {
        MapBuffer buffer(2);
        const JobChoice choice = ChooseJob(row.option, row.param1, row.param2, buffer);
        std::string told = choice.optionKnown ? "" : "unknown ";
        for (std::size_t index = 0; index < choice.readingCount; ++index) {
            const ParameterReading& reading = choice.readings[index];
            told += std::string(reading.name) + " '" + std::string(reading.text) +
                    "'=" + std::to_string(reading.value) + (reading.wellFormed ? " " : "? ");
        }
        EXPECT_EQ(told, row.expected) << row.option << " " << row.param1 << " " << row.param2;
    }
}

TEST(NotesTest, AnInvalidWorkersSettingIsQuotedWithTheNumberUsed)
{
    FakePort port;
    Terminal terminal("CELLNUDGE8", &port);
    terminal.NoteInvalidWorkers("CELLNUDGE_WORKERS", "0", 8, 2);
    terminal.NoteInvalidWorkers("CELLNUDGE_WORKERS", "two\n", 8, 1);
    EXPECT_EQ(port.written,
              "cellnudge8: CELLNUDGE_WORKERS '0' is none of 1 to 8: the number of workers is 2\n"
              "cellnudge8: CELLNUDGE_WORKERS 'two\\x0a' is none of 1 to 8: the number of workers is 1\n");
    Terminal off("CELLNUDGE", nullptr);
    off.NoteInvalidWorkers("CELLNUDGE_WORKERS", "0", 8, 2);
}

}  // namespace
}  // namespace cellnudge
