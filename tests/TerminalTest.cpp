// SPDX-License-Identifier: MIT
#include "notes/Terminal.hpp"

#include "map/Job.hpp"
#include "map/MapBuffer.hpp"
#include "platform/Platform.hpp"

#include <gtest/gtest.h>

#include <cerrno>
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

// Standard error as a string, and a clock that moves only when told.
class FakePort final : public TerminalPort {
public:
    void Write(std::string_view text) noexcept override { written.append(text); }
    std::uint64_t NowMilliseconds() noexcept override
    {
        ++clockReads;
        return now;
    }

    std::string written;
    std::uint64_t now = 5000;
    int clockReads = 0;
};

// What a terminal shows once the carriage returns and line ends are played
// out: the finished lines (without the blanks at their ends, which show
// nothing), and the line the cursor is on.
struct Screen {
    std::vector<std::string> lines;
    std::string current;
};

Screen PlayOut(const std::string& text)
{
    Screen screen;
    std::size_t column = 0;
    for (const char character : text) {
        if (character == '\r') {
            column = 0;
        } else if (character == '\n') {
            screen.lines.push_back(screen.current.substr(0, screen.current.find_last_not_of(' ') + 1));
            screen.current.clear();
            column = 0;
        } else {
            if (column < screen.current.size()) {
                screen.current[column] = character;
            } else {
                screen.current.push_back(character);
            }
            ++column;
        }
    }
    return screen;
}

bool Blank(const std::string& text)
{
    return text.find_first_not_of(' ') == std::string::npos;
}

std::string Progress(std::uint64_t done, std::int64_t total, std::uint64_t elapsed)
{
    std::array<char, 128> line{};
    return {line.data(), FormatProgress(line, done, total, elapsed)};
}

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

struct ProgressRow {
    std::uint64_t done;
    std::int64_t total;
    std::uint64_t elapsed;
    std::string expected;
};

TEST(ProgressLineTest, SaysWhatIsDoneTheRateAndTheTimeLeft)
{
    const std::int64_t gib = std::int64_t{1} << 30;
    const std::vector<ProgressRow> rows = {
        // Done of a known total, the rate, and the time left rounded up.
        {48 * kMiB, 512 * kMiB, 2000, "48.0 MiB of 512.0 MiB (9%), 24.0 MiB/s, 0:20 left"},
        {1 * kMiB, 3 * kMiB, 1000, "1.0 MiB of 3.0 MiB (33%), 1.0 MiB/s, 0:02 left"},
        {kMiB + kMiB / 2, 2 * kMiB, 1500, "1.5 MiB of 2.0 MiB (75%), 1.0 MiB/s, 0:01 left"},
        // Minutes and hours.
        {kMiB, 100 * kMiB, 1000, "1.0 MiB of 100.0 MiB (1%), 1.0 MiB/s, 1:39 left"},
        {kMiB, 8 * gib, 1000, "1.0 MiB of 8.0 GiB (0%), 1.0 MiB/s, 2:16:31 left"},
        // The units step up at 1024 and round down.
        {1023, 4096, 1000, "1023 B of 4.0 KiB (24%), 1023 B/s, 0:04 left"},
        {kMiB - 1, -1, 1000, "1023.9 KiB, 1023.9 KiB/s"},
        {std::uint64_t{5} << 40, -1, 1000, "5.0 TiB, 5.0 TiB/s"},
        // No total known: no share of it and no time left.
        {10 * kMiB, -1, 4000, "10.0 MiB, 2.5 MiB/s"},
        // Everything done, or more than the size said (a file that grew).
        {4 * kMiB, 4 * kMiB, 2000, "4.0 MiB of 4.0 MiB (100%), 2.0 MiB/s"},
        {5 * kMiB, 4 * kMiB, 1000, "5.0 MiB of 4.0 MiB (100%), 5.0 MiB/s"},
        {0, 0, 1000, "0 B of 0 B (100%), 0 B/s"},
        // Nothing done yet: no rate to tell the time left from.
        {0, 4096, 1000, "0 B of 4.0 KiB (0%), 0 B/s"},
        {kMiB, 4 * kMiB, 0, "1.0 MiB of 4.0 MiB (25%)"},
    };
    for (const ProgressRow& row : rows) {
        EXPECT_EQ(Progress(row.done, row.total, row.elapsed), row.expected)
            << row.done << " of " << row.total << " after " << row.elapsed << " ms";
    }
}

