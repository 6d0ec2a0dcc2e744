// SPDX-License-Identifier: MIT
// Blocks read ahead by reader threads give the sink exactly what the engine
// that reads each block as it comes gives it: the same writes at the same
// offsets, the same holes, the same end; a reader's failure is raised on
// the thread that writes; and the number of readers follows the processors.
#include "MemoryFiles.hpp"
#include "failure/Failure.hpp"
#include "map/BlockEngine.hpp"
#include "map/MapBuffer.hpp"
#include "map/ReadAhead.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace cellnudge {
namespace {

using testing::Bytes;
using testing::MemoryFileSink;
using testing::Range;

// A file in memory that may also be read at offsets from several threads;
// it fails every read that reaches failAt, as a disk may.
struct SharedSource {
    std::span<const std::byte> bytes;
    std::optional<std::vector<Range>> data = std::nullopt;
    std::uint64_t failAt = UINT64_MAX;
    std::size_t readLimit = SIZE_MAX;
    std::size_t position = 0;
    std::atomic<std::size_t> readsAtOffsets{0};

    std::size_t Copy(std::span<std::byte> into, std::size_t from)
    {
        if (from + into.size() > failAt && from < bytes.size()) {
            throw Failure(Action::Read, "map", std::make_error_code(std::errc::io_error));
        }
        const std::size_t count = std::min({into.size(), bytes.size() - std::min(from, bytes.size()), readLimit});
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(from), count, into.begin());
        return count;
    }

    std::size_t ReadSome(std::span<std::byte> into)
    {
        const std::size_t count = Copy(into, position);
        position += count;
        return count;
    }

    std::size_t ReadAt(std::span<std::byte> into, std::uint64_t offset)
    {
        ++readsAtOffsets;
        return Copy(into, static_cast<std::size_t>(offset));
    }

    std::optional<Range> DataFrom(std::uint64_t offset) const { return testing::DataOf(data, bytes.size(), offset); }

    void SkipTo(std::uint64_t offset) { position = static_cast<std::size_t>(offset); }
};

// Starts plain threads and counts them; refuses all after the first
// refuseAfter, as a system out of threads does.
struct CountingStarter {
    int started = 0;
    int refuseAfter = 1000;

    std::thread operator()(std::function<void()> body)
    {
        if (started >= refuseAfter) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        ++started;
        return std::thread(std::move(body));
    }
};

Bytes RandomMap(std::size_t length, unsigned seed)
{
    std::mt19937 random(seed);
    const unsigned values[] = {0, 1, 2, 7, 0xFF};
    Bytes map(length);
    for (std::byte& byte : map) {
        byte = static_cast<std::byte>(values[random() % std::size(values)]);
    }
    return map;
}

struct Outcome {
    Bytes bytes;
    std::vector<Range> writes;
    std::vector<Range> holes;
    std::uint64_t end = 0;
    std::vector<std::uint64_t> progress;
};

struct RunShape {
    unsigned cellWidth = 2;
    std::string option = "-mw";
    std::string param1 = "1";
    std::string param2 = "7";
    std::size_t blockBytes = 4096;
    std::optional<std::vector<Range>> data = std::nullopt;
    std::uint64_t heldUpTo = 0;
    std::size_t readLimit = SIZE_MAX;
};

// The driver's data path; readers nothing for the engine that reads each
// block as it comes.
Outcome RunOnce(const RunShape& run, const Bytes& map, std::optional<unsigned> readers, bool positional = true,
                std::uint64_t lengthHint = kToEndOfFile, CountingStarter* starter = nullptr)
{
    SharedSource source{map, run.data};
    source.readLimit = run.readLimit;
    MemoryFileSink sink;
    if (run.heldUpTo > 0) {
        sink.bytes = map;
    }
    MapBuffer buffer(run.cellWidth, run.blockBytes);
    const std::uint64_t dataUpTo = LoadFirstBlock(buffer, source);
    const Job job = ChooseJob(run.option, run.param1, run.param2, buffer).job;
    Outcome outcome;
    const auto progress = [&outcome](std::uint64_t done) { outcome.progress.push_back(done); };
    if (!readers) {
        StreamCells(job, buffer, source, sink, {run.heldUpTo, dataUpTo}, progress);
        outcome.end = buffer.Offset();
    } else {
        ReadAheadOptions options{*readers, positional, lengthHint};
        CountingStarter own;
        outcome.end = StreamCellsAhead(job, buffer, source, sink, {run.heldUpTo, dataUpTo}, options,
                                       starter != nullptr ? *starter : own, progress);
    }
    sink.SetLength(outcome.end);
    outcome.bytes = sink.bytes;
    outcome.writes = sink.writes;
    outcome.holes = sink.holes;
    return outcome;
}

