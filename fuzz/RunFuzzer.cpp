// SPDX-License-Identifier: MIT
// Fuzzes a whole run in memory: random map bytes, option, parameters, cell
// width and read sizes. Every block size must give the bytes that one block
// covering the whole map gives, and those must be the bytes of a plain
// whole-file model of the passes.
#include "map/BlockEngine.hpp"
#include "map/MapBuffer.hpp"
#include "parse/HexUnit.hpp"
#include "tests/MemoryFiles.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using cellnudge::testing::Bytes;

void Require(bool holds)
{
    if (!holds) {
        std::abort();
    }
}

Bytes RunInMemory(unsigned cellWidth, const Bytes& map, const std::string& option, const std::string& param1,
                  const std::string& param2, std::size_t blockBytes, std::size_t readLimit)
{
    cellnudge::MapBuffer buffer(cellWidth, blockBytes);
    cellnudge::testing::MemorySource source{map, readLimit};
    cellnudge::testing::MemorySink sink;
    buffer.LoadNext(source);
    const cellnudge::Job job = cellnudge::ChooseJob(option, param1, param2, buffer).job;
    cellnudge::StreamCells(job, buffer, source, sink);
    return sink.bytes;
}

// The whole map at once, cell by cell, as the option table reads.
Bytes Model(unsigned cellWidth, Bytes map, const std::string& option, const std::string& param1,
            const std::string& param2)
{
    const auto valueAt = [&](std::size_t offset) {
        std::uint32_t value = 0;
        for (unsigned place = 0; place < cellWidth && offset + place < map.size(); ++place) {
            value |= std::to_integer<std::uint32_t>(map[offset + place]) << (8 * place);
        }
        return value;
    };
    const bool headerless = option == "-iw" || option == "-mw";
    if (!headerless && option != "-i" && option != "-m") {
        return map;
    }
    const std::uint64_t first = headerless ? 0 : 2 * cellWidth;
    std::uint64_t count = headerless ? UINT64_MAX : std::uint64_t{valueAt(0)} * valueAt(cellWidth);
    const bool matching = option == "-m" || option == "-mw";
    const std::uint32_t amount = static_cast<std::uint32_t>(hexunit::ParamToInt(param1));
    const std::int64_t match = matching ? hexunit::ParamToInt(param2) : 0;
    for (std::uint64_t offset = first; count > 0 && offset + cellWidth <= map.size(); offset += cellWidth, --count) {
        const std::uint32_t value = valueAt(offset);
        if (matching && static_cast<std::int64_t>(value) != match) {
            continue;
        }
        const std::uint32_t changed = value + amount;
        for (unsigned place = 0; place < cellWidth; ++place) {
            map[offset + place] = static_cast<std::byte>(changed >> (8 * place));
        }
    }
    return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    const unsigned cellWidth = provider.ConsumeBool() ? 2 : 1;
    static const char* const kOptions[] = {"-i", "-m", "-iw", "-mw"};
    const std::uint8_t choice = provider.ConsumeIntegral<std::uint8_t>();
    const std::string option = choice < 200 ? kOptions[choice % 4] : provider.ConsumeRandomLengthString(4);
    const std::string param1 = provider.ConsumeRandomLengthString(12);
    const std::string param2 = provider.ConsumeRandomLengthString(12);
    const std::size_t readLimit = provider.ConsumeIntegralInRange<std::size_t>(1, 64);
    const std::vector<std::uint8_t> rest = provider.ConsumeRemainingBytes<std::uint8_t>();
    Bytes map(rest.size());
    for (std::size_t index = 0; index < rest.size(); ++index) {
        map[index] = static_cast<std::byte>(rest[index]);
    }

    const Bytes whole = RunInMemory(cellWidth, map, option, param1, param2, map.size() + 2 * cellWidth, SIZE_MAX);
    Require(whole == Model(cellWidth, map, option, param1, param2));
    for (std::size_t blockBytes = 1; blockBytes <= map.size() + 1; ++blockBytes) {
        Require(RunInMemory(cellWidth, map, option, param1, param2, blockBytes, readLimit) == whole);
    }
    return 0;
}
