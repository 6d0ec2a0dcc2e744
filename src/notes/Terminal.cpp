// SPDX-License-Identifier: MIT
#include "Terminal.hpp"

#include <algorithm>
#include <charconv>

namespace cellnudge {
namespace {

char LowerCase(char character)
{
    return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a') : character;
}

bool SameWord(std::string_view text, std::string_view word)
{
    return text.size() == word.size() &&
           std::equal(text.begin(), text.end(), word.begin(), [](char a, char b) { return LowerCase(a) == b; });
}

// The length of the valid UTF-8 character that text starts with, or 0 where
// its first byte starts none (a stray continuation byte, an overlong form, a
// surrogate, a character past U+10FFFF, a sequence cut short).
std::size_t Utf8Length(std::string_view text)
{
    const auto byte = [&text](std::size_t index) { return static_cast<unsigned char>(text[index]); };
    const auto continues = [&](std::size_t index) { return index < text.size() && (byte(index) & 0xc0) == 0x80; };
    const unsigned char first = byte(0);
    if (first < 0x80) {
        return 1;
    }
    if (first >= 0xc2 && first <= 0xdf) {
        return continues(1) ? 2 : 0;
    }
    if (first >= 0xe0 && first <= 0xef) {
        if (!continues(1) || !continues(2)) {
            return 0;
        }
        const bool overlong = first == 0xe0 && byte(1) < 0xa0;
        const bool surrogate = first == 0xed && byte(1) >= 0xa0;
        return overlong || surrogate ? 0 : 3;
    }
    if (first >= 0xf0 && first <= 0xf4) {
        if (!continues(1) || !continues(2) || !continues(3)) {
            return 0;
        }
        const bool overlong = first == 0xf0 && byte(1) < 0x90;
        const bool tooLarge = first == 0xf4 && byte(1) >= 0x90;
        return overlong || tooLarge ? 0 : 4;
    }
    return 0;
}

// Whether the continuation byte of a character that starts with 0xc2 makes
// it a C1 control, U+0080 to U+009F.
bool IsC1(char continuation)
{
    const auto byte = static_cast<unsigned char>(continuation);
    return byte >= 0x80 && byte <= 0x9f;
}

// Text for a line, gathered in a fixed buffer and handed on in pieces when
// it fills: no allocation, whatever the length of a file name.
class LineWriter {
public:
    explicit LineWriter(TerminalPort& port) : port_(port) {}
    ~LineWriter() { Flush(); }
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    LineWriter& operator<<(std::string_view text)
    {
        for (const char character : text) {
            Put(character);
        }
        return *this;
    }

    LineWriter& operator<<(std::uint64_t number)
    {
        std::array<char, 24> digits{};
        const char* end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
        return *this << std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data()));
    }

    LineWriter& operator<<(std::int32_t number)
    {
        std::array<char, 16> digits{};
        const char* end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
        return *this << std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data()));
    }

    /// A text from outside (a path, an argument) in quotes, so that no byte
    /// of it can act on a terminal: control characters (C0, DEL, and C1 both
    /// as raw bytes and as UTF-8) and bytes that are no valid UTF-8 are shown
    /// escaped, as \x1b or \u009b; every other character as it is.
    LineWriter& Quoted(std::string_view text)
    {
        Put('\'');
        std::size_t index = 0;
        while (index < text.size()) {
            const std::size_t length = Utf8Length(text.substr(index));
            const auto first = static_cast<unsigned char>(text[index]);
            if (length == 0) {
                Escaped("\\x", first);
                ++index;
                continue;
            }
            const bool control =
                length == 1 ? first < 0x20 || first == 0x7f : length == 2 && first == 0xc2 && IsC1(text[index + 1]);
            if (control) {
                Escaped(length == 1 ? "\\x" : "\\u00",
                        length == 1 ? first : static_cast<unsigned char>(text[index + 1]));
            } else {
                for (std::size_t byte = 0; byte < length; ++byte) {
                    Put(text[index + byte]);
                }
            }
            index += length;
        }
        Put('\'');
        return *this;
    }

    void Flush()
    {
        if (length_ > 0) {
            port_.Write({buffer_.data(), length_});
            length_ = 0;
        }
    }

private:
    // Two hexadecimal digits of value behind prefix.
    void Escaped(std::string_view prefix, unsigned char value)
    {
        static constexpr std::string_view kHex = "0123456789abcdef";
        *this << prefix;
        Put(kHex[value >> 4]);
        Put(kHex[value & 0xf]);
    }

    void Put(char character)
    {
        if (length_ == buffer_.size()) {
            Flush();
        }
        buffer_[length_++] = character;
    }

    TerminalPort& port_;
    std::array<char, 256> buffer_{};
    std::size_t length_ = 0;
};

