// SPDX-License-Identifier: MIT
// The notes on how the arguments were read and on the header against the
// file, and the refusals of a run that may not be what was meant.
#include "Terminal.hpp"

#include "Quoting.hpp"
#include "TerminalNote.hpp"
#include "Words.hpp"

#include <system_error>

namespace cellnudge {

// Parameter texts that were not wholly numbers (an empty one given too; a
// PARAM2 left out reads as empty, no surprise), an option that is none of the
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
        if (!reading.wellFormed && reading.given) {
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
        Note(report.input, Grouped{choice.ignoredCount}, " arguments after PARAM2 are ignored, from ",
             Quoted{choice.firstIgnored}, " on");
    }
}

// A header that promises more cells than follow it, or covers less than half
// of them (most of the map then passes unchanged), with both numbers; the
// other program where its header fits the file; the bytes carried through
// after the cells the pass may visit.
void Terminal::TellHeader(const RunReport& report) noexcept
{
    const CellsReport& cells = report.cells;
    TellHeaderFit(report, "");
    if (cells.trailing > 0) {
        Note(report.input, Grouped{cells.trailing}, cells.trailing == 1 ? " byte" : " bytes",
             cells.promised ? " after the cells the header covers" : " after the last whole cell",
             cells.trailing == 1 ? " is" : " are", " carried through unchanged");
    }
}

// The header against the file, each of its notes ended by ending: how a
// strict run refuses it.
void Terminal::TellHeaderFit(const RunReport& report, std::string_view ending) noexcept
{
    const CellsReport& cells = report.cells;
    if (!cells.promised || !cells.header) {
        return;
    }
    const HeaderReport& header = *cells.header;
    const std::uint64_t promised = *cells.promised;
    const bool promisesMore = cells.held < promised;
    if (promisesMore) {
        Note(report.input, "the header (", std::uint64_t{header.width}, " x ", std::uint64_t{header.height},
             ") promises ", Grouped{promised}, promised == 1 ? " cell" : " cells", ", but INPUT holds ",
             Grouped{cells.held}, " after it", ending.empty() ? "; only those were visited" : ending);
    } else if (promised < cells.held - cells.held / 2) {
        Note(report.input, "the header (", std::uint64_t{header.width}, " x ", std::uint64_t{header.height},
             ") covers ", Grouped{promised}, " of the ", Grouped{cells.held}, " cells INPUT holds after it", ending);
    }
    if (cells.otherHeaderFits) {
        const HeaderReport& other = *cells.otherHeaderFits;
        const std::string_view program = ProgramForCellWidth(cells.otherCellWidth);
        Note(report.input, "its length fits the header that ", program, " reads (", std::uint64_t{other.width}, " x ",
             std::uint64_t{other.height}, "): is it a map for ", program, "?");
    }
}

// A run refused before OUTPUT is looked at: the argument, or the header,
// that may not be what was meant. False for any other failure.
bool Terminal::TellRefusal(const RunReport& report) noexcept
{
    const FailureReport& failure = report.failure;
    if (!IsRefusal(failure.code)) {
        return false;
    }
    const auto refused = [this, &failure](std::string_view ending) {
        Note("", RefusedArgument(failure.code), " ", Quoted{failure.path}, " ", ToolErrorWords(failure.code), ending);
    };
    constexpr std::string_view kStrictEnd = ": refused, as CELLNUDGE_STRICT asks; nothing was written";
    switch (static_cast<ToolError>(failure.code.value())) {
    // No refusals: IsRefusal answered for them above.
    case ToolError::ChangedWhileRead:
    case ToolError::CopyStoppedPartWay:
    case ToolError::StageCameBackShort:
    case ToolError::NewFileReplaced:
    case ToolError::NoBytesTaken:
    case ToolError::DescriptorOnInput:
    case ToolError::OutputKeptReplaced:
        break;
    case ToolError::Param1NamesFile:
    case ToolError::Param2NamesFile:
        refused(": a shell pattern may have expanded into more arguments than meant; nothing was written");
        return true;
    case ToolError::OptionNamesFile:
        refused(": an argument before it may be missing; nothing was written");
        return true;
    case ToolError::OptionUnknown:
    case ToolError::Param1NotNumber:
    case ToolError::Param2NotNumber:
    case ToolError::Param2Missing:
    case ToolError::Param2Unused:
    case ToolError::ArgumentsAfterParam2:
        refused(kStrictEnd);
        return true;
    case ToolError::HeaderCoversLittle:
    case ToolError::HeaderPromisesMore:
        TellHeaderFit(report, kStrictEnd);
        return true;
    }
    return false;
}

}  // namespace cellnudge
