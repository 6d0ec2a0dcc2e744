// SPDX-License-Identifier: MIT
// What one run did, as the driver records it and the notes tell it: how the
// parameters were read, the signs of a shell pattern that matched more files
// than meant, why OUTPUT is written directly, what the pass did to the cells,
// and how the run ended. Views and numbers only: filling it allocates nothing.
#pragma once

#include "failure/Failure.hpp"
#include "output/OutputPolicy.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace cellnudge {

/// How one argument was read, and whether it names an existing file.
struct ArgumentReport {
    std::string_view name;
    std::string_view text;
    std::int32_t value = 0;
    /// The text is wholly a number that the value stands for.
    bool wellFormed = true;
    bool namesFile = false;
    /// The argument is on the command line, if only as an empty text; a
    /// PARAM2 left out is not.
    bool given = true;
};

/// How the job was chosen from the command line.
struct ChoiceReport {
    bool made = false;
    std::string_view option;
    /// OPTION is one of the four; when it is not, no pass runs.
    bool optionKnown = true;
    /// The parameter texts converted, in the order they were.
    std::array<ArgumentReport, 2> readings{};
    std::size_t readingCount = 0;
    /// PARAM2 given to an option that uses none (-i, -iw).
    std::optional<ArgumentReport> unused;
    /// The arguments after PARAM2, which every option ignores, and the first.
    std::size_t ignoredCount = 0;
    std::string_view firstIgnored;
};

/// How OUTPUT is to be written.
struct PlanReport {
    bool made = false;
    /// Why OUTPUT is written directly rather than replaced; None where it is not.
    DirectReason whyDirect = DirectReason::None;
    /// Where a direct write writes the new map first, or why it does not.
    Stage stage = Stage::None;
};

/// The two fields of a map's header as read.
struct HeaderReport {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

/// What the pass was to do to the cells, and what it did.
struct CellsReport {
    /// The pass changes only the cells that hold matchValue (-m, -mw).
    bool matching = false;
    std::int32_t amount = 0;
    std::int32_t matchValue = 0;
    /// The largest value a cell holds.
    std::uint32_t largest = 0;
    /// The amount is a whole multiple of the cell range.
    bool amountChangesNoCell = false;
    /// Some cell can hold matchValue.
    bool valueFitsCell = true;
    /// The cells the header promises; none for a map without a header.
    std::optional<std::uint64_t> promised;
    /// How many whole cells OUTPUT holds from the job's first cell on.
    std::uint64_t held = 0;
    /// The header read (with promised); none for a map without a header.
    std::optional<HeaderReport> header;
    /// The other program's cell width, and the header it reads from the
    /// same bytes where that covers at least half the whole cells it finds
    /// after it and promises no more than it finds; none where it does not.
    unsigned otherCellWidth = 0;
    std::optional<HeaderReport> otherHeaderFits;
    /// The bytes after the cells the pass may visit, carried through as
    /// they are: past the header's cells, or a last partial cell.
    std::uint64_t trailing = 0;
    std::uint64_t changed = 0;
    /// Of the cells changed, those that wrapped past the largest value or below 0.
    std::uint64_t wrapped = 0;
};

/// What ended a failed run.
struct FailureReport {
    enum class Kind {
        /// Not known yet.
        None,
        /// A Failure: an action, the file it was on, the system's code.
        Raised,
        OutOfMemory,
        /// Anything else thrown.
        Unknown,
    };
    Kind kind = Kind::None;
    Action action = Action::Open;
    std::string_view path;
    std::error_code code;
    /// For a failure to write: the bytes the new map needs, and those free on
    /// the file system it was written to, where each is known.
    std::optional<std::uint64_t> needed;
    std::optional<std::uint64_t> free;
};

/// A name of the run's that the system refused to remove, and why.
struct LeftBehindReport {
    std::string_view path;
    std::error_code code;
};

/// What OUTPUT holds if a signal ends the run now.
enum class OutputHolds {
    /// What it held before the run (or still nothing).
    AsItWas,
    /// OUTPUT itself is being written: some of the new map may be there.
    PartWritten,
    /// The whole new map, though maybe not on the disk yet.
    NewMap,
};

/// What OUTPUT keeps of what a run writes to it.
enum class OutputKeeps {
    /// The map: a file, or a device or pipe that takes it.
    Map,
    /// Nothing: the null device, onto which a run only counts the cells.
    Nothing,
};

/// One run, filled in as it goes.
struct RunReport {
    enum class Outcome { Running, Succeeded, Failed };
    /// How far the run has come: an open that fails before INPUT is open is
    /// INPUT's, to be read; one after it, of OUTPUT's name, is OUTPUT's.
    enum class Step { OpeningInput, InputOpen };

    /// The maps as the command line names them.
    std::string_view input;
    std::string_view output;
    OutputKeeps outputKeeps = OutputKeeps::Map;
    Step step = Step::OpeningInput;
    /// OUTPUT named something when the run started.
    bool outputExisted = true;
    OutputHolds holds = OutputHolds::AsItWas;
    ChoiceReport choice;
    PlanReport plan;
    /// Why the rename of the whole new file over OUTPUT was refused, where
    /// it was and OUTPUT is written itself from that file instead.
    std::optional<std::error_code> renameRefusal;
    /// The names the run made that stay, where the system refused to
    /// remove them.
    std::array<LeftBehindReport, 2> leftBehind{};
    std::size_t leftBehindCount = 0;
    /// Filled once the run has succeeded, or a strict run has refused its
    /// header.
    CellsReport cells;
    Outcome outcome = Outcome::Running;
    FailureReport failure;
};

}  // namespace cellnudge