// Appends to a fixed line, dropping what does not fit.
class LineText {
public:
    explicit LineText(std::span<char> line) : line_(line) {}

    LineText& operator<<(std::string_view text)
    {
        const std::size_t count = std::min(text.size(), line_.size() - length_);
        std::copy_n(text.begin(), count, line_.begin() + static_cast<std::ptrdiff_t>(length_));
        length_ += count;
        return *this;
    }

    LineText& operator<<(std::uint64_t number)
    {
        std::array<char, 24> digits{};
        const char* end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
        return *this << std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data()));
    }

    /// Two digits, with a leading zero.
    LineText& TwoDigits(std::uint64_t number) { return *this << (number < 10 ? "0" : "") << number; }

    /// bytes in the largest binary unit that keeps a whole part, with one
    /// decimal, rounded down.
    LineText& Size(std::uint64_t bytes)
    {
        constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
        if (bytes < 1024) {
            return *this << bytes << " B";
        }
        std::uint64_t unit = 1024;
        std::size_t index = 0;
        while (index + 1 < std::size(kUnits) && bytes / unit >= 1024) {
            unit *= 1024;
            ++index;
        }
        const std::uint64_t tenths = (bytes % unit) * 10 / unit;
        return *this << bytes / unit << "." << tenths << " " << kUnits[index];
    }

    /// seconds as M:SS, or H:MM:SS from an hour on.
    LineText& Duration(std::uint64_t seconds)
    {
        if (seconds >= 3600) {
            *this << seconds / 3600 << ":";
            TwoDigits(seconds / 60 % 60) << ":";
            return TwoDigits(seconds % 60);
        }
        *this << seconds / 60 << ":";
        return TwoDigits(seconds % 60);
    }

    std::size_t Length() const { return length_; }

private:
    std::span<char> line_;
    std::size_t length_ = 0;
};

// The start of a note: the program, and the map it is about where one is
// named.
LineWriter& Start(LineWriter& line, std::string_view program, std::string_view map)
{
    line << program << ": ";
    if (!map.empty()) {
        line.Quoted(map) << ": ";
    }
    return line;
}

// The longest progress line, and so the most blanks that clear it.
constexpr std::size_t kLongestProgress = 128;

}  // namespace

bool NotesWanted(bool standardErrorIsTerminal, const char* setting)
{
    if (setting != nullptr) {
        const std::string_view value(setting);
        for (const std::string_view on : {"1", "on", "yes", "true"}) {
            if (SameWord(value, on)) {
                return true;
            }
        }
        for (const std::string_view off : {"0", "off", "no", "false"}) {
            if (SameWord(value, off)) {
                return false;
            }
        }
    }
    return standardErrorIsTerminal;
}

Terminal::Terminal(std::string_view programName, TerminalPort* port) : port_(port)
{
    nameLength_ = std::min(programName.size(), name_.size());
    std::transform(programName.begin(), programName.begin() + static_cast<std::ptrdiff_t>(nameLength_), name_.begin(),
                   LowerCase);
}

void Terminal::StartProgress(std::int64_t totalBytes) noexcept
{
    if (!On()) {
        return;
    }
    progressStarted_ = true;
    totalBytes_ = totalBytes;
    startedAt_ = port_->NowMilliseconds();
}

void Terminal::Tick(std::uint64_t bytesDone) noexcept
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

void Terminal::Draw(std::uint64_t bytesDone, std::uint64_t now) noexcept
{
    std::array<char, kLongestProgress> text{};
    const std::size_t length = FormatProgress(text, bytesDone, totalBytes_, now - startedAt_);
    // A line longer than the one shown is made clearable before it is drawn.
    if (nameLength_ + 2 + length > shownLength_) {
        KeepClearBytes(nameLength_ + 2 + length);
    }
    LineWriter line(*port_);
    line << "\r" << ProgramName() << ": " << std::string_view(text.data(), length);
    // A shorter line than the one shown must cover all of it.
    const std::size_t drawnLength = nameLength_ + 2 + length;
    for (std::size_t column = drawnLength; column < shownLength_; ++column) {
        line << " ";
    }
    shownLength_ = std::max(drawnLength, shownLength_);
    drawnAt_ = now;
}

void Terminal::EndProgress() noexcept
{
    progressStarted_ = false;
    ClearLine();
}

