#include "Passes.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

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

// Cells are little-endian whatever the host is.
template <class Cell>
Cell LoadCell(const std::byte* bytes)
{
    if constexpr (std::endian::native == std::endian::little || sizeof(Cell) == 1) {
        Cell value;
        std::memcpy(&value, bytes, sizeof value);
        return value;
    } else {
        return static_cast<Cell>(std::to_integer<unsigned>(bytes[0]) | std::to_integer<unsigned>(bytes[1]) << 8);
    }
}

template <class Cell>
void StoreCell(std::byte* bytes, Cell value)
{
    if constexpr (std::endian::native == std::endian::little || sizeof(Cell) == 1) {
        std::memcpy(bytes, &value, sizeof value);
    } else {
        bytes[0] = static_cast<std::byte>(value & 0xFF);
        bytes[1] = static_cast<std::byte>(value >> 8);
    }
}

template <class Cell>
void AddToEveryCell(CellRun run, Cell amount)
{
    for (std::size_t index = 0; index < run.count; ++index) {
        std::byte* const cell = run.first + index * sizeof(Cell);
        StoreCell<Cell>(cell, static_cast<Cell>(LoadCell<Cell>(cell) + amount));
    }
}

template <class Cell>
void AddToMatchingCells(CellRun run, Cell amount, Cell match)
{
    for (std::size_t index = 0; index < run.count; ++index) {
        std::byte* const cell = run.first + index * sizeof(Cell);
        const Cell value = LoadCell<Cell>(cell);
        StoreCell<Cell>(cell, value == match ? static_cast<Cell>(value + amount) : value);
    }
}

// Only the low bits of the amount that fit a cell take effect.
template <class Cell>
Cell Truncated(std::int32_t value)
{
    return static_cast<Cell>(static_cast<std::uint32_t>(value));
}

}  // namespace

void AddAll(MapBuffer& buffer, std::uint64_t firstCell, std::uint64_t cellCount, std::int32_t amount)
{
    const CellRun run = CellsInBlock(buffer, firstCell, cellCount);
    if (buffer.CellWidth() == 1) {
        AddToEveryCell<std::uint8_t>(run, Truncated<std::uint8_t>(amount));
    } else {
        AddToEveryCell<std::uint16_t>(run, Truncated<std::uint16_t>(amount));
    }
}

void AddMatching(MapBuffer& buffer, std::uint64_t firstCell, std::uint64_t cellCount, std::int32_t amount,
                 std::int32_t matchValue)
{
    const std::int64_t largestCell = (std::int64_t{1} << (8 * buffer.CellWidth())) - 1;
    if (matchValue < 0 || matchValue > largestCell) {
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
