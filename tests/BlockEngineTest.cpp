// SPDX-License-Identifier: MIT
// However a file is cut into blocks, and however its bytes trickle in, a run
// gives the same bytes as one block covering the whole file, and those are
// the bytes of a plain whole-file model of the tools. Run by several workers,
// the engine gives the sink what the engine in order gives it.
#include "MemoryFiles.hpp"
#include "failure/Failure.hpp"
#include "map/BlockEngine.hpp"
#include "map/BlockWorkers.hpp"
#include "map/MapBuffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CELLNUDGE_TEST_UNDER_TSAN 1
#endif
#endif

namespace {

// Arrays of at least gRefusedFrom bytes, once gBigAllowed more have been
// made, are refused, as a system out of memory refuses them: the blocks of
// the workers are the only ones that large while it is set. (Only the array
// forms: TerminalTest counts the others. The thread sanitizer's runtime
// defines them itself, so there no block is refused.)
std::atomic<std::size_t> gRefusedFrom{SIZE_MAX};
std::atomic<int> gBigAllowed{0};

[[maybe_unused]] void* Allocate(std::size_t size)
{
    if (size >= gRefusedFrom.load() && gBigAllowed.fetch_sub(1) <= 0) {
        throw std::bad_alloc();
    }
    if (void* const memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

}  // namespace

#ifndef CELLNUDGE_TEST_UNDER_TSAN
constexpr bool kBlocksCanBeRefused = true;
void* operator new[](std::size_t size)
{
    return Allocate(size);
}
void operator delete[](void* memory) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, std::size_t /*size*/) noexcept
{
    std::free(memory);
}
#else
constexpr bool kBlocksCanBeRefused = false;
#endif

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

// A map shorter than the usual block is read in one block of whole pages;
// a longer one, or one of no known length, in the usual blocks.
TEST(BlockEngineTest, ASmallMapIsReadInOneBlockOfWholePages)
{
    constexpr std::size_t kUsual = MapBuffer::kDefaultBlockBytes;
    const std::pair<std::optional<std::uint64_t>, std::size_t> rows[] = {
        {std::nullopt, kUsual},
        {0, 4096},
        {1, 4096},
        {4096, 4096},
        {4097, 8192},
        {kUsual - 1, kUsual},
        {kUsual, kUsual},
        {std::uint64_t{5} << 30, kUsual},
    };
    for (const auto& [length, expected] : rows) {
        EXPECT_EQ(MapBuffer::BlockBytesFor(length), expected) << "length " << length.value_or(0);
    }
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

// The engine run by workers, against the engine in order.

using testing::SharedFileSink;
using testing::SharedSource;

// Starts plain threads and counts them; refuses all after the first
// refuseAfter, as a system out of threads does (or out of memory for one).
struct CountingStarter {
    std::atomic<int> started{0};
    int refuseAfter = 1000;
    bool refuseForMemory = false;

    std::thread operator()(std::function<void()> body)
    {
        if (started >= refuseAfter) {
            if (refuseForMemory) {
                throw std::bad_alloc();
            }
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        ++started;
        return std::thread(std::move(body));
    }
};

Bytes DenseMap(std::size_t length, unsigned seed)
{
    std::mt19937 random(seed);
    const unsigned values[] = {0, 1, 2, 7, 0xFF};
    Bytes map(length);
    for (std::byte& byte : map) {
        byte = static_cast<std::byte>(values[random() % std::size(values)]);
    }
    return map;
}

// Zeros where the data ranges are not.
Bytes WithHoles(const Bytes& map, const std::vector<Range>& data)
{
    Bytes sparse(map.size());
    for (const Range& range : data) {
        std::copy(map.begin() + static_cast<std::ptrdiff_t>(range.begin),
                  map.begin() + static_cast<std::ptrdiff_t>(range.end),
                  sparse.begin() + static_cast<std::ptrdiff_t>(range.begin));
    }
    return sparse;
}

struct RunShape {
    unsigned cellWidth = 2;
    std::string option = "-mw";
    std::string param1 = "1";
    std::string param2 = "7";
    std::size_t blockBytes = 4096;
    std::optional<std::vector<Range>> data = std::nullopt;
    std::uint64_t heldUpTo = 0;
    std::size_t readLimit = SIZE_MAX;
    std::uint64_t lengthHint = kToEndOfFile;
    // Reads that fail, and a write that does.
    std::vector<SharedSource::Failing> failingReads = {};
    std::uint64_t failingWrite = UINT64_MAX;
};

struct Outcome {
    Bytes bytes;
    std::vector<Range> writes;
    std::vector<Range> holes;
    std::uint64_t end = 0;
    CellCounts counts;
    std::optional<Action> failedAction;
    std::error_code failedCode;
    std::uint64_t lastProgress = 0;
    bool progressBackwards = false;
    bool progressOffCaller = false;
    bool holesOverlapped = false;
    std::size_t bytesRead = 0;
    std::size_t emptyReads = 0;
    std::size_t looks = 0;
};

// The driver's data path, with workers workers; none for StreamCells alone.
Outcome RunOnce(const RunShape& run, const Bytes& map, unsigned workers, CountingStarter* starter = nullptr,
                std::size_t refuseFrom = SIZE_MAX, int bigAllowed = 0)
{
    SharedSource source{map, run.data, run.failingReads, run.readLimit, workers > 1};
    SharedFileSink sink;
    sink.failAt = run.failingWrite;
    sink.bytes.reserve(map.size() + run.blockBytes);
    sink.writes.reserve(map.size() + 16);
    sink.holes.reserve(map.size() + 16);
    if (run.heldUpTo > 0) {
        sink.bytes = map;
    }
    MapBuffer buffer(run.cellWidth, run.blockBytes);
    const std::uint64_t dataUpTo = LoadFirstBlock(buffer, source);
    Outcome outcome;
    Job job = ChooseJob(run.option, run.param1, run.param2, buffer).job;
    job.counts = &outcome.counts;
    const std::thread::id caller = std::this_thread::get_id();
    const auto progress = [&outcome, caller](std::uint64_t done) {
        outcome.progressBackwards = outcome.progressBackwards || done < outcome.lastProgress;
        outcome.progressOffCaller = outcome.progressOffCaller || std::this_thread::get_id() != caller;
        outcome.lastProgress = done;
    };
    CountingStarter own;
    try {
        if (workers == 0) {
            StreamCells(job, buffer, source, sink, {run.heldUpTo, dataUpTo}, progress);
            outcome.end = buffer.Offset();
        } else {
            gBigAllowed = bigAllowed;
            gRefusedFrom = refuseFrom;
            outcome.end =
                StreamCellsWithWorkers(job, buffer, source, sink, {run.heldUpTo, dataUpTo}, {workers, run.lengthHint},
                                       starter != nullptr ? *starter : own, progress);
            gRefusedFrom = SIZE_MAX;
        }
    } catch (const Failure& failure) {
        gRefusedFrom = SIZE_MAX;
        outcome.failedAction = failure.WhatWasDone();
        outcome.failedCode = failure.Code();
    }
    sink.SetLength(outcome.end);
    outcome.bytes = sink.bytes;
    outcome.writes = sink.writes;
    outcome.holes = sink.holes;
    std::sort(outcome.writes.begin(), outcome.writes.end(),
              [](const Range& a, const Range& b) { return a.begin < b.begin; });
    std::sort(outcome.holes.begin(), outcome.holes.end(),
              [](const Range& a, const Range& b) { return a.begin < b.begin; });
    outcome.holesOverlapped = sink.holesOverlapped;
    outcome.bytesRead = source.bytesRead;
    outcome.emptyReads = source.emptyReads;
    outcome.looks = source.looks;
    return outcome;
}

// The same bytes, blocks, holes, end and counts as in order; the progress
// line told on the calling thread only, never going back, ending at the end.
void ExpectSame(const Outcome& workers, const Outcome& inOrder, const std::string& what, bool shrank = false)
{
    ASSERT_FALSE(inOrder.failedAction) << what;
    EXPECT_FALSE(workers.failedAction) << what << ": failed " << workers.failedCode.message();
    EXPECT_EQ(workers.bytes, inOrder.bytes) << what;
    EXPECT_EQ(workers.writes, inOrder.writes) << what;
    EXPECT_EQ(workers.holes, inOrder.holes) << what;
    EXPECT_EQ(workers.end, inOrder.end) << what;
    EXPECT_EQ(workers.counts.changed, inOrder.counts.changed) << what;
    EXPECT_EQ(workers.counts.wrapped, inOrder.counts.wrapped) << what;
    EXPECT_FALSE(workers.progressBackwards) << what;
    EXPECT_FALSE(workers.progressOffCaller) << what;
    EXPECT_FALSE(workers.holesOverlapped) << what;
    EXPECT_EQ(workers.lastProgress, workers.end) << what;
    // The same bytes read and the same looks for data: none for nothing. A
    // file that shrank below its length known ahead is an exception: blocks
    // past its new end may be taken before the end is met.
    EXPECT_EQ(workers.bytesRead, inOrder.bytesRead) << what;
    if (!shrank) {
        EXPECT_EQ(workers.looks, inOrder.looks) << what;
    }
}

constexpr unsigned kWorkerCounts[] = {1, 2, 4};

TEST(BlockWorkersTest, DenseMapsGiveTheWritesOfTheEngineInOrder)
{
    const Bytes map = DenseMap(40009, 17);
    const std::vector<std::string> options[] = {{"-iw", "3", ""}, {"-mw", "1", "7"}, {"-i", "5", ""},
                                                {"-m", "2", "0"}, {"-x", "1", ""},   {"-iw", "256", ""}};
    for (const unsigned cellWidth : {1U, 2U}) {
        for (const std::vector<std::string>& option : options) {
            for (const std::size_t blockBytes : {std::size_t{61}, std::size_t{4096}, std::size_t{65536}}) {
                RunShape run{cellWidth, option[0], option[1], option[2], blockBytes};
                run.lengthHint = map.size();
                const Outcome inOrder = RunOnce(run, map, 0);
                for (const unsigned workers : kWorkerCounts) {
                    ExpectSame(RunOnce(run, map, workers), inOrder,
                               option[0] + " " + option[1] + " width " + std::to_string(cellWidth) + " block " +
                                   std::to_string(blockBytes) + " workers " + std::to_string(workers));
                }
            }
        }
    }
}

// Holes that the job keeps and blocks that a clone holds already: the same
// holes left and the same blocks written, whatever the number of workers.
TEST(BlockWorkersTest, HolesAndHeldBlocksAreTheSameAsInOrder)
{
    const std::vector<Range> data = {{0, 8192}, {40960, 41000}, {65536, 131072}, {180000, 190001}};
    const Bytes sparse = WithHoles(DenseMap(200000, 5), data);
    // Where the data ends with the file, no hole follows it.
    const std::vector<Range> toTheEnd = {{0, 4096}, {40960, 200000}};
    const Bytes endsInData = WithHoles(DenseMap(200000, 6), toTheEnd);
    struct Row {
        const char* name;
        RunShape run;
        const Bytes* map;
    };
    const Row rows[] = {
        {"holes kept, -mw", {2, "-mw", "1", "7", 4096, data}, &sparse},
        {"holes kept, 8-bit -mw, odd blocks", {1, "-mw", "3", "2", 5000, data}, &sparse},
        {"holes filled, -iw", {2, "-iw", "1", "", 4096, data}, &sparse},
        {"holes kept past the cells, -i", {2, "-i", "1", "", 4096, data}, &sparse},
        {"held clone, -mw", {2, "-mw", "1", "7", 4096, std::nullopt, kToEndOfFile}, &sparse},
        {"held clone with holes, -m", {2, "-m", "4", "1", 8192, data, kToEndOfFile}, &sparse},
        {"held part-way, -mw", {1, "-mw", "1", "2", 4096, std::nullopt, 100000}, &sparse},
        {"trickling source, -mw", {2, "-mw", "1", "7", 4096, data, 0, 999}, &sparse},
        {"data to the end, -mw", {2, "-mw", "1", "0", 4096, toTheEnd}, &endsInData},
    };
    for (const Row& row : rows) {
        RunShape run = row.run;
        run.lengthHint = row.map->size();
        const Outcome inOrder = RunOnce(run, *row.map, 0);
        for (const unsigned workers : kWorkerCounts) {
            ExpectSame(RunOnce(run, *row.map, workers), inOrder,
                       std::string(row.name) + ", workers " + std::to_string(workers));
        }
    }
}

// Small random sparse maps, cut into blocks of every size, with holes on cell
// boundaries and off them, into a new file or one that holds the input up to
// some offset.
TEST(BlockWorkersTest, RandomSparseMapsAreTheSameAsInOrder)
{
    std::mt19937 random(20261226);
    for (const unsigned cellWidth : {1U, 2U}) {
        for (const std::size_t grain : {4U, 1U, 3U}) {
            for (int round = 0; round < 150; ++round) {
                const SparseMap map = RandomSparseMap(random, cellWidth, grain);
                const Request request = RandomRequest(random);
                RunShape run{cellWidth, request.option, request.param1, request.param2};
                run.blockBytes = std::uniform_int_distribution<std::size_t>(1, 24)(random);
                run.data = map.data;
                run.heldUpTo = std::uniform_int_distribution<int>(0, 1)(random) == 0
                                   ? 0
                                   : std::uniform_int_distribution<std::size_t>(1, map.bytes.size() + 1)(random);
                run.lengthHint = map.bytes.size();
                const Outcome inOrder = RunOnce(run, map.bytes, 0);
                ASSERT_EQ(inOrder.bytes, Model(cellWidth, map.bytes, request));
                for (const unsigned workers : {2U, 4U}) {
                    ExpectSame(RunOnce(run, map.bytes, workers), inOrder,
                               request.option + " width " + std::to_string(cellWidth) + " length " +
                                   std::to_string(map.bytes.size()) + " block " + std::to_string(run.blockBytes) +
                                   " held " + std::to_string(run.heldUpTo) + " workers " + std::to_string(workers));
                }
            }
        }
    }
}

// A file longer or shorter than its length known ahead (it grew or shrank
// meanwhile) is read to the end it has.
TEST(BlockWorkersTest, AFileIsReadToItsEndWhateverItsLengthWasAhead)
{
    const Bytes map = DenseMap(100000, 9);
    const std::vector<Range> data = {{0, 8192}, {49152, 98304}};
    const Bytes sparse = WithHoles(map, data);
    for (const auto& [run, bytes] : {std::pair{RunShape{2, "-iw", "1", "", 4096}, &map},
                                     std::pair{RunShape{2, "-mw", "1", "7", 4096, data}, &sparse}}) {
        const Outcome inOrder = RunOnce(run, *bytes, 0);
        for (const std::uint64_t hint :
             {std::uint64_t{0}, std::uint64_t{4096}, std::uint64_t{20000}, std::uint64_t{50000}, std::uint64_t{98304},
              std::uint64_t{100000}, std::uint64_t{1} << 30}) {
            for (const unsigned workers : kWorkerCounts) {
                RunShape ahead = run;
                ahead.lengthHint = hint;
                const Outcome outcome = RunOnce(ahead, *bytes, workers);
                const std::string what =
                    run.option + " length ahead " + std::to_string(hint) + " workers " + std::to_string(workers);
                ExpectSame(outcome, inOrder, what, hint > bytes->size());
                // Up to the length known ahead, no block is read past the end.
                if (hint == bytes->size()) {
                    EXPECT_LE(outcome.emptyReads, inOrder.emptyReads) << what;
                }
            }
        }
    }
}

// A failed read, write or hole anywhere: the failure raised is the first in
// file order, the one the engine in order raises, and every block before it
// has been written as in order.
TEST(BlockWorkersTest, TheFirstFailureInFileOrderIsRaisedAfterTheBlocksBeforeIt)
{
    const std::vector<Range> data = {{0, 20000}, {32768, 65536 + 1000}};
    const Bytes map = WithHoles(DenseMap(65536 + 1000, 3), data);
    const auto check = [&map](const RunShape& run, const std::string& what) {
        const Outcome inOrder = RunOnce(run, map, 0);
        ASSERT_TRUE(inOrder.failedAction) << what;
        for (const unsigned workers : kWorkerCounts) {
            const Outcome outcome = RunOnce(run, map, workers);
            const std::string where = what + ", workers " + std::to_string(workers);
            ASSERT_TRUE(outcome.failedAction) << where;
            EXPECT_EQ(*outcome.failedAction, *inOrder.failedAction) << where;
            EXPECT_EQ(outcome.failedCode, inOrder.failedCode) << where;
            for (const Range& write : inOrder.writes) {
                EXPECT_TRUE(std::find(outcome.writes.begin(), outcome.writes.end(), write) != outcome.writes.end())
                    << where << ": block at " << write.begin << " not written";
            }
            for (const Range& hole : inOrder.holes) {
                EXPECT_TRUE(std::find(outcome.holes.begin(), outcome.holes.end(), hole) != outcome.holes.end())
                    << where << ": hole at " << hole.begin << " not left";
            }
        }
    };
    // From the second block on: the first is read before the engine starts.
    for (std::uint64_t at = 4096; at < map.size(); at += 1365) {
        RunShape read{2, "-mw", "1", "7", 4096, data};
        read.failingReads = {{at, std::errc::io_error}};
        read.lengthHint = map.size();
        if (at >= 20000 && at < 32768) {
            // In a hole that is passed over: no read reaches it, so the
            // sink's hole fails there instead.
            read.failingReads = {};
            read.failingWrite = at;
        }
        check(read, "failing at " + std::to_string(at));
        RunShape write{2, "-iw", "1", "", 4096, data};
        write.failingWrite = at;
        write.lengthHint = map.size();
        check(write, "failing write at " + std::to_string(at));
    }
    // Two failures: the first in file order wins, whichever worker meets its
    // failure first.
    for (const auto& [first, second] : {std::pair{4096U, 8192U}, std::pair{40000U, 64000U}, std::pair{8191U, 8192U}}) {
        RunShape run{2, "-iw", "1", "", 4096, data};
        run.lengthHint = map.size();
        run.failingReads = {{second, std::errc::io_error}, {first, std::errc::permission_denied}};
        check(run, "reads failing at " + std::to_string(first) + " and " + std::to_string(second));
        run.failingReads = {{second, std::errc::io_error}};
        run.failingWrite = first;
        check(run, "write failing at " + std::to_string(first) + ", read at " + std::to_string(second));
    }
}

// A system that gives fewer threads, or fewer blocks, than asked for leaves
// fewer workers, down to the calling thread alone, never a failed run.
TEST(BlockWorkersTest, RefusedThreadsAndBlocksLeaveFewerWorkers)
{
    const Bytes map = DenseMap(50000, 11);
    RunShape run{1, "-mw", "1", "2", 4096};
    run.lengthHint = map.size();
    const Outcome inOrder = RunOnce(run, map, 0);
    struct Row {
        const char* name;
        unsigned workers;
        int threadsGiven;
        bool forMemory;
        int blocksGiven;
        int started;
    };
    const Row rows[] = {
        {"all given", 4, 1000, false, 1000, 3},
        {"one thread given", 4, 1, false, 1000, 1},
        {"no thread given", 4, 0, false, 1000, 0},
        {"no memory for a thread", 4, 1, true, 1000, 1},
        {"one block given", 4, 1000, false, 1, 1},
        {"no block given", 8, 1000, false, 0, 0},
        {"more workers than blocks", 8, 1000, false, 1000, 7},
    };
    for (const Row& row : rows) {
        if (row.blocksGiven < 1000 && !kBlocksCanBeRefused) {
            continue;
        }
        CountingStarter starter;
        starter.refuseAfter = row.threadsGiven;
        starter.refuseForMemory = row.forMemory;
        // Refused from the size of a block on, where blocks are refused.
        const std::size_t refuseFrom = row.blocksGiven < 1000 ? run.blockBytes : SIZE_MAX;
        ExpectSame(RunOnce(run, map, row.workers, &starter, refuseFrom, row.blocksGiven), inOrder, row.name);
        EXPECT_EQ(starter.started, row.started) << row.name;
    }
    // No more workers than blocks are left after the first.
    RunShape small = run;
    const Bytes twoBlocks = DenseMap(8000, 12);
    small.lengthHint = twoBlocks.size();
    CountingStarter starter;
    ExpectSame(RunOnce(small, twoBlocks, 4, &starter), RunOnce(small, twoBlocks, 0), "two blocks");
    EXPECT_EQ(starter.started, 0);
}

TEST(BlockWorkersTest, WorkersFollowTheProcessorsAndTheSetting)
{
    struct Row {
        unsigned processors;
        const char* setting;
        unsigned workers;
        bool invalid;
    };
    const Row rows[] = {
        {1, nullptr, 1, false}, {2, nullptr, 2, false},       {15, nullptr, 2, false},
        {0, nullptr, 1, false}, {15, "", 2, false},           {1, "4", 4, false},
        {15, "8", 8, false},    {2, "1", 1, false},           {15, "0", 2, true},
        {1, "9", 1, true},      {15, "-1", 2, true},          {15, "2x", 2, true},
        {15, " 2", 2, true},    {15, "99999999999", 2, true},
    };
    for (const Row& row : rows) {
        const WorkerCount count = WorkersFor(row.processors, row.setting);
        const std::string what = std::to_string(row.processors) + " processors, setting " +
                                 (row.setting != nullptr ? row.setting : "(unset)");
        EXPECT_EQ(count.workers, row.workers) << what;
        EXPECT_EQ(count.settingInvalid, row.invalid) << what;
    }
}

}  // namespace
}  // namespace cellnudge