TEST(ProgressLineTest, ALineCutShortStaysWithinItsSpace)
{
    std::array<char, 10> line{};
    const std::size_t length = FormatProgress(line, 48 * kMiB, 512 * kMiB, 2000);
    EXPECT_EQ(std::string(line.data(), length), "48.0 MiB o");
}

TEST(ProgressMeterTest, ShowsNothingInTheFirstSecondThenRedrawsAFewTimesASecond)
{
    FakePort port;
    Terminal terminal("CELLNUDGE", &port);
    terminal.StartProgress(static_cast<std::int64_t>(8 * kMiB));
    const std::uint64_t start = port.now;

    // One block every 200 ms; the clock is read once a block.
    std::vector<std::uint64_t> drawnAt;
    for (std::uint64_t block = 1; block <= 8; ++block) {
        port.now = start + block * 200;
        const std::size_t before = port.written.size();
        terminal.Progress(block * kMiB);
        if (port.written.size() != before) {
            drawnAt.push_back(port.now - start);
        }
    }
    EXPECT_EQ(port.clockReads, 1 + 8);
    // First at one second, then no sooner than a quarter second after the last.
    EXPECT_EQ(drawnAt, (std::vector<std::uint64_t>{1000, 1400}));
    const Screen shown = PlayOut(port.written);
    EXPECT_TRUE(shown.lines.empty());
    EXPECT_EQ(shown.current, "cellnudge: 7.0 MiB of 8.0 MiB (87%), 5.0 MiB/s, 0:01 left");

    terminal.EndProgress();
    EXPECT_TRUE(Blank(PlayOut(port.written).current)) << port.written;
    EXPECT_TRUE(port.written.ends_with("\r"));
    // Ended, it draws no more.
    const std::string ended = port.written;
    port.now += 10000;
    terminal.Progress(9 * kMiB);
    terminal.EndProgress();
    EXPECT_EQ(port.written, ended);
}

TEST(ProgressMeterTest, AShorterLineCoversTheLongerOneBeforeIt)
{
    FakePort port;
    Terminal terminal("CELLNUDGE8", &port);
    terminal.StartProgress(-1);
    for (const auto& [elapsed, shown] : {
             std::pair<std::uint64_t, std::string_view>{1000, "cellnudge8: 1000.0 MiB, 1000.0 MiB/s"},
             {10000, "cellnudge8: 1000.0 MiB, 100.0 MiB/s"},
             {100000, "cellnudge8: 1000.0 MiB, 10.0 MiB/s"},
         }) {
        port.now = 5000 + elapsed;
        terminal.Progress(1000 * kMiB);
        const std::string current = PlayOut(port.written).current;
        EXPECT_EQ(current.substr(0, shown.size()), shown);
        EXPECT_TRUE(Blank(current.substr(shown.size()))) << "'" << current << "'";
    }
}

TEST(ProgressMeterTest, AShortRunAndATerminalThatIsOffShowNothing)
{
    FakePort port;
    Terminal quick("CELLNUDGE", &port);
    quick.StartProgress(static_cast<std::int64_t>(kMiB));
    port.now += 999;
    quick.Progress(kMiB);
    quick.EndProgress();
    EXPECT_EQ(port.written, "");

    Terminal off("CELLNUDGE", nullptr);
    EXPECT_FALSE(off.On());
    off.StartProgress(1);
    off.Progress(1);
    off.NoteUnknownOption("-x");
    off.NoteFailure(Action::Open, "x", "No such file or directory");
    off.EndProgress();
}

TEST(NotesTest, EachNoteIsOneLineNamingTheProgram)
{
    FakePort port;
    Terminal terminal("CELLNUDGE8", &port);
    terminal.NoteUnknownOption("-M");
    terminal.NoteParameter("PARAM1", "1OO", 1);
    terminal.NoteParameter("PARAM2", "-5x", 5);
    terminal.NoteMissingCells(100, 3);
    terminal.NoteDirectWrite("/dev/sdz", "not a regular file");
    terminal.NoteFailure(Action::Open, "nosuch.raw", "No such file or directory");
    terminal.NoteFailure(Action::Read, "", "No such file or directory");
    terminal.NoteFailure("cannot allocate memory");
    EXPECT_EQ(port.written,
              "cellnudge8: OPTION '-M' is none of -i, -m, -iw, -mw: OUTPUT is an unchanged copy of INPUT\n"
              "cellnudge8: PARAM1 '1OO' was read as 1\n"
              "cellnudge8: PARAM2 '-5x' was read as 5\n"
              "cellnudge8: the header promises 100 cells, but INPUT holds 3 after it; only those were visited\n"
              "cellnudge8: writing '/dev/sdz' directly, not through a temporary file (not a regular file): a failure "
              "part way leaves it part written\n"
              "cellnudge8: cannot open 'nosuch.raw': No such file or directory\n"
              "cellnudge8: cannot read '': No such file or directory\n"
              "cellnudge8: cannot allocate memory\n");
}

