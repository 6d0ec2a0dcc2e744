// SPDX-License-Identifier: MIT
// The two adjustment passes. Each changes, in place, the cells of its range
// that lie in the block the buffer holds; run over every block of a file in
// turn, a pass changes every cell of its range exactly once.
#pragma once

#include "MapBuffer.hpp"

#include <cstdint>
#include <limits>

namespace cellnudge {

/// A cell count that reaches every whole cell up to the end of the file,
/// however long the file turns out to be.
inline constexpr std::uint64_t kToEndOfFile = std::numeric_limits<std::uint64_t>::max();

/// The largest value a cell of cellWidth bytes holds; as a mask, the bits of
/// a value that a cell keeps.
constexpr std::uint32_t LargestCell(unsigned cellWidth)
{
    return (std::uint32_t{1} << (8 * cellWidth)) - 1;
}

/// Whether some cell of cellWidth bytes can hold value, taken as signed.
constexpr bool CellCanHold(unsigned cellWidth, std::int32_t value)
{
    return value >= 0 && static_cast<std::uint32_t>(value) <= LargestCell(cellWidth);
}

/// What a pass did to the cells it visited: how many changed, and how many
/// of those wrapped, the amount taken as the signed number it was given:
/// past the largest value a cell holds, or below 0.
struct CellCounts {
    std::uint64_t changed = 0;
    std::uint64_t wrapped = 0;
};

/// cell = cell + amount, wrapping at the cell width, for the cellCount cells
/// that start at byte offset firstCell of the file. Only whole cells present
/// in the file are visited. Gives whether a cell of the block changed.
bool AddAll(MapBuffer& buffer, std::uint64_t firstCell, std::uint64_t cellCount, std::int32_t amount);

/// As AddAll, but only for the cells whose value before the pass equals
/// matchValue; a matchValue outside the cell range selects no cell.
void AddMatching(MapBuffer& buffer, std::uint64_t firstCell, std::uint64_t cellCount, std::int32_t amount,
                 std::int32_t matchValue);

/// Adds to counts what AddAll with the same arguments is about to do to the
/// block held: it reads the block only, so call it first.
void CountAddAll(const MapBuffer& buffer, std::uint64_t firstCell, std::uint64_t cellCount, std::int32_t amount,
                 CellCounts& counts);

/// As CountAddAll, for what AddMatching is about to do.
void CountAddMatching(const MapBuffer& buffer, std::uint64_t firstCell, std::uint64_t cellCount, std::int32_t amount,
                      std::int32_t matchValue, CellCounts& counts);

/// Whether a cell of the range that lies in the block held holds matchValue:
/// whether AddMatching would select a cell there. It reads the block only.
bool HoldsMatchingCell(const MapBuffer& buffer, std::uint64_t firstCell, std::uint64_t cellCount,
                       std::int32_t matchValue);

}  // namespace cellnudge
