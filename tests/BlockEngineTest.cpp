// SPDX-License-Identifier: MIT
// However a file is cut into blocks, and however its bytes trickle in, a run
// gives the same bytes as one block covering the whole file, and those are
// the bytes of a plain whole-file model of the tools.
#include "MemoryFiles.hpp"
#include "map/BlockEngine.hpp"
#include "map/MapBuffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace cellnudge {
namespace {

using testing::Bytes;
using testing::MemoryFileSink;
using testing::MemorySink;
using testing::MemorySource;
using testing::Range;

struct Request {
    std::string option;
    std::string param1;
    std::string param2;
};

// The run's data path exactly as the driver takes it.
Bytes RunInMemory(unsigned cellWidth, const Bytes& map, const Request& request, std::size_t blockBytes,
                  std::size_t readLimit)
{
    MapBuffer buffer(cellWidth, blockBytes);
    MemorySource source{map, readLimit};
    MemorySink sink;
    buffer.LoadNext(source);
    const Job job = ChooseJob(request.option, request.param1, request.param2, buffer).job;
    StreamCells(job, buffer, source, sink);
    return sink.bytes;
}

// The whole file at once, cell by cell: what a run must produce.
Bytes Model(unsigned cellWidth, Bytes map, const Request& request)
{
    const auto cellAt = [&](std::size_t offset) {
        return cellWidth == 1
                   ? std::to_integer<unsigned>(map[offset])
                   : std::to_integer<unsigned>(map[offset]) | std::to_integer<unsigned>(map[offset + 1]) << 8;
    };
    const auto fieldAt = [&](std::size_t offset) {
        unsigned value = 0;
        for (unsigned place = 0; place < cellWidth; ++place) {
            if (offset + place < map.size()) {
                value |= std::to_integer<unsigned>(map[offset + place]) << (8 * place);
            }
        }
        return value;
    };
    const bool headerless = request.option == "-iw" || request.option == "-mw";
    const bool matching = request.option == "-mw" || request.option == "-m";
    if (!headerless && request.option != "-i" && request.option != "-m") {
        return map;
    }
    const std::size_t first = headerless ? 0 : 2 * cellWidth;
    const std::size_t wholeCells = map.size() / cellWidth;
    std::size_t count = headerless ? wholeCells : std::size_t{fieldAt(0)} * fieldAt(cellWidth);
    count = std::min(count, wholeCells > first / cellWidth ? wholeCells - first / cellWidth : 0);

    const long long amount = std::stoll(request.param1);
    const long long match = matching ? std::stoll(request.param2) : 0;
    const unsigned modulus = 1u << (8 * cellWidth);
    for (std::size_t index = 0; index < count; ++index) {
        const std::size_t offset = first + index * cellWidth;
        const unsigned value = cellAt(offset);
        if (matching && match != value) {
            continue;
        }
        const unsigned changed = static_cast<unsigned>(((value + amount) % modulus + modulus) % modulus);
        map[offset] = static_cast<std::byte>(changed & 0xFF);
        if (cellWidth == 2) {
            map[offset + 1] = static_cast<std::byte>(changed >> 8);
        }
    }
    return map;
}

Bytes RandomMap(std::mt19937& random, unsigned cellWidth)
{
    const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 120)(random);
    // Few distinct values, so that matching finds cells.
    std::uniform_int_distribution<unsigned> byte(0, 3);
    Bytes map(length);
    for (std::byte& value : map) {
        value = static_cast<std::byte>(byte(random) == 3 ? 0xFF : byte(random));
    }
    // A header that sometimes fits the file and sometimes promises too much.
    if (length >= 2 * cellWidth) {
        map[0] = static_cast<std::byte>(std::uniform_int_distribution<unsigned>(0, 9)(random));
        map[cellWidth] = static_cast<std::byte>(std::uniform_int_distribution<unsigned>(0, 9)(random));
    }
    return map;
}

Request RandomRequest(std::mt19937& random)
{
    static const char* const kOptions[] = {"-i", "-m", "-iw", "-mw", "-x", "-I"};
    static const char* const kAmounts[] = {"1", "-1", "255", "256", "65535", "65536", "3", "-300"};
    static const char* const kMatches[] = {"0", "1", "2", "255", "256", "65535", "-1", "3"};
    const auto pick = [&](const auto& table) {
        return table[std::uniform_int_distribution<std::size_t>(0, std::size(table) - 1)(random)];
    };
    return {pick(kOptions), pick(kAmounts), pick(kMatches)};
}

TEST(BlockEngineTest, EveryBlockSizeGivesTheBytesOfOneWholeBlock)
{
    std::mt19937 random(20261224);
    int runs = 0;
    for (const unsigned cellWidth : {1u, 2u}) {
        for (int round = 0; round < 400; ++round) {
            const Bytes map = RandomMap(random, cellWidth);
            const Request request = RandomRequest(random);
            const Bytes whole = RunInMemory(cellWidth, map, request, map.size() + 8, SIZE_MAX);
            ASSERT_EQ(whole, Model(cellWidth, map, request))
                << "width " << cellWidth << " option " << request.option << " length " << map.size();
            const std::size_t readLimit = std::uniform_int_distribution<std::size_t>(1, 7)(random);
            for (std::size_t blockBytes = 1; blockBytes <= map.size() + 1; ++blockBytes) {
                ASSERT_EQ(RunInMemory(cellWidth, map, request, blockBytes, readLimit), whole)
                    << "width " << cellWidth << " option " << request.option << " length " << map.size() << " block "
                    << blockBytes << " read limit " << readLimit;
                ++runs;
            }
        }
    }
    EXPECT_GT(runs, 10000);
}

