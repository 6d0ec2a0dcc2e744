// SPDX-License-Identifier: MIT
#include "Passes.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace cellnudge {
namespace {

// The whole cells of a range that lie inside the block held.
struct CellRun {
    std::byte* first;
    std::size_t count;
};

CellRun CellsInBlock(MapBuffer& buffer, std::uint64_t firstCell, std::uint64_t cellCount)
{
    const std::uint64_t width = buffer.CellWidth();
    const std::span<std::byte> bytes = buffer.Bytes();
    const std::uint64_t blockBegin = buffer.Offset();
    // Blocks start on a cell boundary, so a partial cell can only be the
    // file's last bytes, and it is never visited.
    const std::uint64_t blockEnd = blockBegin + bytes.size() / width * width;
    const std::uint64_t rangeEnd =
        cellCount > (kToEndOfFile - firstCell) / width ? kToEndOfFile : firstCell + cellCount * width;

    const std::uint64_t begin = std::max(firstCell, blockBegin);
    const std::uint64_t end = std::min(rangeEnd, blockEnd);
    if (begin >= end) {
        return {nullptr, 0};
    }
    return {bytes.data() + (begin - blockBegin), static_cast<std::size_t>((end - begin) / width)};
}

// Cells are little-endian whatever the host is. The bytes are moved with
// memcpy, which compiles to a plain (unaligned) load or store, and a
// big-endian host swaps the two bytes of a wide cell, which compiles to a
// rotate; both forms vectorise.
template <class Cell>
Cell LittleEndian(Cell value)
{
    if constexpr (std::endian::native == std::endian::little || sizeof(Cell) == 1) {
        return value;
    } else {
        return static_cast<Cell>(value << 8 | value >> 8);
    }
}

template <class Cell>
Cell LoadCell(const std::byte* bytes)
{
    Cell value;
    std::memcpy(&value, bytes, sizeof value);
    return LittleEndian(value);
}

template <class Cell>
void StoreCell(std::byte* bytes, Cell value)
{
    value = LittleEndian(value);
    std::memcpy(bytes, &value, sizeof value);
}

// The sweep goes over the run in chunks of a fixed size, between a few
// single cells up to the first chunk boundary of the address space and a
// few after the last whole chunk. An inner loop with a fixed count is one
// that the compiler turns into whole vector operations even at -O2; chunks
// that start on a boundary keep every vector load within one cache line
// wherever the run starts, as a header of 2 or 4 bytes makes it start.
constexpr std::size_t kChunkBytes = 64;

// Sets one cell after another to change(cell), count of them from first on.
template <class Cell, class Change>
std::byte* ChangeCells(std::byte* first, std::size_t count, Change change)
{
    for (std::size_t index = 0; index < count; ++index) {
        std::byte* const cell = first + index * sizeof(Cell);
        StoreCell<Cell>(cell, change(LoadCell<Cell>(cell)));
    }
    return first + count * sizeof(Cell);
}

// Sets every cell of the run to change(cell), in file order.
template <class Cell, class Change>
void Sweep(CellRun run, Change change)
{
    constexpr std::size_t kCellsPerChunk = kChunkBytes / sizeof(Cell);
    const std::size_t toBoundary =
        (kChunkBytes - reinterpret_cast<std::uintptr_t>(run.first) % kChunkBytes) % kChunkBytes / sizeof(Cell);
    const std::size_t lead = std::min(toBoundary, run.count);
    std::byte* chunk = ChangeCells<Cell>(run.first, lead, change);
    std::size_t left = run.count - lead;
    for (; left >= kCellsPerChunk; left -= kCellsPerChunk) {
        chunk = ChangeCells<Cell>(chunk, kCellsPerChunk, change);
    }
    ChangeCells<Cell>(chunk, left, change);
}

template <class Cell>
void AddToEveryCell(CellRun run, Cell amount)
{
    Sweep<Cell>(run, [amount](Cell value) { return static_cast<Cell>(value + amount); });
}

template <class Cell>
void AddToMatchingCells(CellRun run, Cell amount, Cell match)
{
    // Adding 0 to the other cells, through a mask of all ones for a match,
    // rather than choosing between two values: the vector code is then a
    // compare, an and and an add.
    Sweep<Cell>(run, [amount, match](Cell value) {
        const Cell mask = static_cast<Cell>(0U - static_cast<unsigned>(value == match));
        return static_cast<Cell>(value + (amount & mask));
    });
}

// Whether a cell of the run holds match. The run is looked at in chunks of a
// fixed size, whose comparisons are gathered without a branch; a match ends
// the look at the end of its chunk.
template <class Cell>
bool HoldsMatch(CellRun run, Cell match)
{
    constexpr std::size_t kCellsPerLook = 4 * kChunkBytes / sizeof(Cell);
    const std::byte* cell = run.first;
    const auto anyIn = [&cell, match](std::size_t count) {
        // Gathered in cells of the same width, which a vector holds as many
        // of as it compares.
        Cell found = 0;
        for (std::size_t index = 0; index < count; ++index) {
            const bool matches = LoadCell<Cell>(cell + index * sizeof(Cell)) == match;
            found = static_cast<Cell>(found | static_cast<Cell>(0U - static_cast<unsigned>(matches)));
        }
        cell += count * sizeof(Cell);
        return found != 0;
    };
    std::size_t left = run.count;
    for (; left >= kCellsPerLook; left -= kCellsPerLook) {
        if (anyIn(kCellsPerLook)) {
            return true;
        }
    }
    return anyIn(left);
}

// How many cells of the run are counted by counts(cell), gathered in a
// counter of 32 bits a stretch, which the compiler widens the comparisons
// into without a branch.
template <class Cell, class Counts>
std::uint64_t CountCells(CellRun run, Counts counts)
{
    constexpr std::size_t kCellsPerStretch = 4096;
    std::uint64_t total = 0;
    const std::byte* cell = run.first;
    for (std::size_t left = run.count; left > 0;) {
        const std::size_t count = std::min(left, kCellsPerStretch);
        std::uint32_t found = 0;
        for (std::size_t index = 0; index < count; ++index) {
            found += static_cast<std::uint32_t>(counts(LoadCell<Cell>(cell + index * sizeof(Cell))));
        }
        total += found;
        cell += count * sizeof(Cell);
        left -= count;
    }
    return total;
}

// The cells of the run that cell + amount takes past the largest value or
// below 0, amount taken as signed.
template <class Cell>
std::uint64_t CountWrapping(CellRun run, std::int64_t amount)
{
    constexpr std::int64_t kLargest = std::numeric_limits<Cell>::max();
    if (amount > kLargest || amount < -kLargest) {
        return run.count;
    }
    if (amount > 0) {
        const auto highest = static_cast<Cell>(kLargest - amount);
        return CountCells<Cell>(run, [highest](Cell value) { return value > highest; });
    }
    const auto lowest = static_cast<Cell>(-amount);
    return CountCells<Cell>(run, [lowest](Cell value) { return value < lowest; });
}

// Only the low bits of the amount that fit a cell take effect.
template <class Cell>
Cell Truncated(std::int32_t value)
{
    return static_cast<Cell>(static_cast<std::uint32_t>(value));
}

}  // namespace