// Once the maps are named, each note names the one it is about: INPUT, or
// OUTPUT for a failure on a file that is neither as named.
TEST(NotesTest, EachNoteNamesItsMap)
{
    FakePort port;
    Terminal terminal("CELLNUDGE", &port);
    terminal.NameMaps("in.map", "out.map");
    terminal.NoteUnknownOption("-M");
    terminal.NoteParameter("PARAM1", "1OO", 1);
    terminal.NoteMissingCells(100, 3);
    terminal.NoteUnused("PARAM2", "250", "-i");
    terminal.NoteIgnored(1, "x.map");
    terminal.NoteIgnored(3, "y.map");
    terminal.NoteNamesFile("PARAM1", "c.map");
    terminal.NoteCellsChanged(12, 9, true, 65535);
    terminal.NoteCellsChanged(1, 1, false, 255);
    terminal.NoteCellsChanged(4, 0, true, 255);
    terminal.NoteNoCellHolds(9, 65535);
    terminal.NoteNoCellHolds(300, 255);
    terminal.NoteAmountChangesNoCell(65536);
    terminal.NoteNoCellVisited();
    terminal.NoteFailure(Action::Open, "in.map", "No such file or directory");
    terminal.NoteFailure(Action::Flush, "/maps", "Input/output error");
    terminal.NoteFailure(Action::Read, "in.map", "Input/output error");
    terminal.NoteFailure("cannot allocate memory");
    EXPECT_EQ(port.written,
              "cellnudge: 'in.map': OPTION '-M' is none of -i, -m, -iw, -mw: OUTPUT is an unchanged copy of INPUT\n"
              "cellnudge: 'in.map': PARAM1 '1OO' was read as 1\n"
              "cellnudge: 'in.map': the header promises 100 cells, but INPUT holds 3 after it; only those were "
              "visited\n"
              "cellnudge: 'in.map': PARAM2 '250' is not used by -i\n"
              "cellnudge: 'in.map': 1 argument after PARAM2 is ignored: 'x.map'\n"
              "cellnudge: 'in.map': 3 arguments after PARAM2 are ignored, from 'y.map' on\n"
              "cellnudge: 'in.map': PARAM1 'c.map' names a file: was a pattern expanded into more arguments than "
              "meant?\n"
              "cellnudge: 'in.map': 12 cells changed, 9 wrapped past 65535\n"
              "cellnudge: 'in.map': 1 cell changed, 1 wrapped below 0\n"
              "cellnudge: 'in.map': 4 cells changed\n"
              "cellnudge: 'in.map': no cell holds 9\n"
              "cellnudge: 'in.map': no cell holds 300 (a cell holds 0 to 255)\n"
              "cellnudge: 'in.map': an amount of 65536 changes no cell\n"
              "cellnudge: 'in.map': the map holds no cell to change\n"
              "cellnudge: cannot open 'in.map': No such file or directory\n"
              "cellnudge: 'out.map': cannot flush '/maps': Input/output error\n"
              "cellnudge: cannot read 'in.map': Input/output error\n"
              "cellnudge: 'in.map': cannot allocate memory\n");
}

TEST(NotesTest, TheParameterRolesFollowTheUsageTextAlone)
{
    FakePort port;
    Terminal terminal("CELLNUDGE", &port);
    terminal.NoteParameterRoles();
    EXPECT_EQ(port.written, "PARAM1 is the amount added; PARAM2 the cell value selected by -m and -mw\n");
    Terminal off("CELLNUDGE", nullptr);
    off.NoteParameterRoles();
    off.NoteCellsChanged(1, 1, true, 255);
}

