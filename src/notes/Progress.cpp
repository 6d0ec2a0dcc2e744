// SPDX-License-Identifier: MIT
#include "Progress.hpp"

#include "Quoting.hpp"

#include <algorithm>

namespace cellnudge {
namespace {

// Two digits, with a leading zero.
LineText& TwoDigits(LineText& text, std::uint64_t number)
{
    return text << (number < 10 ? "0" : "") << number;
}

// seconds as M:SS, or H:MM:SS from an hour on.
LineText& Duration(LineText& text, std::uint64_t seconds)
{
    if (seconds >= 3600) {
        text << seconds / 3600 << ":";
        TwoDigits(text, seconds / 60 % 60) << ":";
        return TwoDigits(text, seconds % 60);
    }
    text << seconds / 60 << ":";
    return TwoDigits(text, seconds % 60);
}

// Blanks from column from up to column to.
void Blanks(LineText& line, std::size_t from, std::size_t to)
{
    for (std::size_t column = from; column < to; ++column) {
        line << ' ';
    }
}

}  // namespace

void ProgressLine::Start(std::int64_t totalBytes, std::string_view map, std::size_t columns) noexcept
{
    if (port_ == nullptr) {
        return;
    }
    started_ = true;
    totalBytes_ = totalBytes;
    map_ = map;
    columns_ = std::min(columns, kWidestLine);
    startedAt_ = port_->NowMilliseconds();
}

void ProgressLine::Tick(std::uint64_t bytesDone) noexcept
{
    const std::uint64_t now = port_->NowMilliseconds();
    if (now - startedAt_ < kQuietMilliseconds) {
        return;
    }
    if (shownLength_ > 0 && now - drawnAt_ < kRedrawMilliseconds) {
        return;
    }
    Draw(bytesDone, now);
}

void ProgressLine::Draw(std::uint64_t bytesDone, std::uint64_t now) noexcept
{
    std::array<char, kLongestText> text{};
    const std::size_t length = FormatProgress(text, bytesDone, totalBytes_, now - startedAt_);
    // The map's name in what the rest leaves of the terminal's width, short
    // of its last column (a line that fills it wraps on some terminals).
    const std::size_t rest = name_.View().size() + 2 + 2 + length;
    const std::size_t room = std::min(columns_ > rest ? columns_ - 1 - rest : 0, kLongestMap);
    const QuotedWithin map{map_, room};
    const bool mapShown = !map_.empty() && room >= kLeastMapColumns;
    const std::size_t drawnLength = mapShown ? rest + QuotedColumns(map) : rest - 2;
    // A line longer than the one shown is made clearable before it is drawn.
    if (drawnLength > shownLength_) {
        KeepClearBytes(drawnLength);
    }
    std::array<char, 256> buffer{};
    LineText line(buffer, port_);
    line << '\r' << name_.View() << ": ";
    if (mapShown) {
        line << map << ": ";
    }
    line << std::string_view(text.data(), length);
    // A shorter line than the one shown must cover all of it.
    Blanks(line, drawnLength, shownLength_);
    shownLength_ = std::max(drawnLength, shownLength_);
    drawnAt_ = now;
}

void ProgressLine::End() noexcept
{
    started_ = false;
    Clear();
}

void ProgressLine::Clear() noexcept
{
    if (shownLength_ == 0) {
        return;
    }
    {
        std::array<char, 256> buffer{};
        LineText line(buffer, port_);
        line << '\r';
        Blanks(line, 0, shownLength_);
        line << '\r';
    }
    // Only once it is cleared: a signal in between clears it twice, which
    // shows nothing.
    KeepClearBytes(0);
    shownLength_ = 0;
}

void ProgressLine::KeepClearBytes(std::size_t length) noexcept
{
    // Nothing to write while the bytes change, the new length once they have.
    clearLength_.store(0);
    clearColumns_ = std::min(length, clearBytes_.size() - 2 - kLongestSignalNote);
    std::size_t end = 0;
    if (clearColumns_ > 0) {
        clearBytes_[0] = '\r';
        std::fill_n(clearBytes_.begin() + 1, clearColumns_, ' ');
        clearBytes_[clearColumns_ + 1] = '\r';
        end = clearColumns_ + 2;
    }
    std::copy_n(signalNote_.begin(), signalNoteLength_, clearBytes_.begin() + static_cast<std::ptrdiff_t>(end));
    clearLength_.store(end + signalNoteLength_);
}

void ProgressLine::SetSignalNote(std::string_view note) noexcept
{
    // Nothing to write while the note changes.
    clearLength_.store(0);
    signalNoteLength_ = note.size() <= signalNote_.size() ? note.size() : 0;
    std::copy_n(note.begin(), signalNoteLength_, signalNote_.begin());
    KeepClearBytes(clearColumns_);
}

std::size_t FormatProgress(std::span<char> line, std::uint64_t bytesDone, std::int64_t totalBytes,
                           std::uint64_t elapsedMilliseconds) noexcept
{
    LineText text(line);
    text << BinarySize{bytesDone};
    const bool totalKnown = totalBytes >= 0;
    const auto total = static_cast<std::uint64_t>(totalBytes);
    if (totalKnown) {
        // A file that grew while it was read is done when it ends.
        const std::uint64_t percent =
            total == 0 || bytesDone >= total
                ? 100
                : static_cast<std::uint64_t>(static_cast<double>(bytesDone) * 100 / static_cast<double>(total));
        text << " of ";
        text << BinarySize{total} << " (" << percent << "%)";
    }
    if (elapsedMilliseconds == 0) {
        return text.Length();
    }
    const double perSecond = static_cast<double>(bytesDone) * 1000 / static_cast<double>(elapsedMilliseconds);
    text << ", ";
    text << BinarySize{static_cast<std::uint64_t>(perSecond)} << "/s";
    if (totalKnown && bytesDone < total && perSecond >= 1) {
        // Rounded up: a line that says 0:00 left while work remains would be wrong.
        const double secondsLeft = static_cast<double>(total - bytesDone) / perSecond;
        auto wholeSeconds = static_cast<std::uint64_t>(secondsLeft);
        if (static_cast<double>(wholeSeconds) < secondsLeft) {
            ++wholeSeconds;
        }
        text << ", ";
        Duration(text, wholeSeconds) << " left";
    }
    return text.Length();
}

}  // namespace cellnudge
