// SPDX-License-Identifier: MIT
// What a run tells a person on standard error, beyond the fixed messages of
// standard output: a progress line on long runs, and short notes where the
// lenient rules did something a person may not have meant, or a failure has
// a file and a reason to name. Every word of them is worded here.
//
// Nothing here allocates: the failure notes are written on the way out of a
// run that may have failed for want of memory.
#pragma once

#include "Progress.hpp"
#include "RunReport.hpp"
#include "Text.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cellnudge {

/// The notes and the progress line of one run. Without a port it shows
/// nothing and costs one test a call.
class Terminal {
public:
    /// programName is put in lower case before every line. A port that is
    /// no terminal (a log) gets the notes alone, a line each: no progress
    /// line is drawn there.
    Terminal(std::string_view programName, TerminalPort* port, bool portIsTerminal = true) noexcept;

    bool On() const noexcept { return port_ != nullptr; }

    /// The program's name as the notes and the version line start with it.
    std::string_view Name() const noexcept { return name_.View(); }

    /// The bytes a signal handler writes, kept up to date for it at any
    /// moment: those that clear the progress line as it is shown, then, while
    /// the run goes on, "interrupted" and what OUTPUT holds.
    const char* ClearBytes() const noexcept { return progress_.ClearBytes(); }
    const std::atomic<std::size_t>* ClearLength() const noexcept { return progress_.ClearLength(); }

    /// Starts the clock of the progress line; totalBytes is the size of the
    /// input, or negative where it is not known. The line names map, in a
    /// terminal columns wide.
    void StartProgress(std::int64_t totalBytes, std::string_view map, std::size_t columns) noexcept
    {
        progress_.Start(totalBytes, map, columns);
    }

    /// Says that bytesDone bytes are done; once a block.
    void Progress(std::uint64_t bytesDone) noexcept { progress_.Progress(bytesDone); }

    /// Tells what the report holds that has not been told: how the job was
    /// chosen and how OUTPUT is written, once each is there; once the run is
    /// over, clears the progress line for good and tells what the pass did,
    /// or the failure once it is filled in. Each part is told once. The note
    /// a signal handler writes follows the report too: what OUTPUT holds
    /// while the run goes on, none once it is over.
    void Tell(const RunReport& report) noexcept;

    /// After the usage text: which parameter is which.
    void TellParameterRoles() noexcept;

    /// The setting of the number of workers (variable) is none of 1 to most;
    /// used is the number the run takes instead.
    void NoteInvalidWorkers(std::string_view variable, std::string_view value, unsigned most, unsigned used) noexcept;

    /// The strict setting (variable) is none of its words; the run is strict.
    void NoteInvalidStrictness(std::string_view variable, std::string_view value, std::string_view words) noexcept;

private:
    void TellChoice(const RunReport& report) noexcept;
    void TellPlan(const RunReport& report) noexcept;
    void TellRenameRefused(const RunReport& report) noexcept;
    void TellLeftBehind(const RunReport& report) noexcept;
    void TellCells(const RunReport& report) noexcept;
    void TellFailure(const RunReport& report) noexcept;
    bool TellRefusal(const RunReport& report) noexcept;
    void TellHeader(const RunReport& report) noexcept;
    void TellHeaderFit(const RunReport& report, std::string_view ending) noexcept;
    void TellNewMapKept(const RunReport& report) noexcept;
    void KeepSignalNote(const RunReport& report) noexcept;

    // One note: the program, the map it is about (none where map is empty),
    // the parts, a line end; a progress line shown is cleared first.
    template <typename... Parts>
    void Note(std::string_view map, const Parts&... parts) noexcept;

    ProgramName name_;
    TerminalPort* port_;
    ProgressLine progress_;
    // The parts of the report told so far.
    bool toldChoice_ = false;
    bool toldPlan_ = false;
    bool toldRename_ = false;
    bool toldEnd_ = false;
    // What the signal note says now.
    enum class SignalNote { None, AsItWas, NotMade, PartWritten, NewMap };
    SignalNote signalNote_ = SignalNote::None;
};

}  // namespace cellnudge
