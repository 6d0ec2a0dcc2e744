// SPDX-License-Identifier: MIT
#include "Terminal.hpp"

#include "Quoting.hpp"
#include "Words.hpp"

#include <array>
#include <system_error>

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

void Terminal::NoteInvalidWorkers(std::string_view variable, std::string_view value, unsigned most,
                                  unsigned used) noexcept
{
    if (On()) {
        Note("", variable, " ", Quoted{value}, " is none of 1 to ", std::uint64_t{most}, ": the number of workers is ",
             std::uint64_t{used});
    }
}

void Terminal::NoteInvalidStrictness(std::string_view variable, std::string_view value, std::string_view words) noexcept
{
    if (On()) {
        Note("", variable, " ", Quoted{value}, " is none of ", words, ": the run is strict");
    }
}

void Terminal::Tell(const RunReport& report) noexcept
{
    if (!On()) {
        return;
    }
    KeepSignalNote(report);
    if (report.choice.made && !toldChoice_) {
        toldChoice_ = true;
        TellChoice(report);
    }
    if (report.plan.made && !toldPlan_) {
        toldPlan_ = true;
        TellPlan(report);
    }
    if (report.renameRefusal && !toldRename_) {
        toldRename_ = true;
        TellRenameRefused(report);
    }
    if (report.outcome == RunReport::Outcome::Running) {
        return;
    }
    progress_.End();
    if (report.outcome == RunReport::Outcome::Succeeded && !toldEnd_) {
        toldEnd_ = true;
        TellCells(report);
        TellLeftBehind(report);
    }
    if (report.outcome == RunReport::Outcome::Failed && report.failure.kind != FailureReport::Kind::None && !toldEnd_) {
        toldEnd_ = true;
        TellFailure(report);
        TellLeftBehind(report);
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
        Note(report.input, Grouped{choice.ignoredCount}, " arguments after PARAM2 are ignored, from ",
             Quoted{choice.firstIgnored}, " on");
    }
}

// A direct write, which a failure part way leaves part written: while the
// map is read, or only while a whole new map is copied in.
void Terminal::TellPlan(const RunReport& report) noexcept
{
    const PlanReport& plan = report.plan;
    if (plan.whyDirect == DirectReason::None) {
        return;
    }
    if (plan.stage == Stage::Staged) {
        Note("", "writing ", Quoted{report.output},
             " directly once the new map is whole, not through a temporary file (", DirectWriteWords(plan.whyDirect),
             "): a failure while it is copied in leaves it part written");
    } else if (const std::string_view unstaged = UnstagedWords(plan.stage); !unstaged.empty()) {
        Note("", "writing ", Quoted{report.output}, " directly as the map is read, not through a temporary file (",
             DirectWriteWords(plan.whyDirect), "; ", unstaged, "): a failure part way leaves it part written");
    } else {
        Note("", "writing ", Quoted{report.output}, " directly, not through a temporary file (",
             DirectWriteWords(plan.whyDirect), "): a failure part way leaves it part written");
    }
}

// A rename over OUTPUT that the directory refused without having said so
// (its flags do not show through FUSE or a network file system): the whole
// new map is copied into OUTPUT itself, which a failure then leaves part
// written.
void Terminal::TellRenameRefused(const RunReport& report) noexcept
{
    std::array<char, 256> buffer{};
    const std::string_view reason = port_->DescribeError(*report.renameRefusal, buffer);
    Note("", "the rename of the new file onto ", Quoted{report.output}, " was refused (",
         reason.empty() ? std::string_view{"error"} : reason,
         "): writing it directly from the new file; a failure while it is copied in leaves it part written");
}

// Each name of the run's that the system refused to remove, whatever the
// outcome: nothing else would tell of it.
void Terminal::TellLeftBehind(const RunReport& report) noexcept
{
    for (std::size_t index = 0; index < report.leftBehindCount; ++index) {
        const LeftBehindReport& left = report.leftBehind[index];
        std::array<char, 256> buffer{};
        const std::string_view reason = port_->DescribeError(left.code, buffer);
        if (reason.empty()) {
            Note("", Quoted{left.path}, " is left behind: cannot remove it: error ", std::int32_t{left.code.value()});
        } else {
            Note("", Quoted{left.path}, " is left behind: cannot remove it: ", reason);
        }
    }
}

