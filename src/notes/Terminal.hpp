// SPDX-License-Identifier: MIT
// What a run tells a person on standard error, beyond the fixed messages of
// standard output: a progress line on long runs, and short notes where the
// lenient rules did something a person may not have meant, or a failure has
// a file and a reason to name.
//
// Nothing here allocates: the failure notes are written on the way out of a
// run that may have failed for want of memory.
#pragma once

#include "failure/Failure.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace cellnudge {

/// The environment variable that turns the notes and the progress line on or
/// off, whatever standard error is.
inline constexpr const char* kNotesVariable = "CELLNUDGE_NOTES";

/// Whether a run shows its notes and progress line: as the variable says
/// ("1", "on", "yes", "true" or "0", "off", "no", "false", in any case),
/// else, unset or saying anything else, when standard error is a terminal.
bool NotesWanted(bool standardErrorIsTerminal, const char* setting);

/// Where a Terminal writes, and the clock it reads: the driver hands it
/// standard error and the system's monotonic clock in a run; tests hand it a
/// string and a hand-set clock.
class TerminalPort {
public:
    virtual void Write(std::string_view text) noexcept = 0;
    virtual std::uint64_t NowMilliseconds() noexcept = 0;

protected:
    TerminalPort() = default;
    ~TerminalPort() = default;
    TerminalPort(const TerminalPort&) = default;
    TerminalPort& operator=(const TerminalPort&) = default;
};

/// The notes and the progress line of one run. Without a port it shows
/// nothing and costs one test a call.
class Terminal {
public:
    /// A run that has gone on this long shows its progress line...
    static constexpr std::uint64_t kQuietMilliseconds = 1000;
    /// ...and redraws it no more often than this.
    static constexpr std::uint64_t kRedrawMilliseconds = 250;

    /// programName is put in lower case before every line.
    Terminal(std::string_view programName, TerminalPort* port);

    bool On() const { return port_ != nullptr; }

    /// The maps the run is about, as the command line names them: every note
    /// names INPUT, or OUTPUT where it is about OUTPUT. The texts must outlive
    /// the terminal.
    void NameMaps(std::string_view input, std::string_view output) noexcept
    {
        input_ = input;
        output_ = output;
    }

    /// The bytes that clear the progress line as it is shown, kept up to date
    /// for a signal handler that may write them at any moment: the first
    /// ClearLength() of them, none while no line is shown.
    const char* ClearBytes() const noexcept { return clearBytes_.data(); }
    const std::atomic<std::size_t>* ClearLength() const noexcept { return &clearLength_; }

    /// Starts the clock of the progress line; totalBytes is the size of the
    /// input, or negative where it is not known.
    void StartProgress(std::int64_t totalBytes) noexcept;

    /// Says that bytesDone bytes are done. Meant to be called once a block:
    /// it reads the clock once.
    void Progress(std::uint64_t bytesDone) noexcept
    {
        if (progressStarted_) {
            Tick(bytesDone);
        }
    }

    /// Clears the progress line, if one is shown, and stops the clock.
    void EndProgress() noexcept;

    /// OPTION is none of the four, so INPUT is copied unchanged.
    void NoteUnknownOption(std::string_view option) noexcept;

    /// A parameter text that was not wholly a number, and its value.
    void NoteParameter(std::string_view name, std::string_view text, std::int32_t value) noexcept;

    /// An argument that the option does not use: PARAM2 of -i or -iw.
    void NoteUnused(std::string_view name, std::string_view text, std::string_view option) noexcept;

    /// count arguments after PARAM2, which every option ignores; first is the
    /// first of them.
    void NoteIgnored(std::size_t count, std::string_view first) noexcept;

    /// A parameter text that is the name of an existing file, as a shell
    /// pattern that matched more files than meant leaves it.
    void NoteNamesFile(std::string_view name, std::string_view text) noexcept;

    /// What the pass did: changed cells changed, wrapped of them past
    /// largest (upward) or below 0.
    void NoteCellsChanged(std::uint64_t changed, std::uint64_t wrapped, bool upward, std::uint32_t largest) noexcept;

    /// A -m or -mw run that found no cell holding value; largest is the
    /// largest value a cell holds, said where value is past it or below 0.
    void NoteNoCellHolds(std::int32_t value, std::uint32_t largest) noexcept;

    /// An amount that is a whole multiple of the cell range.
    void NoteAmountChangesNoCell(std::int32_t amount) noexcept;

    /// A map whose header or length leaves no cell to visit.
    void NoteNoCellVisited() noexcept;

    /// After the usage text: which parameter is which.
    void NoteParameterRoles() noexcept;

    /// A header that promises more cells than follow it in the file.
    void NoteMissingCells(std::uint64_t promisedCells, std::uint64_t heldCells) noexcept;

    /// The setting of the number of workers (variable) is none of 1 to most;
    /// used is the number the run takes instead.
    void NoteInvalidWorkers(std::string_view variable, std::string_view value, unsigned most, unsigned used) noexcept;

    /// OUTPUT is written directly, so a failure part way leaves it part
    /// written; reason says why no temporary file could be made.
    void NoteDirectWrite(std::string_view path, std::string_view reason) noexcept;

    /// A failure raised by the run, with the system's text for its code.
    void NoteFailure(const Failure& failure, std::string_view reason) noexcept;

    /// A failed action, the file it was on (may be empty) and the system's reason.
    void NoteFailure(Action action, std::string_view file, std::string_view reason) noexcept;

    /// A failure with nothing more to say than text.
    void NoteFailure(std::string_view text) noexcept;

private:
    void Tick(std::uint64_t bytesDone) noexcept;
    void Draw(std::uint64_t bytesDone, std::uint64_t now) noexcept;
    // Clears the progress line, if one is shown, for a note on a line of its
    // own; the line comes back at its next redraw.
    void ClearLine() noexcept;
    // Sets the bytes a signal handler writes to clear a line of length
    // columns (0: none).
    void KeepClearBytes(std::size_t length) noexcept;
    // The program's name, as the notes start with it.
    std::string_view ProgramName() const noexcept { return {name_.data(), nameLength_}; }

    std::array<char, 24> name_{};
    std::size_t nameLength_ = 0;
    TerminalPort* port_;
    bool progressStarted_ = false;
    std::int64_t totalBytes_ = -1;
    std::uint64_t startedAt_ = 0;
    std::uint64_t drawnAt_ = 0;
    // The length of the progress line on the screen; 0 when none is.
    std::size_t shownLength_ = 0;
    std::string_view input_;
    std::string_view output_;
    // "\r", as many blanks as the line shown is long, "\r"; the progress line
    // is never longer than the program's name, ": " and its text.
    std::array<char, 24 + 2 + 128 + 2> clearBytes_{};
    std::atomic<std::size_t> clearLength_{0};
};

/// The progress line's text (without the program name) for bytesDone bytes
/// of totalBytes (negative: not known) after elapsedMilliseconds, written
/// into line; gives its length.
std::size_t FormatProgress(std::span<char> line, std::uint64_t bytesDone, std::int64_t totalBytes,
                           std::uint64_t elapsedMilliseconds) noexcept;

/// The words for an action in "cannot ACTION 'FILE'".
std::string_view ActionWords(Action action) noexcept;

}  // namespace cellnudge