// A carriage return, columns blanks and a carriage return.
std::string BlanksOver(std::size_t columns)
{
    std::string bytes(columns + 2, ' ');
    bytes.front() = '\r';
    bytes.back() = '\r';
    return bytes;
}

// What a signal handler writes to clear the line: nothing while none is
// shown, and as soon as one is, the bytes that clear all of it.
TEST(ProgressMeterTest, KeepsTheBytesThatClearTheLineForASignal)
{
    FakePort port;
    Terminal terminal("CELLNUDGE8", &port);
    const auto cleared = [&terminal] { return std::string(terminal.ClearBytes(), terminal.ClearLength()->load()); };
    terminal.StartProgress(-1);
    EXPECT_EQ(cleared(), "");
    port.now += 1000;
    terminal.Progress(1000 * kMiB);
    const std::size_t longest = PlayOut(port.written).current.size();
    ASSERT_GT(longest, 20U);
    EXPECT_EQ(cleared(), BlanksOver(longest));
    EXPECT_TRUE(Blank(PlayOut(port.written + cleared()).current));

    // A shorter line later: the bytes still clear the longest.
    port.now += 100000;
    terminal.Progress(1000 * kMiB);
    EXPECT_LT(PlayOut(port.written).current.find_last_not_of(' ') + 1, longest);
    EXPECT_EQ(cleared(), BlanksOver(longest));

    // A note clears the line, and so the bytes until it is drawn again.
    terminal.NoteUnknownOption("-x");
    EXPECT_EQ(cleared(), "");
    port.now += 1000;
    terminal.Progress(1000 * kMiB);
    EXPECT_NE(cleared(), "");
    terminal.EndProgress();
    EXPECT_EQ(cleared(), "");

    // The longest line there is fits.
    Terminal longName(std::string(40, 'N'), &port);
    longName.StartProgress(static_cast<std::int64_t>(UINT64_MAX >> 1));
    port.now += 1000;
    longName.Progress(UINT64_MAX >> 2);
    const std::string shown = PlayOut(port.written).current;
    EXPECT_EQ(std::string(longName.ClearBytes(), longName.ClearLength()->load()),
              BlanksOver(shown.find_last_not_of(' ') + 1));
}

TEST(NotesTest, TextsFromOutsideCannotMoveTheCursorAndAreWrittenWhole)
{
    FakePort port;
    Terminal terminal("CELLNUDGE", &port);
    terminal.NoteFailure(Action::Open, "a\rb\nc\x1b[2Jd\x7f", "No such file or directory");
    EXPECT_EQ(port.written, "cellnudge: cannot open 'a\\x0db\\x0ac\\x1b[2Jd\\x7f': No such file or directory\n");

    port.written.clear();
    const std::string longName(5000, 'n');
    terminal.NoteUnknownOption(longName);
    EXPECT_EQ(port.written, "cellnudge: OPTION '" + longName +
                                "' is none of -i, -m, -iw, -mw: OUTPUT is an unchanged copy of INPUT\n");
}

// No byte of a name reaches the terminal as a control: C1 controls raw and as
// UTF-8, and whatever is no valid UTF-8, are shown escaped; every character
// of another script stays as it is.
TEST(NotesTest, NamesAreQuotedSafeForAnyTerminal)
{
    struct Row {
        std::string name;
        std::string shown;
    };
    const std::vector<Row> rows = {
        {"plain.map", "plain.map"},
        {"", ""},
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
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                               // a surrogate
        {"\xe2\x82", "\\xe2\\x82"},                                        // a character cut short
        {"tab\there", "tab\\x09here"},
    };
    for (const Row& row : rows) {
        FakePort port;
        Terminal terminal("CELLNUDGE", &port);
        terminal.NoteFailure(Action::Open, row.name, "No such file or directory");
        EXPECT_EQ(port.written, "cellnudge: cannot open '" + row.shown + "': No such file or directory\n") << row.shown;
        for (const char character : port.written) {
            const auto byte = static_cast<unsigned char>(character);
            EXPECT_TRUE(byte >= 0x20 || character == '\n') << row.shown;
        }
    }
}