// A sparse map: its bytes (zeros in the holes) and its data ranges.
struct SparseMap {
    Bytes bytes;
    std::vector<Range> data;
};

// Runs of data and holes, each a whole number of grain bytes but the last,
// which the file's end may cut; the map starts with a hole or with data.
SparseMap RandomSparseMap(std::mt19937& random, unsigned cellWidth, std::size_t grain)
{
    SparseMap map;
    const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 160)(random);
    map.bytes.assign(length, std::byte{0});
    bool inData = std::uniform_int_distribution<int>(0, 1)(random) == 1;
    std::uniform_int_distribution<unsigned> value(0, 3);
    for (std::size_t offset = 0; offset < length; inData = !inData) {
        const std::size_t end =
            std::min(length, offset + grain * std::uniform_int_distribution<std::size_t>(1, 4)(random));
        if (inData) {
            for (std::size_t at = offset; at < end; ++at) {
                map.bytes[at] = static_cast<std::byte>(value(random));
            }
            map.data.push_back({offset, end});
        }
        offset = end;
    }
    // A header that the cells of the file fit, or one that promises more.
    if (length >= 2 * cellWidth) {
        map.bytes[0] = static_cast<std::byte>(std::uniform_int_distribution<unsigned>(0, 9)(random));
        map.bytes[cellWidth] = static_cast<std::byte>(std::uniform_int_distribution<unsigned>(0, 9)(random));
        // The header's bytes are data, and a range of data reaches as far
        // as the next one where they meet.
        map.data.insert(map.data.begin(), {0, std::uint64_t{2} * cellWidth});
        std::vector<Range> merged;
        for (const Range& range : map.data) {
            if (!merged.empty() && range.begin <= merged.back().end) {
                merged.back().end = std::max(merged.back().end, range.end);
            } else {
                merged.push_back(range);
            }
        }
        map.data = merged;
    }
    return map;
}

// What the output starts as: nothing (a new file), the input's bytes up to
// some offset (a clone refused part-way), or all of them (a clone, or the
// input itself).
enum class Start { Empty, PartOfInput, Input };

struct SparseRun {
    Bytes output;
    std::size_t bytesRead = 0;
    std::vector<Range> writes;
    std::uint64_t held = 0;
    Job job;
};

// The run's data path as the driver takes it for a regular INPUT.
SparseRun RunSparse(unsigned cellWidth, const SparseMap& map, const Request& request, std::size_t blockBytes,
                    Start start, std::mt19937& random)
{
    SparseRun run;
    MapBuffer buffer(cellWidth, blockBytes);
    MemorySource source{map.bytes, SIZE_MAX, map.data};
    MemoryFileSink sink;
    run.held = start == Start::Input   ? map.bytes.size()
               : start == Start::Empty ? 0
                                       : std::uniform_int_distribution<std::size_t>(0, map.bytes.size())(random);
    sink.bytes.assign(map.bytes.begin(), map.bytes.begin() + static_cast<std::ptrdiff_t>(run.held));
    const std::uint64_t dataUpTo = LoadFirstBlock(buffer, source);
    run.job = ChooseJob(request.option, request.param1, request.param2, buffer).job;
    StreamCells(run.job, buffer, source, sink, {run.held, dataUpTo});
    sink.SetLength(buffer.Offset());
    run.output = sink.bytes;
    run.bytesRead = source.bytesRead;
    run.writes = sink.writes;
    return run;
}

std::size_t DataBytes(const SparseMap& map)
{
    std::size_t count = 0;
    for (const Range& range : map.data) {
        count += range.end - range.begin;
    }
    return count;
}

