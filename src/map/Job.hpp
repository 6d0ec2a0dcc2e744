// SPDX-License-Identifier: MIT
// What a run does to the cells, chosen from the option and the parameter
// texts once the map's first block (and so its header) is held.
#pragma once

#include "MapBuffer.hpp"
#include "Passes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace cellnudge {

/// The pass, its cell range and its values.
struct Job {
    enum class Pass { None, AddAll, AddMatching };

    Pass pass = Pass::None;
    /// Byte offset of the first cell visited.
    std::uint64_t firstCell = 0;
    std::uint64_t cellCount = 0;
    std::int32_t amount = 0;
    std::int32_t matchValue = 0;
    /// Where the cells the pass changes are counted, when someone is to be
    /// told; null, the pass counts nothing and costs nothing more.
    CellCounts* counts = nullptr;
};

/// How one parameter text was read.
struct ParameterReading {
    std::string_view name;
    std::string_view text;
    std::int32_t value = 0;
    /// The text is wholly a number that the value stands for.
    bool wellFormed = true;
};

/// The job, and what a person may want to hear of how it was chosen.
struct JobChoice {
    Job job;
    /// OPTION is one of the four.
    bool optionKnown = true;
    /// The parameter texts converted, in the order they were.
    std::array<ParameterReading, 2> readings{};
    std::size_t readingCount = 0;
};

/// The pass an option names, and whether its map has a header; Pass::None
/// for a text that is none of the four.
struct OptionMeaning {
    Job::Pass pass = Job::Pass::None;
    bool headered = false;
};
OptionMeaning MeaningOfOption(std::string_view option);

/// Chooses the work from the option, converting the parameter texts it
/// needs. For a headered option (or one that is none of the four) the header
/// is read from the first block, which the buffer must hold.
JobChoice ChooseJob(std::string_view option, std::string_view param1, std::string_view param2, MapBuffer& firstBlock);

/// Whether the job leaves every cell as it is, whatever the map holds: no
/// pass, no cell in its range, an amount that is a whole multiple of the cell
/// range, or a value to match that no cell can hold. OUTPUT is then a byte
/// copy of INPUT.
bool ChangesNoCell(const Job& job, unsigned cellWidth);

/// The first offset from which the job leaves every zero byte as it is: 0
/// where it changes no zero cell, else the end of its cell range (never,
/// where the range runs to the end of the file).
std::uint64_t KeepsZerosFrom(const Job& job, unsigned cellWidth);

/// How many whole cells from the job's first one a file of length bytes holds.
std::uint64_t CellsHeld(const Job& job, unsigned cellWidth, std::uint64_t length);

/// Whether a file of length bytes (where it is known) holds none of the job's
/// cells: one shorter than a cell, or than its header and a cell.
bool FindsNoCell(const Job& job, unsigned cellWidth, std::optional<std::uint64_t> length);

/// Runs the job's pass over the part of its range in the block held, adding
/// what it did to job.counts where that is set. Gives whether a cell of the
/// block changed.
bool ApplyJob(const Job& job, MapBuffer& block);

}  // namespace cellnudge