void ExpectSame(const Outcome& ahead, const Outcome& inOrder, const std::string& what)
{
    EXPECT_EQ(ahead.bytes, inOrder.bytes) << what;
    EXPECT_EQ(ahead.writes, inOrder.writes) << what;
    EXPECT_EQ(ahead.holes, inOrder.holes) << what;
    EXPECT_EQ(ahead.end, inOrder.end) << what;
    EXPECT_EQ(ahead.progress, inOrder.progress) << what;
}

TEST(ReadAheadTest, DenseMapsGiveTheWritesOfTheEngineThatReadsInOrder)
{
    const Bytes map = RandomMap(40009, 17);
    const std::vector<std::string> options[] = {
        {"-iw", "3", ""}, {"-mw", "1", "7"}, {"-i", "5", ""}, {"-m", "2", "0"}, {"-x", "1", ""}};
    for (const unsigned cellWidth : {1U, 2U}) {
        for (const std::vector<std::string>& option : options) {
            for (const std::size_t blockBytes : {std::size_t{61}, std::size_t{4096}, std::size_t{65536}}) {
                RunShape run{cellWidth, option[0], option[1], option[2], blockBytes};
                const Outcome inOrder = RunOnce(run, map, std::nullopt);
                for (const unsigned readers : {0U, 1U, 2U, 5U}) {
                    for (const bool positional : {true, false}) {
                        const std::string what = option[0] + " width " + std::to_string(cellWidth) + " block " +
                                                 std::to_string(blockBytes) + " readers " + std::to_string(readers) +
                                                 (positional ? " at offsets" : " in order");
                        ExpectSame(RunOnce(run, map, readers, positional), inOrder, what);
                    }
                }
            }
        }
    }
}

// Holes that the job keeps and blocks that a clone holds already: the same
// holes left and the same blocks written, whatever the number of readers.
TEST(ReadAheadTest, HolesAndHeldBlocksAreTheSameAsInOrder)
{
    Bytes map = RandomMap(200000, 5);
    const std::vector<Range> data = {{0, 8192}, {40960, 41000}, {65536, 131072}, {180000, 190001}};
    std::vector<std::byte> sparse(map.size());
    for (const Range& range : data) {
        std::copy(map.begin() + static_cast<std::ptrdiff_t>(range.begin),
                  map.begin() + static_cast<std::ptrdiff_t>(range.end),
                  sparse.begin() + static_cast<std::ptrdiff_t>(range.begin));
    }
    struct Row {
        const char* name;
        RunShape run;
    };
    const Row rows[] = {
        {"holes kept, -mw", {2, "-mw", "1", "7", 4096, data}},
        {"holes kept, 8-bit -mw, odd blocks", {1, "-mw", "3", "2", 5000, data}},
        {"holes filled, -iw", {2, "-iw", "1", "", 4096, data}},
        {"held clone, -mw", {2, "-mw", "1", "7", 4096, std::nullopt, kToEndOfFile}},
        {"held clone with holes, -m", {2, "-m", "4", "1", 8192, data, kToEndOfFile}},
        {"held part-way, -mw", {1, "-mw", "1", "2", 4096, std::nullopt, 100000}},
        {"trickling source, -mw", {2, "-mw", "1", "7", 4096, data, 0, 999}},
    };
    for (const Row& row : rows) {
        const Outcome inOrder = RunOnce(row.run, sparse, std::nullopt);
        for (const unsigned readers : {1U, 3U}) {
            ExpectSame(RunOnce(row.run, sparse, readers), inOrder,
                       std::string(row.name) + ", readers " + std::to_string(readers));
        }
    }
}

// A file longer or shorter than its length known ahead (it grew or shrank
// meanwhile) is read to the end it has.
TEST(ReadAheadTest, AFileIsReadToItsEndWhateverItsLengthWasAhead)
{
    const Bytes map = RandomMap(100000, 9);
    const RunShape run{2, "-iw", "1", "", 4096};
    const Outcome inOrder = RunOnce(run, map, std::nullopt);
    for (const std::uint64_t hint : {std::uint64_t{0}, std::uint64_t{4096}, std::uint64_t{50000}, std::uint64_t{98304},
                                     std::uint64_t{100000}, std::uint64_t{1} << 30}) {
        ExpectSame(RunOnce(run, map, 2, true, hint), inOrder, "length ahead " + std::to_string(hint));
    }
}