void Terminal::ClearLine() noexcept
{
    if (shownLength_ == 0) {
        return;
    }
    {
        LineWriter line(*port_);
        line << "\r";
        for (std::size_t column = 0; column < shownLength_; ++column) {
            line << " ";
        }
        line << "\r";
    }
    // Only once it is cleared: a signal in between clears it twice, which
    // shows nothing.
    KeepClearBytes(0);
    shownLength_ = 0;
}

void Terminal::KeepClearBytes(std::size_t length) noexcept
{
    // Nothing to write while the bytes change, the new length once they have.
    clearLength_.store(0);
    if (length == 0) {
        return;
    }
    length = std::min(length, clearBytes_.size() - 2);
    clearBytes_[0] = '\r';
    std::fill_n(clearBytes_.begin() + 1, length, ' ');
    clearBytes_[length + 1] = '\r';
    clearLength_.store(length + 2);
}

void Terminal::NoteUnknownOption(std::string_view option) noexcept
{
    if (!On()) {
        return;
    }
    ClearLine();
    LineWriter line(*port_);
    Start(line, ProgramName(), input_) << "OPTION ";
    line.Quoted(option) << " is none of -i, -m, -iw, -mw: OUTPUT is an unchanged copy of INPUT\n";
}

void Terminal::NoteParameter(std::string_view name, std::string_view text, std::int32_t value) noexcept
{
    if (!On()) {
        return;
    }
    ClearLine();
    LineWriter line(*port_);
    Start(line, ProgramName(), input_) << name << " ";
    line.Quoted(text) << " was read as " << value << "\n";
}

void Terminal::NoteMissingCells(std::uint64_t promisedCells, std::uint64_t heldCells) noexcept
{
    if (!On()) {
        return;
    }
    ClearLine();
    LineWriter line(*port_);
    Start(line, ProgramName(), input_) << "the header promises " << promisedCells << " cells, but INPUT holds "
                                       << heldCells << " after it; only those were visited\n";
}

void Terminal::NoteInvalidWorkers(std::string_view variable, std::string_view value, unsigned most,
                                  unsigned used) noexcept
{
    if (!On()) {
        return;
    }
    ClearLine();
    LineWriter line(*port_);
    line << ProgramName() << ": " << variable << " ";
    line.Quoted(value) << " is none of 1 to " << std::uint64_t{most} << ": the number of workers is "
                       << std::uint64_t{used} << "\n";
}

void Terminal::NoteDirectWrite(std::string_view path, std::string_view reason) noexcept
{
    if (!On()) {
        return;
    }
    ClearLine();
    LineWriter line(*port_);
    line << ProgramName() << ": writing ";
    line.Quoted(path) << " directly, not through a temporary file (" << reason
                      << "): a failure part way leaves it part written\n";
}

void Terminal::NoteFailure(const Failure& failure, std::string_view reason) noexcept
{
    NoteFailure(failure.WhatWasDone(), failure.Path(), reason);
}

void Terminal::NoteFailure(Action action, std::string_view file, std::string_view reason) noexcept
{
    if (!On()) {
        return;
    }
    EndProgress();
    LineWriter line(*port_);
    // A failure on INPUT or OUTPUT as named names its map already; one on
    // another file (a directory, a link's target, a new file) is OUTPUT's.
    const bool namesMap = file == input_ || file == output_;
    Start(line, ProgramName(), namesMap ? "" : output_) << "cannot " << ActionWords(action) << " ";
    line.Quoted(file) << ": " << reason << "\n";
}

void Terminal::NoteFailure(std::string_view text) noexcept
{
    if (!On()) {
        return;
    }
    EndProgress();
    LineWriter line(*port_);
    Start(line, ProgramName(), input_) << text << "\n";
}

void Terminal::NoteUnused(std::string_view name, std::string_view text, std::string_view option) noexcept
{
    if (!On()) {
        return;
    }
    ClearLine();
    LineWriter line(*port_);
    Start(line, ProgramName(), input_) << name << " ";
    line.Quoted(text) << " is not used by " << option << "\n";
}

void Terminal::NoteIgnored(std::size_t count, std::string_view first) noexcept
{
    if (!On()) {
        return;
    }
    ClearLine();
    LineWriter line(*port_);
    Start(line, ProgramName(), input_) << std::uint64_t{count};
    line << (count == 1 ? " argument after PARAM2 is ignored: " : " arguments after PARAM2 are ignored, from ");
    line.Quoted(first) << (count == 1 ? "\n" : " on\n");
}