// What the header says against the file, then how many cells changed and
// wrapped, or why none did.
void Terminal::TellCells(const RunReport& report) noexcept
{
    if (!report.choice.optionKnown) {
        return;
    }
    const CellsReport& cells = report.cells;
    TellHeader(report);
    // A value to match past the cell range, or below 0, is in no cell.
    const bool matchable = !cells.matching || cells.valueFitsCell;
    const bool noneVisited = cells.promised == std::uint64_t{0} || cells.held == 0;
    const std::int32_t value = cells.matchValue;
    // Onto a device that keeps nothing, the run only counts.
    const bool counted = report.outputKeeps == OutputKeeps::Nothing;
    const std::string_view changedWords = cells.changed == 1 ? (counted ? " cell would change" : " cell changed")
                                                             : (counted ? " cells would change" : " cells changed");
    const std::string_view wrappedWords = counted ? " would wrap" : " wrapped";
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
        Note(report.input, Grouped{cells.changed}, changedWords);
    } else if (cells.amount > 0) {
        Note(report.input, Grouped{cells.changed}, changedWords, ", ", Grouped{cells.wrapped}, wrappedWords, " past ",
             std::uint64_t{cells.largest});
    } else {
        Note(report.input, Grouped{cells.changed}, changedWords, ", ", Grouped{cells.wrapped}, wrappedWords,
             " below 0");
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
             ") promises ", Grouped{promised}, " cells, but INPUT holds ", Grouped{cells.held}, " after it",
             ending.empty() ? "; only those were visited" : ending);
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
    if (TellRefusal(report)) {
        return;
    }
    // A failure on INPUT or OUTPUT as named names its map already; one on
    // another file (a directory, a link's target, a new file) is OUTPUT's.
    const bool namesMap = failure.path == report.input || failure.path == report.output;
    const std::string_view map = namesMap ? std::string_view{} : report.output;
    // An open is of INPUT, to be read, until INPUT is open; after that an
    // open of OUTPUT's name is OUTPUT's, to be written.
    std::string_view action = ActionWords(failure.action);
    if (failure.action == Action::Open) {
        if (failure.path == report.input && report.step == RunReport::Step::OpeningInput) {
            action = "read";
        } else if (failure.path == report.output && report.step == RunReport::Step::InputOpen) {
            action = "write";
        }
    }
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
    // A disk without room for the map: how much it needs and how much is
    // free, where that is less (a device such as /dev/full has no room to
    // tell of).
    const bool writing = failure.action == Action::Write || failure.action == Action::Reserve ||
                         failure.action == Action::Copy || failure.action == Action::Create;
    const bool noRoom = writing || failure.code == std::errc::no_space_on_device;
    if (noRoom && failure.needed && failure.free && *failure.free < *failure.needed) {
        Note(report.output, "the new map needs ", Grouped{*failure.needed}, " bytes (", BinarySize{*failure.needed},
             "); its file system has ", Grouped{*failure.free}, " bytes (", BinarySize{*failure.free}, ") free");
    }
}

// A run refused before OUTPUT is looked at: the argument, or the header,
// that may not be what was meant. False for any other failure.
bool Terminal::TellRefusal(const RunReport& report) noexcept
{
    const FailureReport& failure = report.failure;
    if (failure.code.category() != ToolCategory()) {
        return false;
    }
    const auto refused = [this, &failure](std::string_view ending) {
        Note("", RefusedArgument(failure.code), " ", Quoted{failure.path}, " ", ToolErrorWords(failure.code), ending);
    };
    constexpr std::string_view kStrictEnd = ": refused, as CELLNUDGE_STRICT asks; nothing was written";
    switch (static_cast<ToolError>(failure.code.value())) {
    case ToolError::ChangedWhileRead:
    case ToolError::CopyStoppedPartWay:
    case ToolError::StageCameBackShort:
    case ToolError::NewFileReplaced:
    case ToolError::NoBytesTaken:
        return false;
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

// What a signal that ends the run leaves OUTPUT holding, made ready as bytes
// the handler writes: it may not allocate, lock or format.
void Terminal::KeepSignalNote(const RunReport& report) noexcept
{
    SignalNote wanted = SignalNote::None;
    if (report.outcome == RunReport::Outcome::Running) {
        wanted = report.holds == OutputHolds::PartWritten ? SignalNote::PartWritten
                 : report.outputExisted                   ? SignalNote::AsItWas
                                                          : SignalNote::NotMade;
    }
    if (wanted == signalNote_) {
        return;
    }
    signalNote_ = wanted;
    std::array<char, ProgressLine::kLongestSignalNote> buffer{};
    LineText line(buffer);
    const auto say = [&line, this](const auto&... parts) {
        ((line << name_.View() << ": interrupted; ") << ... << parts) << '\n';
    };
    if (wanted == SignalNote::None) {
        progress_.SetSignalNote({});
        return;
    }
    const std::string_view holds = wanted == SignalNote::PartWritten ? "may be part written"
                                   : wanted == SignalNote::NotMade   ? "was not made"
                                                                     : "is as it was";
    say(Quoted{report.output}, " ", holds);
    // A name too long for the note: OUTPUT is named by its role.
    if (line.Overflowed()) {
        LineText shorter(buffer);
        shorter << name_.View() << ": interrupted; OUTPUT " << holds << '\n';
        progress_.SetSignalNote({buffer.data(), shorter.Length()});
        return;
    }
    progress_.SetSignalNote({buffer.data(), line.Length()});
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
