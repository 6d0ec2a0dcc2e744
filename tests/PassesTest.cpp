// SPDX-License-Identifier: MIT
#include "MemoryFiles.hpp"
#include "map/BlockEngine.hpp"
#include "map/MapBuffer.hpp"
#include "map/Passes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iomanip>
#include <random>
#include <sstream>
#include <string>

namespace cellnudge {
namespace {

using testing::Bytes;
using testing::MakeBytes;
using testing::MemorySource;

std::string Hex(const Bytes& bytes)
{
    std::ostringstream out;
    for (const std::byte byte : bytes) {
        out << std::hex << std::setw(2) << std::setfill('0') << std::to_integer<unsigned>(byte) << ' ';
    }
    return out.str();
}

// The whole map in one block, as a run over a small file holds it.
Bytes AfterJob(unsigned cellWidth, const Bytes& map, const Job& job)
{
    MapBuffer buffer(cellWidth, map.size() + 2 * cellWidth);
    MemorySource source{map};
    buffer.LoadNext(source);
    ApplyJob(job, buffer);
    const auto held = buffer.Bytes();
    return {held.begin(), held.end()};
}

struct PassCase {
    const char* name;
    unsigned cellWidth;
    Job job;
    Bytes map;
    Bytes expected;
};

void PrintTo(const PassCase& row, std::ostream* out)
{
    *out << row.name;
}

class PassTest : public ::testing::TestWithParam<PassCase> {};

TEST_P(PassTest, ChangesExactlyTheCellsOfItsRange)
{
    const PassCase& row = GetParam();
    EXPECT_EQ(Hex(AfterJob(row.cellWidth, row.map, row.job)), Hex(row.expected));
}

constexpr auto kAll = Job::Pass::AddAll;
constexpr auto kMatching = Job::Pass::AddMatching;

Job All(std::int32_t amount, std::uint64_t firstCell = 0, std::uint64_t count = kToEndOfFile)
{
    return {kAll, firstCell, count, amount, 0};
}

Job Matching(std::int32_t amount, std::int32_t match, std::uint64_t firstCell = 0, std::uint64_t count = kToEndOfFile)
{
    return {kMatching, firstCell, count, amount, match};
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(BothWidths, PassTest, ::testing::Values(
    // Wrapping, and amounts beyond the cell width: only the low bits count.
    PassCase{"w2_odd_length_keeps_last_byte", 2, All(1), MakeBytes({0x00, 0x00, 0xFF, 0x00, 0x07}),
             MakeBytes({0x01, 0x00, 0x00, 0x01, 0x07})},
    PassCase{"w2_65535_plus_1_wraps", 2, All(1), MakeBytes({0xFF, 0xFF}), MakeBytes({0x00, 0x00})},
    PassCase{"w2_minus_1", 2, All(-1), MakeBytes({0x00, 0x00, 0x00, 0x01}), MakeBytes({0xFF, 0xFF, 0xFF, 0x00})},
    PassCase{"w2_65535_is_minus_1", 2, All(65535), MakeBytes({0x05, 0x00}), MakeBytes({0x04, 0x00})},
    PassCase{"w2_65536_changes_nothing", 2, All(65536), MakeBytes({0x05, 0x00, 0xFF, 0xFF}),
             MakeBytes({0x05, 0x00, 0xFF, 0xFF})},
    PassCase{"w2_high_bits_dropped", 2, All(0x12345), MakeBytes({0x01, 0x00}), MakeBytes({0x46, 0x23})},
    PassCase{"w2_int32_minimum", 2, All(INT32_MIN), MakeBytes({0x01, 0x02}), MakeBytes({0x01, 0x02})},
    PassCase{"w1_250_plus_10", 1, All(10), MakeBytes({250, 0, 255}), MakeBytes({4, 10, 9})},
    PassCase{"w1_minus_1", 1, All(-1), MakeBytes({0, 1}), MakeBytes({255, 0})},
    PassCase{"w1_255_is_minus_1", 1, All(255), MakeBytes({7}), MakeBytes({6})},
    PassCase{"w1_256_changes_nothing", 1, All(256), MakeBytes({7, 0}), MakeBytes({7, 0})},
    PassCase{"w1_257_adds_1", 1, All(257), MakeBytes({7}), MakeBytes({8})},
    PassCase{"w2_short_file_no_cell", 2, All(1), MakeBytes({0x05}), MakeBytes({0x05})},
    PassCase{"w1_empty_file", 1, All(1), Bytes{}, Bytes{}},

    // A headered range: the header and the bytes after the cells stay.
    PassCase{"w2_range_of_six_cells", 2, All(1, 4, 6),
             MakeBytes({3, 0, 2, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 9, 9, 9}),
             MakeBytes({3, 0, 2, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 9, 9, 9})},
    PassCase{"w1_range_of_four_cells", 1, All(1, 2, 4), MakeBytes({2, 2, 1, 2, 3, 4, 9}),
             MakeBytes({2, 2, 2, 3, 4, 5, 9})},
    PassCase{"w2_range_longer_than_file_ends_at_last_whole_cell", 2, All(1, 4, 100),
             MakeBytes({10, 0, 10, 0, 1, 0, 2, 0, 3}), MakeBytes({10, 0, 10, 0, 2, 0, 3, 0, 3})},
    PassCase{"w2_range_starting_past_end", 2, All(1, 4, 5), MakeBytes({1, 0, 5}), MakeBytes({1, 0, 5})},
    PassCase{"w2_no_cells", 2, All(1, 4, 0), MakeBytes({0, 0, 0, 0, 1, 0}), MakeBytes({0, 0, 0, 0, 1, 0})},

    // Matching: tested once, against the value before the pass.
    PassCase{"w2_match_7_add_5", 2, Matching(5, 7), MakeBytes({7, 0, 5, 0, 7, 1}),
             MakeBytes({12, 0, 5, 0, 7, 1})},
    PassCase{"w1_match_7_add_5", 1, Matching(5, 7), MakeBytes({7, 5, 12}), MakeBytes({12, 5, 12})},
    PassCase{"w1_turned_into_match_not_changed_again", 1, Matching(1, 6), MakeBytes({6, 7, 6}),
             MakeBytes({7, 7, 7})},
    PassCase{"w2_turned_away_not_restored", 2, Matching(-1, 1), MakeBytes({1, 0, 0, 0}),
             MakeBytes({0, 0, 0, 0})},
    PassCase{"w1_match_wraps", 1, Matching(1, 255), MakeBytes({255, 254}), MakeBytes({0, 254})},
    PassCase{"w2_match_high_byte_counts", 2, Matching(1, 0x0102), MakeBytes({0x02, 0x01, 0x02, 0x00, 0x01, 0x02}),
             MakeBytes({0x03, 0x01, 0x02, 0x00, 0x01, 0x02})},
    PassCase{"w2_match_largest", 2, Matching(2, 65535), MakeBytes({0xFF, 0xFF}), MakeBytes({0x01, 0x00})},
    PassCase{"w2_match_0", 2, Matching(3, 0), MakeBytes({0, 0, 0, 1}), MakeBytes({3, 0, 0, 1})},
    // A MatchValue outside the cell range must not be cut down to one that is inside it.
    PassCase{"w2_match_65536_selects_none", 2, Matching(1, 65536), MakeBytes({0, 0}), MakeBytes({0, 0})},
    PassCase{"w2_match_minus_1_selects_none", 2, Matching(1, -1), MakeBytes({0xFF, 0xFF}),
             MakeBytes({0xFF, 0xFF})},
    PassCase{"w2_match_131071_selects_none", 2, Matching(1, 131071), MakeBytes({0xFF, 0xFF}),
             MakeBytes({0xFF, 0xFF})},
    PassCase{"w1_match_256_selects_none", 1, Matching(1, 256), MakeBytes({0, 0}), MakeBytes({0, 0})},
    PassCase{"w1_match_minus_1_selects_none", 1, Matching(1, -1), MakeBytes({255}), MakeBytes({255})},
    PassCase{"w1_match_int32_minimum_selects_none", 1, Matching(1, INT32_MIN), MakeBytes({0}), MakeBytes({0})},
    PassCase{"w2_match_in_range_only", 2, Matching(1, 7, 4, 2), MakeBytes({7, 0, 7, 0, 7, 0, 6, 0, 7, 0}),
             MakeBytes({7, 0, 7, 0, 8, 0, 6, 0, 7, 0})}
));
// clang-format on

// Long runs go through the vector code: every cell position within a chunk
// as the start, and lengths of several chunks and of none, for both widths
// and both passes, against one cell at a time.
TEST(PassSweepTest, LongRunsAtEveryStartMatchOneCellAtATime)
{
    std::mt19937 random(7);
    int checked = 0;
    for (const unsigned cellWidth : {1u, 2u}) {
        const unsigned modulus = 1u << (8 * cellWidth);
        for (const bool matching : {false, true}) {
            for (std::uint64_t start = 0; start < 70; ++start) {
                const std::uint64_t firstCell = start * cellWidth;
                const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 700)(random);
                Bytes map(length);
                for (std::byte& value : map) {
                    value = static_cast<std::byte>(std::uniform_int_distribution<unsigned>(0, 2)(random));
                }
                const std::uint64_t count = std::uniform_int_distribution<std::uint64_t>(0, 400)(random);
                const std::int32_t amount = matching ? -1 : 0x10203;
                const std::int32_t match = 1;

                Bytes expected = map;
                for (std::uint64_t index = 0; index < count; ++index) {
                    const std::size_t offset = firstCell + index * cellWidth;
                    if (offset + cellWidth > expected.size()) {
                        break;
                    }
                    unsigned value = std::to_integer<unsigned>(expected[offset]);
                    if (cellWidth == 2) {
                        value |= std::to_integer<unsigned>(expected[offset + 1]) << 8;
                    }
                    if (matching && value != static_cast<unsigned>(match)) {
                        continue;
                    }
                    value = (value + static_cast<unsigned>(amount)) % modulus;
                    expected[offset] = static_cast<std::byte>(value & 0xFF);
                    if (cellWidth == 2) {
                        expected[offset + 1] = static_cast<std::byte>(value >> 8);
                    }
                }
                const Job job = matching ? Matching(amount, match, firstCell, count) : All(amount, firstCell, count);
                ASSERT_EQ(Hex(AfterJob(cellWidth, map, job)), Hex(expected))
                    << "width " << cellWidth << " first " << firstCell << " count " << count << " length " << length;
                ++checked;
            }
        }
    }
    EXPECT_EQ(checked, 280);
}

struct CountCase {
    const char* name;
    unsigned cellWidth;
    Job job;
    Bytes map;
    CellCounts expected;
};

void PrintTo(const CountCase& row, std::ostream* out)
{
    *out << row.name;
}

class CountTest : public ::testing::TestWithParam<CountCase> {};

// What a pass counts is what it does: the cells that differ afterwards, and
// of those the ones whose sum, the amount taken as signed, left the range.
TEST_P(CountTest, CountsTheCellsThePassChangesAndWraps)
{
    const CountCase& row = GetParam();
    CellCounts counts;
    Job job = row.job;
    job.counts = &counts;
    const Bytes after = AfterJob(row.cellWidth, row.map, job);
    EXPECT_EQ(counts.changed, row.expected.changed);
    EXPECT_EQ(counts.wrapped, row.expected.wrapped);
    std::uint64_t differing = 0;
    for (std::size_t offset = 0; offset + row.cellWidth <= row.map.size(); offset += row.cellWidth) {
        differing += std::equal(after.begin() + static_cast<std::ptrdiff_t>(offset),
                                after.begin() + static_cast<std::ptrdiff_t>(offset + row.cellWidth),
                                row.map.begin() + static_cast<std::ptrdiff_t>(offset))
                         ? 0
                         : 1;
    }
    EXPECT_EQ(counts.changed, differing);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(BothWidths, CountTest, ::testing::Values(
    CountCase{"w2_add_1", 2, All(1), MakeBytes({0, 0, 0xFF, 0xFF, 0xFE, 0xFF}), {3, 1}},
    CountCase{"w2_add_2", 2, All(2), MakeBytes({0, 0, 0xFF, 0xFF, 0xFE, 0xFF}), {3, 2}},
    CountCase{"w2_add_minus_1", 2, All(-1), MakeBytes({0, 0, 1, 0, 0xFF, 0xFF}), {3, 1}},
    CountCase{"w2_add_65535_wraps_all_but_0", 2, All(65535), MakeBytes({0, 0, 1, 0, 0xFF, 0xFF}), {3, 2}},
    CountCase{"w2_add_70000_wraps_all", 2, All(70000), MakeBytes({0, 0, 1, 0, 0xFF, 0xFF}), {3, 3}},
    CountCase{"w2_add_minus_70000_wraps_all", 2, All(-70000), MakeBytes({0, 0, 1, 0, 0xFF, 0xFF}), {3, 3}},
    CountCase{"w2_add_int32_minimum_changes_none", 2, All(INT32_MIN), MakeBytes({0, 0, 1, 0}), {0, 0}},
    CountCase{"w2_add_int32_maximum", 2, All(INT32_MAX), MakeBytes({0, 0, 1, 0}), {2, 2}},
    CountCase{"w2_add_65536_changes_none", 2, All(65536), MakeBytes({0, 0, 0xFF, 0xFF}), {0, 0}},
    CountCase{"w2_range_only", 2, All(1, 2, 1), MakeBytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), {1, 1}},
    CountCase{"w2_partial_cell_is_no_cell", 2, All(1), MakeBytes({0xFF, 0xFF, 0xFF}), {1, 1}},
    CountCase{"w2_match", 2, Matching(1, 0xFFFF), MakeBytes({0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF}), {2, 2}},
    CountCase{"w2_match_no_wrap", 2, Matching(-1, 1), MakeBytes({1, 0, 0, 0, 1, 0}), {2, 0}},
    CountCase{"w2_match_below_0", 2, Matching(-2, 1), MakeBytes({1, 0, 0, 0, 1, 0}), {2, 2}},
    CountCase{"w2_match_none", 2, Matching(1, 9), MakeBytes({1, 0, 0, 0}), {0, 0}},
    CountCase{"w2_match_out_of_range", 2, Matching(1, 65536), MakeBytes({0, 0}), {0, 0}},
    CountCase{"w1_add_1", 1, All(1), MakeBytes({0, 255, 254, 255}), {4, 2}},
    CountCase{"w1_add_minus_8", 1, All(-8), MakeBytes({0, 7, 8, 255}), {4, 2}},
    CountCase{"w1_add_300_wraps_all", 1, All(300), MakeBytes({0, 7, 8, 255}), {4, 4}},
    CountCase{"w1_add_256_changes_none", 1, All(256), MakeBytes({0, 7}), {0, 0}},
    CountCase{"w1_match", 1, Matching(-8, 7), MakeBytes({7, 7, 8, 7}), {3, 3}},
    CountCase{"w1_match_0_by_255", 1, Matching(255, 0), MakeBytes({0, 1, 0}), {2, 0}},
    CountCase{"w1_match_out_of_range", 1, Matching(1, 256), MakeBytes({0, 255}), {0, 0}}
));
// clang-format on

// Long runs count as one cell at a time does, from every start.
TEST(CountSweepTest, LongRunsAtEveryStartCountAsOneCellAtATime)
{
    std::mt19937 random(11);
    for (const unsigned cellWidth : {1u, 2u}) {
        const std::int64_t largest = (std::int64_t{1} << (8 * cellWidth)) - 1;
        for (std::uint64_t start = 0; start < 70; ++start) {
            Bytes map(std::uniform_int_distribution<std::size_t>(0, 9000)(random));
            for (std::byte& value : map) {
                value = static_cast<std::byte>(std::uniform_int_distribution<unsigned>(0, 255)(random));
            }
            const std::int32_t amount = std::uniform_int_distribution<std::int32_t>(-300, 300)(random) | 1;
            CellCounts expected;
            for (std::size_t offset = start * cellWidth; offset + cellWidth <= map.size(); offset += cellWidth) {
                std::int64_t value = std::to_integer<std::int64_t>(map[offset]);
                if (cellWidth == 2) {
                    value |= std::to_integer<std::int64_t>(map[offset + 1]) << 8;
                }
                ++expected.changed;
                expected.wrapped += value + amount > largest || value + amount < 0 ? 1 : 0;
            }
            CellCounts counts;
            Job job = All(amount, start * cellWidth);
            job.counts = &counts;
            AfterJob(cellWidth, map, job);
            ASSERT_EQ(counts.changed, expected.changed) << "width " << cellWidth << " start " << start;
            ASSERT_EQ(counts.wrapped, expected.wrapped) << "width " << cellWidth << " start " << start;
        }
    }
}

struct NoChangeCase {
    const char* name;
    unsigned cellWidth;
    Job job;
    bool changesNoCell;
};

void PrintTo(const NoChangeCase& row, std::ostream* out)
{
    *out << row.name;
}

class NoChangeTest : public ::testing::TestWithParam<NoChangeCase> {};

// Where the job says that it changes no cell, a map of every cell value
// comes through its pass unchanged; where it says otherwise, some cell of
// that map changes.
TEST_P(NoChangeTest, TellsTheJobsThatLeaveEveryCell)
{
    const NoChangeCase& row = GetParam();
    ASSERT_EQ(ChangesNoCell(row.job, row.cellWidth), row.changesNoCell);
    Bytes map(2 * row.cellWidth);
    for (unsigned value = 0; value < (1u << (8 * row.cellWidth)); ++value) {
        for (unsigned place = 0; place < row.cellWidth; ++place) {
            map.push_back(static_cast<std::byte>(value >> (8 * place)));
        }
    }
    EXPECT_EQ(AfterJob(row.cellWidth, map, row.job) == map, row.changesNoCell);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(BothWidths, NoChangeTest, ::testing::Values(
    NoChangeCase{"none_of_the_four", 2, Job{}, true},
    NoChangeCase{"w2_add_0", 2, All(0), true},
    NoChangeCase{"w2_add_65536", 2, All(65536), true},
    NoChangeCase{"w2_add_minus_131072", 2, All(-131072), true},
    NoChangeCase{"w2_add_int32_minimum", 2, All(INT32_MIN), true},
    NoChangeCase{"w2_add_256", 2, All(256), false},
    NoChangeCase{"w2_add_65535", 2, All(65535), false},
    NoChangeCase{"w2_no_cells", 2, All(1, 4, 0), true},
    NoChangeCase{"w2_one_cell", 2, All(1, 4, 1), false},
    NoChangeCase{"w2_match_65536", 2, Matching(1, 65536), true},
    NoChangeCase{"w2_match_minus_1", 2, Matching(1, -1), true},
    NoChangeCase{"w2_match_65535", 2, Matching(1, 65535), false},
    NoChangeCase{"w2_match_add_65536", 2, Matching(65536, 7), true},
    NoChangeCase{"w2_match_no_cells", 2, Matching(1, 7, 4, 0), true},
    NoChangeCase{"w1_add_256", 1, All(256), true},
    NoChangeCase{"w1_add_255", 1, All(255), false},
    NoChangeCase{"w1_add_65536", 1, All(65536), true},
    NoChangeCase{"w1_match_256", 1, Matching(1, 256), true},
    NoChangeCase{"w1_match_255", 1, Matching(1, 255), false},
    NoChangeCase{"w1_match_add_512", 1, Matching(512, 0), true},
    NoChangeCase{"w1_none_of_the_four", 1, Job{}, true}
));
// clang-format on

struct HeaderCase {
    const char* name;
    unsigned cellWidth;
    Bytes map;
    MapHeader expected;
};

void PrintTo(const HeaderCase& row, std::ostream* out)
{
    *out << row.name;
}

class HeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderTest, ReadsWidthThenHeightAndCountsMissingBytesAsZero)
{
    const HeaderCase& row = GetParam();
    MapBuffer buffer(row.cellWidth);
    MemorySource source{row.map};
    buffer.LoadNext(source);
    const MapHeader header = ReadHeader(buffer);
    EXPECT_EQ(header.width, row.expected.width);
    EXPECT_EQ(header.height, row.expected.height);
    EXPECT_EQ(buffer.readPosition, 2 * row.cellWidth);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(BothWidths, HeaderTest, ::testing::Values(
    HeaderCase{"w2_full", 2, MakeBytes({0x03, 0x01, 0x02, 0x04, 0xAA}), {0x0103, 0x0402}},
    HeaderCase{"w2_largest", 2, MakeBytes({0xFF, 0xFF, 0xFF, 0xFF}), {65535, 65535}},
    HeaderCase{"w2_height_high_byte_missing", 2, MakeBytes({0x03, 0x00, 0x02}), {3, 2}},
    HeaderCase{"w2_width_high_byte_missing", 2, MakeBytes({0x05}), {5, 0}},
    HeaderCase{"w2_empty", 2, Bytes{}, {0, 0}},
    HeaderCase{"w1_full", 1, MakeBytes({7, 9, 1}), {7, 9}},
    HeaderCase{"w1_height_missing", 1, MakeBytes({7}), {7, 0}},
    HeaderCase{"w1_empty", 1, Bytes{}, {0, 0}}
));
// clang-format on

TEST(MapBufferTest, FirstBlockHoldsTheWholeHeaderEvenWithOneCellBlocks)
{
    const Bytes map = MakeBytes({0x03, 0x01, 0x02, 0x04, 0xAA, 0xBB});
    MapBuffer buffer(2, 1);
    MemorySource source{map, 1};
    ASSERT_TRUE(buffer.LoadNext(source));
    EXPECT_EQ(buffer.Bytes().size(), 4u);
    const MapHeader header = ReadHeader(buffer);
    EXPECT_EQ(header.width, 0x0103u);
    EXPECT_EQ(header.height, 0x0402u);
    ASSERT_TRUE(buffer.LoadNext(source));
    EXPECT_EQ(buffer.Offset(), 4u);
    EXPECT_EQ(buffer.Bytes().size(), 2u);
    EXPECT_FALSE(buffer.LoadNext(source));
}

}  // namespace
}  // namespace cellnudge
