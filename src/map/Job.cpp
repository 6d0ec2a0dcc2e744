// SPDX-License-Identifier: MIT
#include "Job.hpp"

#include "Passes.hpp"
#include "parse/HexUnit.hpp"

namespace cellnudge {

OptionMeaning MeaningOfOption(std::string_view option)
{
    if (option == "-i") {
        return {Job::Pass::AddAll, true};
    }
    if (option == "-m") {
        return {Job::Pass::AddMatching, true};
    }
    if (option == "-iw") {
        return {Job::Pass::AddAll, false};
    }
    if (option == "-mw") {
        return {Job::Pass::AddMatching, false};
    }
    return {};
}

JobChoice ChooseJob(std::string_view option, std::string_view param1, std::string_view param2, MapBuffer& firstBlock)
{
    JobChoice choice;
    const auto convert = [&choice](std::string_view name, std::string_view text) {
        const hexunit::Reading reading = hexunit::ReadParam(text);
        choice.readings[choice.readingCount++] = {name, text, reading.value, reading.wellFormed};
        return reading.value;
    };

    // The headerless options are told apart before the header is read; the
    // order of the parameter conversions follows the option table.
    if (option == "-iw") {
        choice.job = {Job::Pass::AddAll, 0, kToEndOfFile, convert("PARAM1", param1), 0};
        return choice;
    }
    if (option == "-mw") {
        const std::int32_t amount = convert("PARAM1", param1);
        choice.job = {Job::Pass::AddMatching, 0, kToEndOfFile, amount, convert("PARAM2", param2)};
        return choice;
    }

    const MapHeader header = ReadHeader(firstBlock);
    const std::uint64_t firstCell = firstBlock.readPosition;
    // Height rows of Width cells, row after row: one run of consecutive cells.
    const std::uint64_t cellCount = std::uint64_t{header.width} * header.height;
    if (option == "-i") {
        choice.job = {Job::Pass::AddAll, firstCell, cellCount, convert("PARAM1", param1), 0};
        return choice;
    }
    if (option == "-m") {
        const std::int32_t amount = convert("PARAM1", param1);
        choice.job = {Job::Pass::AddMatching, firstCell, cellCount, amount, convert("PARAM2", param2)};
        return choice;
    }
    choice.optionKnown = false;
    return choice;
}

bool ChangesNoCell(const Job& job, unsigned cellWidth)
{
    const bool addsNothing = (static_cast<std::uint32_t>(job.amount) & LargestCell(cellWidth)) == 0;
    switch (job.pass) {
    case Job::Pass::AddAll:
        return addsNothing || job.cellCount == 0;
    case Job::Pass::AddMatching:
        return addsNothing || job.cellCount == 0 || !CellCanHold(cellWidth, job.matchValue);
    case Job::Pass::None:
        break;
    }
    return true;
}

std::uint64_t KeepsZerosFrom(const Job& job, unsigned cellWidth)
{
    const bool changesZero =
        job.pass == Job::Pass::AddAll || (job.pass == Job::Pass::AddMatching && job.matchValue == 0);
    if (!changesZero || ChangesNoCell(job, cellWidth)) {
        return 0;
    }
    const std::uint64_t width = cellWidth;
    return job.cellCount > (kToEndOfFile - job.firstCell) / width ? kToEndOfFile
                                                                  : job.firstCell + job.cellCount * width;
}

std::uint64_t CellsHeld(const Job& job, unsigned cellWidth, std::uint64_t length)
{
    return length > job.firstCell ? (length - job.firstCell) / cellWidth : 0;
}

bool FindsNoCell(const Job& job, unsigned cellWidth, std::optional<std::uint64_t> length)
{
    return length && CellsHeld(job, cellWidth, *length) == 0;
}

bool ApplyJob(const Job& job, MapBuffer& block)
{
    switch (job.pass) {
    case Job::Pass::AddAll:
        if (job.counts != nullptr) {
            CountAddAll(block, job.firstCell, job.cellCount, job.amount, *job.counts);
        }
        return AddAll(block, job.firstCell, job.cellCount, job.amount);
    case Job::Pass::AddMatching:
        // Most blocks of a map whose matching cells are few hold none: those
        // are only read, and a block that is not written need not be changed.
        if (!HoldsMatchingCell(block, job.firstCell, job.cellCount, job.matchValue)) {
            return false;
        }
        if (job.counts != nullptr) {
            CountAddMatching(block, job.firstCell, job.cellCount, job.amount, job.matchValue, *job.counts);
        }
        AddMatching(block, job.firstCell, job.cellCount, job.amount, job.matchValue);
        return (static_cast<std::uint32_t>(job.amount) & LargestCell(block.CellWidth())) != 0;
    case Job::Pass::None:
        break;
    }
    return false;
}

}  // namespace cellnudge
