// SPDX-License-Identifier: MIT
// The progress line of a long run on standard error, and the bytes that a
// signal handler writes to clear it and say what the signal left.
#pragma once

#include "Text.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace cellnudge {

/// The progress line of one run. Without a port it shows nothing.
class ProgressLine {
public:
    /// A run that has gone on this long shows its progress line...
    static constexpr std::uint64_t kQuietMilliseconds = 1000;
    /// ...and redraws it no more often than this.
    static constexpr std::uint64_t kRedrawMilliseconds = 250;
    /// The longest text of a progress line after the map's name.
    static constexpr std::size_t kLongestText = 128;
    /// The most columns the map's name takes, and the widest line drawn: so
    /// the most blanks that clear it.
    static constexpr std::size_t kLongestMap = 256;
    static constexpr std::size_t kWidestLine = ProgramName::kLongest + 2 + kLongestMap + 2 + kLongestText;
    /// The least columns worth giving the map's name: "'...", a character or
    /// two, "'". A narrower terminal gets a line without it.
    static constexpr std::size_t kLeastMapColumns = 8;

    ProgressLine(ProgramName name, TerminalPort* port) noexcept : name_(name), port_(port) {}

    /// The longest note a signal handler writes after clearing the line.
    static constexpr std::size_t kLongestSignalNote = 512;

    /// The bytes a signal handler writes, kept up to date for it at any
    /// moment: those that clear the line as it is shown (none while no line
    /// is), then the signal note. The first Length() of them.
    const char* ClearBytes() const noexcept { return clearBytes_.data(); }
    const std::atomic<std::size_t>* ClearLength() const noexcept { return &clearLength_; }

    /// Sets the note, a whole line, that the signal handler writes after
    /// clearing the line; empty for none. A longer note than fits is none.
    void SetSignalNote(std::string_view note) noexcept;

    /// Starts the clock; totalBytes is the size of the input, or negative
    /// where it is not known. The line names map, shortened so that the line
    /// fits in a terminal columns wide; an empty map is not named.
    void Start(std::int64_t totalBytes, std::string_view map, std::size_t columns) noexcept;

    /// Says that bytesDone bytes are done. Meant to be called once a block:
    /// it reads the clock once.
    void Progress(std::uint64_t bytesDone) noexcept
    {
        if (started_) {
            Tick(bytesDone);
        }
    }

    /// Clears the line, if one is shown, and stops the clock.
    void End() noexcept;

    /// Clears the line, if one is shown, for a note on a line of its own; the
    /// line comes back at its next redraw.
    void Clear() noexcept;

private:
    void Tick(std::uint64_t bytesDone) noexcept;
    void Draw(std::uint64_t bytesDone, std::uint64_t now) noexcept;
    // Sets the bytes a signal handler writes to clear a line of length
    // columns (0: none), and the signal note after them.
    void KeepClearBytes(std::size_t length) noexcept;

    ProgramName name_;
    TerminalPort* port_;
    bool started_ = false;
    std::int64_t totalBytes_ = -1;
    std::string_view map_;
    std::size_t columns_ = 0;
    std::uint64_t startedAt_ = 0;
    std::uint64_t drawnAt_ = 0;
    // The length of the line on the screen; 0 when none is.
    std::size_t shownLength_ = 0;
    // "\r", as many blanks as the line shown is long, "\r" (the line is never
    // wider than kWidestLine), then the note.
    std::array<char, kWidestLine + 2 + kLongestSignalNote> clearBytes_{};
    std::atomic<std::size_t> clearLength_{0};
    std::size_t clearColumns_ = 0;
    std::array<char, kLongestSignalNote> signalNote_{};
    std::size_t signalNoteLength_ = 0;
};

/// The progress line's text (without the program name) for bytesDone bytes
/// of totalBytes (negative: not known) after elapsedMilliseconds, written
/// into line; gives its length.
std::size_t FormatProgress(std::span<char> line, std::uint64_t bytesDone, std::int64_t totalBytes,
                           std::uint64_t elapsedMilliseconds) noexcept;

}  // namespace cellnudge