bool HoldsMatchingCell(const MapBuffer& buffer, std::uint64_t firstCell, std::uint64_t cellCount,
                       std::int32_t matchValue)
{
    if (!CellCanHold(buffer.CellWidth(), matchValue)) {
        return false;
    }
    // The run is only read.
    const CellRun run = CellsInBlock(const_cast<MapBuffer&>(buffer), firstCell, cellCount);
    if (buffer.CellWidth() == 1) {
        return HoldsMatch<std::uint8_t>(run, Truncated<std::uint8_t>(matchValue));
    }
    return HoldsMatch<std::uint16_t>(run, Truncated<std::uint16_t>(matchValue));
}

void CountAddAll(const MapBuffer& buffer, std::uint64_t firstCell, std::uint64_t cellCount, std::int32_t amount,
                 CellCounts& counts)
{
    if ((static_cast<std::uint32_t>(amount) & LargestCell(buffer.CellWidth())) == 0) {
        return;
    }
    // The run is only read.
    const CellRun run = CellsInBlock(const_cast<MapBuffer&>(buffer), firstCell, cellCount);
    counts.changed += run.count;
    counts.wrapped +=
        buffer.CellWidth() == 1 ? CountWrapping<std::uint8_t>(run, amount) : CountWrapping<std::uint16_t>(run, amount);
}

void CountAddMatching(const MapBuffer& buffer, std::uint64_t firstCell, std::uint64_t cellCount, std::int32_t amount,
                      std::int32_t matchValue, CellCounts& counts)
{
    const std::uint32_t largest = LargestCell(buffer.CellWidth());
    if (!CellCanHold(buffer.CellWidth(), matchValue) || (static_cast<std::uint32_t>(amount) & largest) == 0) {
        return;
    }
    const CellRun run = CellsInBlock(const_cast<MapBuffer&>(buffer), firstCell, cellCount);
    const std::uint64_t matching =
        buffer.CellWidth() == 1
            ? CountCells<std::uint8_t>(
                  run, [match = Truncated<std::uint8_t>(matchValue)](std::uint8_t value) { return value == match; })
            : CountCells<std::uint16_t>(
                  run, [match = Truncated<std::uint16_t>(matchValue)](std::uint16_t value) { return value == match; });
    counts.changed += matching;
    const std::int64_t sum = std::int64_t{matchValue} + amount;
    if (sum < 0 || sum > std::int64_t{largest}) {
        counts.wrapped += matching;
    }
}

bool AddAll(MapBuffer& buffer, std::uint64_t firstCell, std::uint64_t cellCount, std::int32_t amount)
{
    const CellRun run = CellsInBlock(buffer, firstCell, cellCount);
    if (buffer.CellWidth() == 1) {
        AddToEveryCell<std::uint8_t>(run, Truncated<std::uint8_t>(amount));
    } else {
        AddToEveryCell<std::uint16_t>(run, Truncated<std::uint16_t>(amount));
    }
    // Adding anything but 0 changes every cell it reaches.
    return run.count > 0 && (static_cast<std::uint32_t>(amount) & LargestCell(buffer.CellWidth())) != 0;
}

void AddMatching(MapBuffer& buffer, std::uint64_t firstCell, std::uint64_t cellCount, std::int32_t amount,
                 std::int32_t matchValue)
{
    if (!CellCanHold(buffer.CellWidth(), matchValue)) {
        return;
    }
    const CellRun run = CellsInBlock(buffer, firstCell, cellCount);
    if (buffer.CellWidth() == 1) {
        AddToMatchingCells<std::uint8_t>(run, Truncated<std::uint8_t>(amount), Truncated<std::uint8_t>(matchValue));
    } else {
        AddToMatchingCells<std::uint16_t>(run, Truncated<std::uint16_t>(amount), Truncated<std::uint16_t>(matchValue));
    }
}

}  // namespace cellnudge
