// SPDX-License-Identifier: MIT
#include "Terminal.hpp"

#include "Quoting.hpp"
#include "Words.hpp"

#include <array>

namespace cellnudge {

Terminal::Terminal(std::string_view programName, TerminalPort* port, bool portIsTerminal) noexcept
    : name_(programName), port_(port), progress_(name_, portIsTerminal ? port : nullptr)
{
}

template <typename... Parts>
void Terminal::Note(std::string_view map, const Parts&... parts) noexcept
{
    progress_.Clear();
    std::array<char, 256> buffer{};
    LineText line(buffer, port_);
    line << name_.View() << ": ";
    if (!map.empty()) {
        line << Quoted{map} << ": ";
    }
    (line << ... << parts) << '\n';
}

void Terminal::Tell(const RunReport& report) noexcept
{
    if (!On()) {
        return;
    }
    if (report.choice.made && !toldChoice_) {
        toldChoice_ = true;
        TellChoice(report);
    }
    if (report.plan.made && !toldPlan_) {
        toldPlan_ = true;
        TellPlan(report);
    }
    if (report.outcome == RunReport::Outcome::Running) {
        return;
    }
    progress_.End();
    if (report.outcome == RunReport::Outcome::Succeeded && !toldEnd_) {
        toldEnd_ = true;
        TellCells(report);
    }
    if (report.outcome == RunReport::Outcome::Failed && report.failure.kind != FailureReport::Kind::None && !toldEnd_) {
        toldEnd_ = true;
        TellFailure(report);
    }
}

// Parameter texts that were not wholly numbers (an empty one is what a
// PARAM2 left out reads as, no surprise), an option that is none of the
// four, and the signs of a shell pattern that matched more files than meant
// (`-i *.map 250` run as `-i a.map b.map c.map 250`): an argument the option
// does not use, or a parameter text that names a file.
void Terminal::TellChoice(const RunReport& report) noexcept
{
    const ChoiceReport& choice = report.choice;
    const auto namesFile = [this, &report](const ArgumentReport& argument) {
        if (argument.namesFile) {
            Note(report.input, argument.name, " ", Quoted{argument.text},
                 " names a file: was a pattern expanded into more arguments than meant?");
        }
    };
    for (std::size_t index = 0; index < choice.readingCount; ++index) {
        const ArgumentReport& reading = choice.readings[index];
        if (!reading.wellFormed && !reading.text.empty()) {
            Note(report.input, reading.name, " ", Quoted{reading.text}, " was read as ", reading.value);
        }
        namesFile(reading);
    }
    if (!choice.optionKnown) {
        Note(report.input, "OPTION ", Quoted{choice.option},
             " is none of -i, -m, -iw, -mw: OUTPUT is an unchanged copy of INPUT");
        return;
    }
    if (choice.unused) {
        Note(report.input, choice.unused->name, " ", Quoted{choice.unused->text}, " is not used by ", choice.option);
        namesFile(*choice.unused);
    }
    if (choice.ignoredCount == 1) {
        Note(report.input, "1 argument after PARAM2 is ignored: ", Quoted{choice.firstIgnored});
    } else if (choice.ignoredCount > 1) {
        Note(report.input, std::uint64_t{choice.ignoredCount}, " arguments after PARAM2 are ignored, from ",
             Quoted{choice.firstIgnored}, " on");
    }
}

// A direct write, which a failure part way leaves part written.
void Terminal::TellPlan(const RunReport& report) noexcept
{
    if (report.plan.whyDirect != DirectReason::None) {
        Note("", "writing ", Quoted{report.output}, " directly, not through a temporary file (",
             DirectWriteWords(report.plan.whyDirect), "): a failure part way leaves it part written");
    }
}

// A header that promises more cells than follow it, then how many cells
// changed and wrapped, or why none did.
void Terminal::TellCells(const RunReport& report) noexcept
{
    if (!report.choice.optionKnown) {
        return;
    }
    const CellsReport& cells = report.cells;
    if (cells.promised && cells.held < *cells.promised) {
        Note(report.input, "the header promises ", *cells.promised, " cells, but INPUT holds ", cells.held,
             " after it; only those were visited");
    }
    // A value to match past the cell range, or below 0, is in no cell.
    const bool matchable = !cells.matching || cells.valueFitsCell;
    const bool noneVisited = cells.promised == std::uint64_t{0} || cells.held == 0;
    const std::int32_t value = cells.matchValue;
    const std::string_view changedWords = cells.changed == 1 ? " cell changed" : " cells changed";
    if (cells.amountChangesNoCell) {
        Note(report.input, "an amount of ", cells.amount, " changes no cell");
    } else if (matchable && noneVisited) {
        Note(report.input, "the map holds no cell to change");
    } else if (!matchable || cells.changed == 0) {
        if (value < 0 || static_cast<std::uint32_t>(value) > cells.largest) {
            Note(report.input, "no cell holds ", value, " (a cell holds 0 to ", std::uint64_t{cells.largest}, ")");
        } else {
            Note(report.input, "no cell holds ", value);
        }
    } else if (cells.wrapped == 0) {
        Note(report.input, cells.changed, changedWords);
    } else if (cells.amount > 0) {
        Note(report.input, cells.changed, changedWords, ", ", cells.wrapped, " wrapped past ",
             std::uint64_t{cells.largest});
    } else {
        Note(report.input, cells.changed, changedWords, ", ", cells.wrapped, " wrapped below 0");
    }
}

// What failed, on which file, and why: the tools' own words for their codes,
// else the system's, else the code's number.
void Terminal::TellFailure(const RunReport& report) noexcept
{
    const FailureReport& failure = report.failure;
    switch (failure.kind) {
    case FailureReport::Kind::Raised:
        break;
    case FailureReport::Kind::OutOfMemory:
        Note(report.input, "cannot allocate memory");
        return;
    case FailureReport::Kind::None:
    case FailureReport::Kind::Unknown:
        Note(report.input, "the run failed");
        return;
    }
    // A failure on INPUT or OUTPUT as named names its map already; one on
    // another file (a directory, a link's target, a new file) is OUTPUT's.
    const bool namesMap = failure.path == report.input || failure.path == report.output;
    const std::string_view map = namesMap ? std::string_view{} : report.output;
    const std::string_view action = ActionWords(failure.action);
    std::array<char, 256> buffer{};
    std::string_view reason = ToolErrorWords(failure.code);
    if (reason.empty()) {
        reason = port_->DescribeError(failure.code, buffer);
    }
    if (reason.empty()) {
        Note(map, "cannot ", action, " ", Quoted{failure.path}, ": error ", std::int32_t{failure.code.value()});
    } else {
        Note(map, "cannot ", action, " ", Quoted{failure.path}, ": ", reason);
    }
}

void Terminal::TellParameterRoles() noexcept
{
    if (!On()) {
        return;
    }
    std::array<char, 128> buffer{};
    LineText line(buffer, port_);
    line << "PARAM1 is the amount added; PARAM2 the cell value selected by -m and -mw\n";
}

}  // namespace cellnudge