TEST(NotesTest, ANoteClearsTheProgressLineWhichComesBackAfterIt)
{
    FakePort port;
    Terminal terminal("CELLNUDGE", &port);
    terminal.StartProgress(static_cast<std::int64_t>(4 * kMiB));
    port.now += 1000;
    terminal.Progress(kMiB);
    terminal.NoteDirectWrite("out", "Permission denied");
    Screen shown = PlayOut(port.written);
    ASSERT_EQ(shown.lines.size(), 1U);
    EXPECT_EQ(shown.lines[0],
              "cellnudge: writing 'out' directly, not through a temporary file (Permission denied): a failure part "
              "way leaves it part written");
    EXPECT_EQ(shown.current, "");

    port.now += 10;
    terminal.Progress(2 * kMiB);
    shown = PlayOut(port.written);
    EXPECT_EQ(shown.current, "cellnudge: 2.0 MiB of 4.0 MiB (50%), 1.9 MiB/s, 0:02 left");

    // A failure ends the progress line for good.
    terminal.NoteFailure(Action::Write, "out", "No space left on device");
    port.now += 1000;
    terminal.Progress(3 * kMiB);
    shown = PlayOut(port.written);
    EXPECT_EQ(shown.lines.back(), "cellnudge: cannot write 'out': No space left on device");
    EXPECT_EQ(shown.current, "");
}

TEST(NotesTest, AFailureIsToldWithoutAllocating)
{
    FakePort port;
    port.written.reserve(4096);
    Terminal terminal("CELLNUDGE", &port);
    terminal.StartProgress(-1);
    port.now += 2000;
    terminal.Progress(kMiB);
    const Failure failure(Action::Open, std::string(600, 'p'), {ENOENT, std::generic_category()});

    gAllocations = 0;
    gCountingAllocations = true;
    std::array<char, 256> reason{};
    terminal.NoteFailure(failure, platform::DescribeError(failure.Code(), reason));
    terminal.NoteFailure("cannot allocate memory");
    gCountingAllocations = false;

    EXPECT_EQ(gAllocations, 0);
    const Screen shown = PlayOut(port.written);
    ASSERT_EQ(shown.lines.size(), 2U);
    EXPECT_EQ(shown.lines[0], "cellnudge: cannot open '" + std::string(600, 'p') + "': No such file or directory");
    EXPECT_EQ(shown.current, "");
}

// A failure is worded from what it is, not from a text: a name with spaces
// or ": " in it stays whole, and every action reads as what was being done.
TEST(NotesTest, AFailureIsWordedFromItsActionAndFile)
{
    struct Row {
        Action action;
        std::string path;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {Action::Open, "nosuch.raw", "cellnudge: cannot open 'nosuch.raw': Permission denied\n"},
        {Action::Open, "my map.raw", "cellnudge: cannot open 'my map.raw': Permission denied\n"},
        {Action::Open, "a: b.map", "cellnudge: cannot open 'a: b.map': Permission denied\n"},
        {Action::Rename, "/maps/out.map",
         "cellnudge: cannot rename the new file onto '/maps/out.map': Permission denied\n"},
        {Action::Seek, "in.map", "cellnudge: cannot seek in 'in.map': Permission denied\n"},
        {Action::MakeHole, "out", "cellnudge: cannot make a hole in 'out': Permission denied\n"},
        {Action::Read, "", "cellnudge: cannot read '': Permission denied\n"},
    };
    for (const Row& row : rows) {
        FakePort port;
        Terminal terminal("CELLNUDGE", &port);
        terminal.NoteFailure(Failure(row.action, row.path, {EACCES, std::generic_category()}), "Permission denied");
        EXPECT_EQ(port.written, row.expected);
    }
    // Every action has words of its own.
    std::set<std::string_view> words;
    for (int action = static_cast<int>(Action::Open); action <= static_cast<int>(Action::Replace); ++action) {
        words.insert(ActionWords(static_cast<Action>(action)));
    }
    EXPECT_EQ(words.size(), static_cast<std::size_t>(Action::Replace) + 1);
    EXPECT_EQ(words.count("go on with"), 0U);
}

TEST(NotesTest, TheSystemReasonIsTheUntranslatedText)
{
    std::array<char, 64> buffer{};
    EXPECT_EQ(platform::DescribeError({ENOENT, std::generic_category()}, buffer), "No such file or directory");
    EXPECT_EQ(platform::DescribeError({ENOSPC, std::generic_category()}, buffer), "No space left on device");
#ifndef _WIN32
    EXPECT_EQ(platform::DescribeError({99999, std::generic_category()}, buffer), "error 99999");
#endif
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