// A failed read is raised where the blocks before it have been written, and
// none after it; the readers are stopped on the way out.
TEST(ReadAheadTest, AReadersFailureIsRaisedInItsBlocksTurn)
{
    const Bytes map = RandomMap(64 * 1024, 3);
    for (const std::uint64_t failAt : {std::uint64_t{4097}, std::uint64_t{30000}, std::uint64_t{64 * 1024 - 1}}) {
        for (const unsigned readers : {1U, 4U}) {
            for (const bool positional : {true, false}) {
                SharedSource source{map};
                source.failAt = failAt;
                MemoryFileSink sink;
                MapBuffer buffer(2, 4096);
                LoadFirstBlock(buffer, source);
                const Job job = ChooseJob("-iw", "1", "", buffer).job;
                CountingStarter starter;
                const std::string what = "fail at " + std::to_string(failAt) + ", readers " + std::to_string(readers);
                try {
                    StreamCellsAhead(job, buffer, source, sink, {}, {readers, positional, map.size()}, starter,
                                     [](std::uint64_t) {});
                    ADD_FAILURE() << what << ": no failure raised";
                } catch (const Failure& failure) {
                    EXPECT_EQ(failure.WhatWasDone(), Action::Read) << what;
                    EXPECT_EQ(failure.Code(), std::make_error_code(std::errc::io_error)) << what;
                }
                // Every block wholly before the failed one, in order, and no other.
                std::uint64_t next = 0;
                for (const Range& write : sink.writes) {
                    EXPECT_EQ(write.begin, next) << what;
                    next = write.end;
                }
                EXPECT_EQ(next, failAt / 4096 * 4096) << what;
            }
        }
    }
}

// As many readers as asked are started (one for a source read in order); a
// system that gives fewer threads, or none, still gives the same map.
TEST(ReadAheadTest, ReadersAreStartedAsAskedAndFewerStillDo)
{
    const Bytes map = RandomMap(50000, 11);
    const RunShape run{1, "-mw", "1", "2", 1024};
    const Outcome inOrder = RunOnce(run, map, std::nullopt);
    struct Row {
        unsigned readers;
        bool positional;
        int refuseAfter;
        int started;
    };
    const Row rows[] = {{3, true, 1000, 3}, {3, false, 1000, 1}, {3, true, 1, 1}, {3, true, 0, 0}, {1, false, 0, 0}};
    for (const Row& row : rows) {
        CountingStarter starter;
        starter.refuseAfter = row.refuseAfter;
        const std::string what = std::to_string(row.readers) + " readers, " + std::to_string(row.refuseAfter) +
                                 " threads given" + (row.positional ? "" : ", in order");
        ExpectSame(RunOnce(run, map, row.readers, row.positional, kToEndOfFile, &starter), inOrder, what);
        EXPECT_EQ(starter.started, row.started) << what;
    }
}

TEST(ReadAheadTest, ReadersFollowTheProcessorsAndWhatWasAsked)
{
    struct Row {
        unsigned processors;
        std::optional<unsigned> asked;
        unsigned readers;
    };
    const Row rows[] = {
        {1, std::nullopt, 0},
        {2, std::nullopt, 1},
        {3, std::nullopt, 2},
        {4, std::nullopt, kMostDefaultReaders},
        {64, std::nullopt, kMostDefaultReaders},
        {2, 8, 2},
        {16, 8, 8},
        {16, 0, 0},
        {1, 1, 1},
        {0, 2, 1},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ReadersFor(row.processors, row.asked), row.readers)
            << row.processors << " processors, asked " << row.asked.value_or(999);
    }
    struct Text {
        const char* text;
        std::optional<unsigned> asked;
    };
    const Text texts[] = {{nullptr, std::nullopt},
                          {"", std::nullopt},
                          {"0", 0U},
                          {"3", 3U},
                          {"12", 12U},
                          {"-1", std::nullopt},
                          {"2x", std::nullopt},
                          {" 2", std::nullopt},
                          {"99999999999", std::nullopt}};
    for (const Text& text : texts) {
        EXPECT_EQ(ReadersAsked(text.text), text.asked) << (text.text != nullptr ? text.text : "(unset)");
    }
}

}  // namespace
}  // namespace cellnudge
