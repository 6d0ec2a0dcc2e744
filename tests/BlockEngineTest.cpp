// SPDX-License-Identifier: MIT
// However a file is cut into blocks, and however its bytes trickle in, a run
// gives the same bytes as one block covering the whole file, and those are
// the bytes of a plain whole-file model of the tools.
#include "MemoryFiles.hpp"
#include "tool/MapBuffer.hpp"
#include "tool/RunTool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace cellnudge {
namespace {

using testing::Bytes;
using testing::MemorySink;
using testing::MemorySource;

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
    const Job job = ChooseJob(request.option, request.param1, request.param2, buffer);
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

}  // namespace
}  // namespace cellnudge
