// SPDX-License-Identifier: MIT
// The two passes at both cell widths on one block the size that the tools
// read, next to memcpy of the same block: the yardstick of memory speed.
// Every figure is bytes of the block per second.
#include "map/MapBuffer.hpp"
#include "map/Passes.hpp"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <span>
#include <vector>

namespace cellnudge {
namespace {

constexpr std::size_t kBlockBytes = MapBuffer::kDefaultBlockBytes;

// Hands out a fixed pseudo-random block, as an input file would.
struct BlockSource {
    std::span<const std::byte> bytes;
    bool given = false;

    std::size_t ReadSome(std::span<std::byte> into)
    {
        if (given) {
            return 0;
        }
        given = true;
        const std::size_t count = std::min(into.size(), bytes.size());
        std::memcpy(into.data(), bytes.data(), count);
        return count;
    }
};

std::vector<std::byte> RandomBlock()
{
    std::mt19937 random(20261224);
    std::vector<std::byte> block(kBlockBytes);
    for (std::byte& value : block) {
        value = static_cast<std::byte>(random() & 0x03);
    }
    return block;
}

MapBuffer LoadedBlock(unsigned cellWidth)
{
    static const std::vector<std::byte> block = RandomBlock();
    MapBuffer buffer(cellWidth, kBlockBytes);
    BlockSource source{block};
    buffer.LoadNext(source);
    return buffer;
}

void Memcpy(benchmark::State& state)
{
    const std::vector<std::byte> source = RandomBlock();
    std::vector<std::byte> target(kBlockBytes);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), kBlockBytes);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlockBytes));
}

// firstCell is the byte offset where the cells start: 0 for a headerless
// map, the header's size for a headered one, and an odd offset to show that
// the cells need no alignment.
void RunAddAll(benchmark::State& state, unsigned cellWidth, std::uint64_t firstCell)
{
    MapBuffer buffer = LoadedBlock(cellWidth);
    for (auto _ : state) {
        AddAll(buffer, firstCell, kToEndOfFile, 3);
        benchmark::DoNotOptimize(buffer.Bytes().data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlockBytes));
}

void RunAddMatching(benchmark::State& state, unsigned cellWidth, std::uint64_t firstCell)
{
    MapBuffer buffer = LoadedBlock(cellWidth);
    // Adding 0 keeps the share of matching cells the same in every iteration.
    for (auto _ : state) {
        AddMatching(buffer, firstCell, kToEndOfFile, 0, 1);
        benchmark::DoNotOptimize(buffer.Bytes().data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlockBytes));
}

// The look for a matching cell that comes before a pass which may leave a
// block as it is: here a value that no cell of the block holds, so that the
// look reads the whole block, as it does for most blocks of a map whose
// matching cells are few.
void RunHoldsMatchingCell(benchmark::State& state, unsigned cellWidth, std::uint64_t firstCell)
{
    const MapBuffer buffer = LoadedBlock(cellWidth);
    for (auto _ : state) {
        benchmark::DoNotOptimize(HoldsMatchingCell(buffer, firstCell, kToEndOfFile, 9));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlockBytes));
}

BENCHMARK(Memcpy);
BENCHMARK_CAPTURE(RunAddAll, w1_headerless, 1, 0);
BENCHMARK_CAPTURE(RunAddAll, w1_headered, 1, 2);
BENCHMARK_CAPTURE(RunAddAll, w2_headerless, 2, 0);
BENCHMARK_CAPTURE(RunAddAll, w2_headered, 2, 4);
BENCHMARK_CAPTURE(RunAddAll, w2_odd_offset, 2, 1);
BENCHMARK_CAPTURE(RunAddMatching, w1_headerless, 1, 0);
BENCHMARK_CAPTURE(RunAddMatching, w1_headered, 1, 2);
BENCHMARK_CAPTURE(RunAddMatching, w2_headerless, 2, 0);
BENCHMARK_CAPTURE(RunAddMatching, w2_headered, 2, 4);
BENCHMARK_CAPTURE(RunAddMatching, w2_odd_offset, 2, 1);
BENCHMARK_CAPTURE(RunHoldsMatchingCell, w1_headerless, 1, 0);
BENCHMARK_CAPTURE(RunHoldsMatchingCell, w2_headerless, 2, 0);
BENCHMARK_CAPTURE(RunHoldsMatchingCell, w2_headered, 2, 4);

}  // namespace
}  // namespace cellnudge

BENCHMARK_MAIN();
