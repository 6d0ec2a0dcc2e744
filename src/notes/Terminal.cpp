// SPDX-License-Identifier: MIT
#include "Terminal.hpp"

#include "Quoting.hpp"
#include "TerminalNote.hpp"
#include "Words.hpp"

#include <array>
#include <system_error>

namespace cellnudge {

Terminal::Terminal(std::string_view programName, TerminalPort* port, bool portIsTerminal) noexcept
    : name_(programName), port_(port), progress_(name_, portIsTerminal ? port : nullptr)
{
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
        TellNewMapKept(report);
        TellLeftBehind(report);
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
    // A failure for want of room (a full file system, a quota used up): how
    // much the map needs and how much is free, where that is less and both
    // are known (a device such as /dev/full has no room to tell of).
    if (port_->MeansNoRoom(failure.code) && failure.needed && failure.free && *failure.free < *failure.needed) {
        Note(report.output, "the new map needs ", Grouped{*failure.needed}, " bytes (", BinarySize{*failure.needed},
             "); its file system has ", Grouped{*failure.free}, " bytes (", BinarySize{*failure.free}, ") free");
    }
}

// A run that failed once the whole new map was in OUTPUT (at its flush, or
// the directory's): OUTPUT is not as it was, and a run again would adjust
// the new map.
void Terminal::TellNewMapKept(const RunReport& report) noexcept
{
    if (report.holds == OutputHolds::NewMap) {
        Note("", Quoted{report.output}, " holds the new map all the same, which may not be on the disk yet");
    }
}

// What a signal that ends the run leaves OUTPUT holding, made ready as bytes
// the handler writes: it may not allocate, lock or format.
void Terminal::KeepSignalNote(const RunReport& report) noexcept
{
    SignalNote wanted = SignalNote::None;
    if (report.outcome == RunReport::Outcome::Running) {
        wanted = report.holds == OutputHolds::NewMap        ? SignalNote::NewMap
                 : report.holds == OutputHolds::PartWritten ? SignalNote::PartWritten
                 : report.outputExisted                     ? SignalNote::AsItWas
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
    const std::string_view holds = wanted == SignalNote::NewMap        ? "holds the new map"
                                   : wanted == SignalNote::PartWritten ? "may be part written"
                                   : wanted == SignalNote::NotMade     ? "was not made"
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
