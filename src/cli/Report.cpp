// SPDX-License-Identifier: MIT
#include "Report.hpp"

#include "map/Passes.hpp"
#include "parse/HexUnit.hpp"
#include "platform/Platform.hpp"

#include <algorithm>
#include <optional>

namespace cellnudge {
namespace {

// The notes speak to standard error, read the system's clock and take the
// system's words for its error codes and what they mean.
class StandardErrorPort final : public TerminalPort {
public:
    void Write(std::string_view text) noexcept override { platform::WriteStandardError(text); }
    std::uint64_t NowMilliseconds() noexcept override { return platform::MonotonicMilliseconds(); }
    std::string_view DescribeError(const std::error_code& code, std::span<char> buffer) noexcept override
    {
        return platform::DescribeError(code, buffer);
    }
    bool MeansNoRoom(const std::error_code& code) noexcept override { return platform::MeansNoRoom(code); }
};

// Whether a parameter text is the name of something that exists.
bool NamesExistingFile(std::string_view text)
{
    // The texts are whole arguments, so end where the argument does.
    return !text.empty() && platform::NameExists(text.data());
}

// Whether the cells a header promises lie within the whole cells that a file
// of length bytes holds after it, and cover at least half of them.
bool HeaderFits(const HeaderReport& header, unsigned cellWidth, std::uint64_t length)
{
    const std::uint64_t headerBytes = 2 * std::uint64_t{cellWidth};
    const std::uint64_t held = length > headerBytes ? (length - headerBytes) / cellWidth : 0;
    const std::uint64_t promised = std::uint64_t{header.width} * header.height;
    return promised > 0 && promised <= held && promised >= held - held / 2;
}

}  // namespace

std::size_t TerminalColumns()
{
    // COLUMNS first, as a person or a script may set it; then what the
    // terminal says.
    constexpr std::size_t kUsual = 80;
    constexpr std::size_t kWidest = 10000;
    const char* const setting = platform::EnvironmentValue("COLUMNS");
    std::size_t columns = 0;
    for (const char* digit = setting; setting != nullptr && *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9' || columns > kWidest) {
            columns = 0;
            break;
        }
        columns = columns * 10 + static_cast<std::size_t>(*digit - '0');
    }
    if (columns > 0) {
        return columns;
    }
    return std::min(platform::StandardErrorColumns().value_or(kUsual), kWidest);
}

std::string_view Argument(std::span<char* const> args, std::size_t position)
{
    return position < args.size() ? std::string_view{args[position]} : std::string_view{};
}

TerminalPort& SystemPort() noexcept
{
    static StandardErrorPort port;
    return port;
}

ChoiceReport ReportChoice(const JobChoice& choice, std::span<char* const> args, ParameterNames names)
{
    const auto namesExistingFile = [names](std::string_view text) {
        return names == ParameterNames::LookedAt && NamesExistingFile(text);
    };
    ChoiceReport report;
    report.made = true;
    report.option = Argument(args, 1);
    report.optionKnown = choice.optionKnown;
    report.readingCount = choice.readingCount;
    for (std::size_t index = 0; index < choice.readingCount; ++index) {
        const ParameterReading& reading = choice.readings[index];
        // PARAM1 is the fourth argument, PARAM2 the fifth.
        const std::size_t position = reading.name == "PARAM1" ? 4 : 5;
        report.readings[index] = {
            reading.name,          reading.text, reading.value, reading.wellFormed, namesExistingFile(reading.text),
            args.size() > position};
    }
    if (!choice.optionKnown) {
        return report;
    }
    constexpr std::size_t kParam2 = 5;
    if (choice.job.pass == Job::Pass::AddAll && args.size() > kParam2) {
        const std::string_view param2 = Argument(args, kParam2);
        report.unused = ArgumentReport{"PARAM2", param2, 0, true, namesExistingFile(param2)};
    }
    if (args.size() > kParam2 + 1) {
        report.ignoredCount = args.size() - kParam2 - 1;
        report.firstIgnored = Argument(args, kParam2 + 1);
    }
    return report;
}

std::optional<ToolError> ParameterNamingFile(std::span<char* const> args)
{
    constexpr std::size_t kParam1 = 4;
    for (const std::size_t position : {kParam1, kParam1 + 1}) {
        const std::string_view text = Argument(args, position);
        if (!hexunit::ReadParam(text).wellFormed && NamesExistingFile(text)) {
            return position == kParam1 ? ToolError::Param1NamesFile : ToolError::Param2NamesFile;
        }
    }
    return std::nullopt;
}

MapHeaders HeadersOf(const MapBuffer& firstBlock)
{
    // The fields little-endian, bytes past the block's end as 0, as
    // ReadHeader reads them.
    const std::span<const std::byte> bytes = firstBlock.Bytes();
    const auto byteAt = [&bytes](std::size_t index) {
        return index < bytes.size() ? std::to_integer<std::uint32_t>(bytes[index]) : 0U;
    };
    const HeaderReport wide{byteAt(0) | byteAt(1) << 8, byteAt(2) | byteAt(3) << 8};
    const HeaderReport narrow{byteAt(0), byteAt(1)};
    return firstBlock.CellWidth() == 1 ? MapHeaders{narrow, wide} : MapHeaders{wide, narrow};
}

CellsReport ReportCells(const Job& job, unsigned cellWidth, std::uint64_t length, const CellCounts& counts,
                        const MapHeaders& headers)
{
    const std::uint32_t largest = LargestCell(cellWidth);
    const std::uint64_t held = CellsHeld(job, cellWidth, length);
    const bool headered = job.cellCount != kToEndOfFile;
    // The bytes past the last cell the pass may visit.
    const std::uint64_t visited = headered ? std::min(held, job.cellCount) : held;
    const std::uint64_t trailing = length > job.firstCell ? length - job.firstCell - visited * cellWidth : 0;
    const unsigned otherWidth = cellWidth == 1 ? 2 : 1;
    std::optional<HeaderReport> header;
    std::optional<HeaderReport> otherFits;
    if (headered) {
        header = headers.own;
        if (!HeaderFits(headers.own, cellWidth, length) && HeaderFits(headers.other, otherWidth, length)) {
            otherFits = headers.other;
        }
    }
    return {
        .matching = job.pass == Job::Pass::AddMatching,
        .amount = job.amount,
        .matchValue = job.matchValue,
        .largest = largest,
        .amountChangesNoCell = (static_cast<std::uint32_t>(job.amount) & largest) == 0,
        .valueFitsCell = CellCanHold(cellWidth, job.matchValue),
        .promised = job.cellCount == kToEndOfFile ? std::nullopt : std::optional<std::uint64_t>(job.cellCount),
        .held = held,
        .header = header,
        .otherCellWidth = otherWidth,
        .otherHeaderFits = otherFits,
        .trailing = trailing,
        .changed = counts.changed,
        .wrapped = counts.wrapped,
    };
}

}  // namespace cellnudge
