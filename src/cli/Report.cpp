// SPDX-License-Identifier: MIT
#include "Report.hpp"

#include "map/Passes.hpp"
#include "platform/Platform.hpp"

#include <optional>

namespace cellnudge {
namespace {

// The notes speak to standard error, read the system's clock and take the
// system's words for its error codes.
class StandardErrorPort final : public TerminalPort {
public:
    void Write(std::string_view text) noexcept override { platform::WriteStandardError(text); }
    std::uint64_t NowMilliseconds() noexcept override { return platform::MonotonicMilliseconds(); }
    std::string_view DescribeError(const std::error_code& code, std::span<char> buffer) noexcept override
    {
        return platform::DescribeError(code, buffer);
    }
};

// Whether a parameter text is the name of something that exists.
bool NamesExistingFile(std::string_view text)
{
    // The texts are whole arguments, so end where the argument does.
    return !text.empty() && platform::NameExists(text.data());
}

}  // namespace

std::string_view Argument(std::span<char* const> args, std::size_t position)
{
    return position < args.size() ? std::string_view{args[position]} : std::string_view{};
}

TerminalPort& SystemPort() noexcept
{
    static StandardErrorPort port;
    return port;
}

ChoiceReport ReportChoice(const JobChoice& choice, std::span<char* const> args)
{
    ChoiceReport report;
    report.made = true;
    report.option = Argument(args, 1);
    report.optionKnown = choice.optionKnown;
    report.readingCount = choice.readingCount;
    for (std::size_t index = 0; index < choice.readingCount; ++index) {
        const ParameterReading& reading = choice.readings[index];
        report.readings[index] = {reading.name, reading.text, reading.value, reading.wellFormed,
                                  NamesExistingFile(reading.text)};
    }
    if (!choice.optionKnown) {
        return report;
    }
    constexpr std::size_t kParam2 = 5;
    if (choice.job.pass == Job::Pass::AddAll && args.size() > kParam2) {
        const std::string_view param2 = Argument(args, kParam2);
        report.unused = ArgumentReport{"PARAM2", param2, 0, true, NamesExistingFile(param2)};
    }
    if (args.size() > kParam2 + 1) {
        report.ignoredCount = args.size() - kParam2 - 1;
        report.firstIgnored = Argument(args, kParam2 + 1);
    }
    return report;
}

CellsReport ReportCells(const Job& job, unsigned cellWidth, std::uint64_t length, const CellCounts& counts)
{
    const std::uint32_t largest = LargestCell(cellWidth);
    return {
        .matching = job.pass == Job::Pass::AddMatching,
        .amount = job.amount,
        .matchValue = job.matchValue,
        .largest = largest,
        .amountChangesNoCell = (static_cast<std::uint32_t>(job.amount) & largest) == 0,
        .valueFitsCell = CellCanHold(cellWidth, job.matchValue),
        .promised = job.cellCount == kToEndOfFile ? std::nullopt : std::optional<std::uint64_t>(job.cellCount),
        .held = CellsHeld(job, cellWidth, length),
        .changed = counts.changed,
        .wrapped = counts.wrapped,
    };
}

}  // namespace cellnudge