void Terminal::NoteNamesFile(std::string_view name, std::string_view text) noexcept
{
    if (!On()) {
        return;
    }
    ClearLine();
    LineWriter line(*port_);
    Start(line, ProgramName(), input_) << name << " ";
    line.Quoted(text) << " names a file: was a pattern expanded into more arguments than meant?\n";
}

void Terminal::NoteCellsChanged(std::uint64_t changed, std::uint64_t wrapped, bool upward,
                                std::uint32_t largest) noexcept
{
    if (!On()) {
        return;
    }
    ClearLine();
    LineWriter line(*port_);
    Start(line, ProgramName(), input_) << changed << (changed == 1 ? " cell changed" : " cells changed");
    if (wrapped > 0) {
        line << ", " << wrapped << " wrapped ";
        if (upward) {
            line << "past " << std::uint64_t{largest};
        } else {
            line << "below 0";
        }
    }
    line << "\n";
}

void Terminal::NoteNoCellHolds(std::int32_t value, std::uint32_t largest) noexcept
{
    if (!On()) {
        return;
    }
    ClearLine();
    LineWriter line(*port_);
    Start(line, ProgramName(), input_) << "no cell holds " << value;
    if (value < 0 || static_cast<std::uint32_t>(value) > largest) {
        line << " (a cell holds 0 to " << std::uint64_t{largest} << ")";
    }
    line << "\n";
}

void Terminal::NoteAmountChangesNoCell(std::int32_t amount) noexcept
{
    if (!On()) {
        return;
    }
    ClearLine();
    LineWriter line(*port_);
    Start(line, ProgramName(), input_) << "an amount of " << amount << " changes no cell\n";
}

void Terminal::NoteNoCellVisited() noexcept
{
    if (!On()) {
        return;
    }
    ClearLine();
    LineWriter line(*port_);
    Start(line, ProgramName(), input_) << "the map holds no cell to change\n";
}

void Terminal::NoteParameterRoles() noexcept
{
    if (!On()) {
        return;
    }
    LineWriter line(*port_);
    line << "PARAM1 is the amount added; PARAM2 the cell value selected by -m and -mw\n";
}

std::size_t FormatProgress(std::span<char> line, std::uint64_t bytesDone, std::int64_t totalBytes,
                           std::uint64_t elapsedMilliseconds) noexcept
{
    LineText text(line);
    text.Size(bytesDone);
    const bool totalKnown = totalBytes >= 0;
    const auto total = static_cast<std::uint64_t>(totalBytes);
    if (totalKnown) {
        // A file that grew while it was read is done when it ends.
        const std::uint64_t percent =
            total == 0 || bytesDone >= total
                ? 100
                : static_cast<std::uint64_t>(static_cast<double>(bytesDone) * 100 / static_cast<double>(total));
        text << " of ";
        text.Size(total) << " (" << percent << "%)";
    }
    if (elapsedMilliseconds == 0) {
        return text.Length();
    }
    const double perSecond = static_cast<double>(bytesDone) * 1000 / static_cast<double>(elapsedMilliseconds);
    text << ", ";
    text.Size(static_cast<std::uint64_t>(perSecond)) << "/s";
    if (totalKnown && bytesDone < total && perSecond >= 1) {
        // Rounded up: a line that says 0:00 left while work remains would be wrong.
        const double secondsLeft = static_cast<double>(total - bytesDone) / perSecond;
        auto wholeSeconds = static_cast<std::uint64_t>(secondsLeft);
        if (static_cast<double>(wholeSeconds) < secondsLeft) {
            ++wholeSeconds;
        }
        text << ", ";
        text.Duration(wholeSeconds) << " left";
    }
    return text.Length();
}

std::string_view ActionWords(Action action) noexcept
{
    switch (action) {
    case Action::Open:
        return "open";
    case Action::Read:
        return "read";
    case Action::Seek:
        return "seek in";
    case Action::Look:
        return "look at";
    case Action::Follow:
        return "follow the links of";
    case Action::Write:
        return "write";
    case Action::Create:
        return "make a new file for";
    case Action::Rename:
        return "rename the new file onto";
    case Action::Close:
        return "close";
    case Action::Flush:
        return "flush";
    case Action::Reserve:
        return "reserve room for";
    case Action::Truncate:
        return "set the length of";
    case Action::Copy:
        return "copy into";
    case Action::ShareBlocks:
        return "share the blocks of";
    case Action::MakeHole:
        return "make a hole in";
    case Action::SetOwner:
        return "carry the owner and group over to";
    case Action::SetPermissions:
        return "carry the permissions over to";
    case Action::Convert:
        return "convert the name";
    case Action::Replace:
        return "replace";
    }
    return "go on with";
}

}  // namespace cellnudge