// Sparse maps with holes on cell boundaries (grains of 4 and 8 bytes, as a
// file system's blocks are) and off them (grains of 1 and 3 bytes, which the
// engine must read through), run into a new file, into a file that holds the
// input already (all of it, or the first part of it), and into a stream: every
// run gives the bytes of the whole-file model. Where the job leaves zero cells
// as they are and holes lie on cell boundaries, only the data and the header
// are read; a new file is written only where the input was read, and a file
// that held the input gets only blocks in which a cell changed.
TEST(BlockEngineTest, SparseMapsGiveTheBytesOfTheModelAndHolesAreNeitherReadNorWritten)
{
    std::mt19937 random(20261225);
    int holesPassed = 0;
    int blocksKept = 0;
    for (const unsigned cellWidth : {1u, 2u}) {
        for (const std::size_t grain : {4u, 8u, 1u, 3u}) {
            for (int round = 0; round < 1500; ++round) {
                const SparseMap map = RandomSparseMap(random, cellWidth, grain);
                const Request request = RandomRequest(random);
                const Bytes expected = Model(cellWidth, map.bytes, request);
                const std::size_t blockBytes = std::uniform_int_distribution<std::size_t>(1, 40)(random);
                const auto where = [&](const char* start) {
                    std::string ranges;
                    for (const Range& range : map.data) {
                        ranges += " [" + std::to_string(range.begin) + "," + std::to_string(range.end) + ")";
                    }
                    return ::testing::Message()
                           << "data" << ranges << ", " << start << ", width " << cellWidth << " grain " << grain
                           << " option " << request.option << " " << request.param1 << " " << request.param2
                           << " length " << map.bytes.size() << " block " << blockBytes;
                };

                const SparseRun fresh = RunSparse(cellWidth, map, request, blockBytes, Start::Empty, random);
                ASSERT_EQ(fresh.output, expected) << where("new file");
                std::size_t written = 0;
                for (const Range& range : fresh.writes) {
                    written += range.end - range.begin;
                }
                ASSERT_EQ(written, fresh.bytesRead) << where("new file");
                const bool cellGrain = grain % cellWidth == 0;
                if (cellGrain && KeepsZerosFrom(fresh.job, cellWidth) == 0) {
                    const bool startsWithHole = !map.bytes.empty() && (map.data.empty() || map.data.front().begin > 0);
                    const std::size_t header =
                        startsWithHole ? std::min<std::size_t>(2 * cellWidth, map.bytes.size()) : 0;
                    ASSERT_EQ(fresh.bytesRead, DataBytes(map) + header) << where("new file");
                    holesPassed += fresh.bytesRead < map.bytes.size() ? 1 : 0;
                }

                for (const Start start : {Start::Input, Start::PartOfInput}) {
                    const SparseRun held = RunSparse(cellWidth, map, request, blockBytes, start, random);
                    ASSERT_EQ(held.output, expected) << where("held") << " up to " << held.held;
                    for (const Range& range : held.writes) {
                        const auto begin = map.bytes.begin() + static_cast<std::ptrdiff_t>(range.begin);
                        const auto end = map.bytes.begin() + static_cast<std::ptrdiff_t>(range.end);
                        const bool changes =
                            !std::equal(begin, end, expected.begin() + static_cast<std::ptrdiff_t>(range.begin));
                        ASSERT_TRUE(changes || range.end > held.held)
                            << where("held") << " up to " << held.held << ": unchanged block at " << range.begin
                            << " written";
                    }
                    blocksKept += held.writes.size() < fresh.writes.size() ? 1 : 0;
                }

                MapBuffer buffer(cellWidth, blockBytes);
                MemorySource source{map.bytes, 3, map.data};
                MemorySink stream;
                const std::uint64_t dataUpTo = LoadFirstBlock(buffer, source);
                const Job job = ChooseJob(request.option, request.param1, request.param2, buffer).job;
                StreamCells(job, buffer, source, stream, {0, dataUpTo});
                ASSERT_EQ(stream.bytes, expected) << where("stream");
            }
        }
    }
    // The cases this test is about did come up.
    EXPECT_GT(holesPassed, 1000);
    EXPECT_GT(blocksKept, 1000);
}

// A job's zero cells: which jobs leave them as they are everywhere, and from
// where on the others do.
TEST(BlockEngineTest, ZerosAreKeptWhereNoZeroCellChanges)
{
    struct Row {
        Job job;
        unsigned cellWidth;
        std::uint64_t keepsFrom;
    };
    const Row rows[] = {
        {{}, 2, 0},
        {{Job::Pass::AddAll, 0, kToEndOfFile, 1, 0}, 2, kToEndOfFile},
        {{Job::Pass::AddAll, 4, 10, 1, 0}, 2, 24},
        {{Job::Pass::AddAll, 2, 10, 1, 0}, 1, 12},
        {{Job::Pass::AddAll, 4, 10, 65536, 0}, 2, 0},
        {{Job::Pass::AddAll, 2, 10, 256, 0}, 1, 0},
        {{Job::Pass::AddAll, 4, 0, 1, 0}, 2, 0},
        {{Job::Pass::AddMatching, 0, kToEndOfFile, 1, 0}, 2, kToEndOfFile},
        {{Job::Pass::AddMatching, 4, 3, 1, 0}, 2, 10},
        {{Job::Pass::AddMatching, 0, kToEndOfFile, 1, 7}, 2, 0},
        {{Job::Pass::AddMatching, 0, kToEndOfFile, 1, -1}, 1, 0},
        {{Job::Pass::AddMatching, 0, kToEndOfFile, 256, 0}, 1, 0},
        {{Job::Pass::AddMatching, 0, kToEndOfFile, 256, 0}, 2, kToEndOfFile},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(KeepsZerosFrom(row.job, row.cellWidth), row.keepsFrom)
            << "pass " << static_cast<int>(row.job.pass) << " first " << row.job.firstCell << " count "
            << row.job.cellCount << " amount " << row.job.amount << " match " << row.job.matchValue << " width "
            << row.cellWidth;
    }
}

}  // namespace
}  // namespace cellnudge
