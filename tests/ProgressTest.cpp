// SPDX-License-Identifier: MIT
#include "notes/Progress.hpp"

#include "NotesScreen.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace cellnudge {
namespace {

using testing::Blank;
using testing::FakePort;
using testing::PlayOut;
using testing::Screen;

std::string Progress(std::uint64_t done, std::int64_t total, std::uint64_t elapsed)
{
    std::array<char, ProgressLine::kLongestText> line{};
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
        // The units step up at 1024, and sizes round to the nearest tenth:
        // one that rounds to 1024 of a unit is the next unit's.
        {1023, 4096, 1000, "1023 B of 4.0 KiB (24%), 1023 B/s, 0:04 left"},
        {kMiB - 1, -1, 1000, "1.0 MiB, 1.0 MiB/s"},
        {1048514, -1, 1000, "1023.9 KiB, 1023.9 KiB/s"},
        {1587, -1, 1000, "1.5 KiB, 1.5 KiB/s"},
        {1588, -1, 1000, "1.6 KiB, 1.6 KiB/s"},
        {2 * kMiB, 2147418116, 2000, "2.0 MiB of 2.0 GiB (0%), 1.0 MiB/s, 34:06 left"},
        {std::uint64_t{5} << 40, -1, 1000, "5.0 TiB, 5.0 TiB/s"},
        {(std::uint64_t{1} << 62) - 1, -1, 1000, "4.0 EiB, 4.0 EiB/s"},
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
    ProgressLine progress(ProgramName("CELLNUDGE"), &port);
    progress.Start(static_cast<std::int64_t>(8 * kMiB), "", 80);
    const std::uint64_t start = port.now;

    // One block every 200 ms; the clock is read once a block.
    std::vector<std::uint64_t> drawnAt;
    for (std::uint64_t block = 1; block <= 8; ++block) {
        port.now = start + block * 200;
        const std::size_t before = port.written.size();
        progress.Progress(block * kMiB);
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

    progress.End();
    EXPECT_TRUE(Blank(PlayOut(port.written).current)) << port.written;
    EXPECT_TRUE(port.written.ends_with("\r"));
    // Ended, it draws no more.
    const std::string ended = port.written;
    port.now += 10000;
    progress.Progress(9 * kMiB);
    progress.End();
    EXPECT_EQ(port.written, ended);
}

TEST(ProgressMeterTest, NamesItsMapShortenedToFitTheTerminal)
{
    const std::string text = "1.0 MiB of 8.0 MiB (12%), 1.0 MiB/s, 0:07 left";
    const std::string longName = "maps/2026/region-north/tiles/elevation-tile-0042.map";
    struct Row {
        std::string map;
        std::size_t columns;
        std::string expected;
    };
    const std::vector<Row> rows = {
        {"elev.map", 80, "cellnudge: 'elev.map': " + text},
        // The end of the path, which names the file, in what the line
        // leaves of the width short of its last column: 80 - 1 - the 59
        // columns of the rest leave 20, "'...", 15 of the end and "'".
        {longName, 80, "cellnudge: '..." + longName.substr(longName.size() - 15) + "': " + text},
        {longName, 120, "cellnudge: '" + longName + "': " + text},
        // Escaped as every note escapes it, and never cut inside an escape.
        {"a\x1b[2Jb.map", 80, "cellnudge: 'a\\x1b[2Jb.map': " + text},
        {"\x1b\x1b\x1b\x1b\x1b\x1b\x1b\x1b.map", 75, "cellnudge: '...\\x1b.map': " + text},
        // Too narrow for a name: the line without it.
        {longName, 40, "cellnudge: " + text},
    };
    for (const Row& row : rows) {
        FakePort port;
        ProgressLine progress(ProgramName("CELLNUDGE"), &port);
        progress.Start(static_cast<std::int64_t>(8 * kMiB), row.map, row.columns);
        port.now += 1000;
        progress.Progress(kMiB);
        const std::string shown = PlayOut(port.written).current;
        EXPECT_EQ(shown, row.expected) << row.columns;
        EXPECT_LT(shown.size(), std::max<std::size_t>(row.columns, 60)) << shown;
        progress.End();
        EXPECT_TRUE(Blank(PlayOut(port.written).current)) << port.written;
    }
}

TEST(ProgressMeterTest, AShorterLineCoversTheLongerOneBeforeIt)
{
    FakePort port;
    ProgressLine progress(ProgramName("CELLNUDGE8"), &port);
    progress.Start(-1, "", 80);
    for (const auto& [elapsed, shown] : {
             std::pair<std::uint64_t, std::string_view>{1000, "cellnudge8: 1000.0 MiB, 1000.0 MiB/s"},
             {10000, "cellnudge8: 1000.0 MiB, 100.0 MiB/s"},
             {100000, "cellnudge8: 1000.0 MiB, 10.0 MiB/s"},
         }) {
        port.now = 5000 + elapsed;
        progress.Progress(1000 * kMiB);
        const std::string current = PlayOut(port.written).current;
        EXPECT_EQ(current.substr(0, shown.size()), shown);
        EXPECT_TRUE(Blank(current.substr(shown.size()))) << "'" << current << "'";
    }
}

TEST(ProgressMeterTest, AShortRunShowsNothing)
{
    FakePort port;
    ProgressLine quick(ProgramName("CELLNUDGE"), &port);
    quick.Start(static_cast<std::int64_t>(kMiB), "", 80);
    port.now += 999;
    quick.Progress(kMiB);
    quick.End();
    EXPECT_EQ(port.written, "");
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
    ProgressLine progress(ProgramName("CELLNUDGE8"), &port);
    const auto cleared = [&progress] { return std::string(progress.ClearBytes(), progress.ClearLength()->load()); };
    progress.Start(-1, "", 80);
    EXPECT_EQ(cleared(), "");
    port.now += 1000;
    progress.Progress(1000 * kMiB);
    const std::size_t longest = PlayOut(port.written).current.size();
    ASSERT_GT(longest, 20U);
    EXPECT_EQ(cleared(), BlanksOver(longest));
    EXPECT_TRUE(Blank(PlayOut(port.written + cleared()).current));

    // A shorter line later: the bytes still clear the longest.
    port.now += 100000;
    progress.Progress(1000 * kMiB);
    EXPECT_LT(PlayOut(port.written).current.find_last_not_of(' ') + 1, longest);
    EXPECT_EQ(cleared(), BlanksOver(longest));

    // Cleared for a note, and so the bytes until it is drawn again.
    progress.Clear();
    EXPECT_EQ(cleared(), "");
    port.now += 1000;
    progress.Progress(1000 * kMiB);
    EXPECT_NE(cleared(), "");
    progress.End();
    EXPECT_EQ(cleared(), "");

    // The longest line there is fits, with the longest name.
    ProgressLine longName(ProgramName(std::string(40, 'N')), &port);
    longName.Start(static_cast<std::int64_t>(UINT64_MAX >> 1), "", 80);
    port.now += 1000;
    longName.Progress(UINT64_MAX >> 2);
    const std::string shown = PlayOut(port.written).current;
    EXPECT_EQ(std::string(longName.ClearBytes(), longName.ClearLength()->load()),
              BlanksOver(shown.find_last_not_of(' ') + 1));
}

}  // namespace
}  // namespace cellnudge
