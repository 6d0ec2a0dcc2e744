// SPDX-License-Identifier: MIT
#include "Strict.hpp"

#include "parse/HexUnit.hpp"
#include "platform/Platform.hpp"

#include <string>
#include <string_view>

namespace cellnudge {
namespace {

constexpr std::size_t kOption = 1;
constexpr std::size_t kParam1 = 4;
constexpr std::size_t kParam2 = 5;

[[noreturn]] void Refuse(std::string_view argument, ToolError error)
{
    throw Failure(Action::Convert, std::string(argument), MakeErrorCode(error));
}

// The refusals of the strict setting, in the order of the arguments: the
// first argument that may not be what was meant is the one named.
void RefuseStrictly(std::span<char* const> args)
{
    const std::string_view option = Argument(args, kOption);
    const OptionMeaning meaning = MeaningOfOption(option);
    if (meaning.pass == Job::Pass::None) {
        Refuse(option, ToolError::OptionUnknown);
    }
    if (!hexunit::ReadParam(Argument(args, kParam1)).wellFormed) {
        Refuse(Argument(args, kParam1), ToolError::Param1NotNumber);
    }
    const bool param2Given = args.size() > kParam2;
    if (meaning.pass == Job::Pass::AddMatching) {
        if (!param2Given) {
            Refuse(option, ToolError::Param2Missing);
        }
        if (!hexunit::ReadParam(Argument(args, kParam2)).wellFormed) {
            Refuse(Argument(args, kParam2), ToolError::Param2NotNumber);
        }
    } else if (param2Given) {
        Refuse(Argument(args, kParam2), ToolError::Param2Unused);
    }
    if (args.size() > kParam2 + 1) {
        Refuse(Argument(args, kParam2 + 1), ToolError::ArgumentsAfterParam2);
    }
}

}  // namespace

void RefuseArguments(std::span<char* const> args, Strictness strictness)
{
    // An existing file's name as OPTION: the text is a map's, and what
    // follows it has moved up by one.
    const std::string_view option = Argument(args, kOption);
    if (MeaningOfOption(option).pass == Job::Pass::None && !option.empty() && platform::NameExists(option.data())) {
        Refuse(option, ToolError::OptionNamesFile);
    }
    if (const std::optional<ToolError> named = ParameterNamingFile(args)) {
        Refuse(Argument(args, *named == ToolError::Param1NamesFile ? kParam1 : kParam2), *named);
    }
    if (strictness == Strictness::Strict) {
        RefuseStrictly(args);
    }
}

void RefuseHeader(const Job& job, const MapBuffer& firstBlock, std::optional<std::uint64_t> knownLength,
                  const MapHeaders& headers, Strictness strictness, RunReport& report)
{
    const bool headered = job.pass != Job::Pass::None && job.cellCount != kToEndOfFile;
    if (strictness != Strictness::Strict || !headered) {
        return;
    }
    // A pipe that goes on past its first block holds at least that block's
    // cells: too few cells promised against those is too few against all.
    const bool lengthKnown = knownLength.has_value() || firstBlock.SourceEnded();
    const std::uint64_t length =
        knownLength.value_or(firstBlock.Offset() + static_cast<std::uint64_t>(firstBlock.Bytes().size()));
    const unsigned cellWidth = firstBlock.CellWidth();
    const CellsReport cells = ReportCells(job, cellWidth, length, CellCounts{}, headers);
    const std::uint64_t promised = job.cellCount;
    const bool promisesMore = lengthKnown && cells.held < promised;
    const bool coversLittle = promised < cells.held - cells.held / 2;
    if (!promisesMore && !coversLittle) {
        return;
    }
    report.cells = cells;
    Refuse(report.input, promisesMore ? ToolError::HeaderPromisesMore : ToolError::HeaderCoversLittle);
}

}  // namespace cellnudge
