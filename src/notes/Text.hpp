// SPDX-License-Identifier: MIT
// Lines of text gathered in a fixed buffer, and the port they go to. The
// notes are also written on the way out of a run that failed for want of
// memory, so nothing here allocates.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <system_error>

namespace cellnudge {

/// Where the notes write, the clock they read, and the system's words for its
/// error codes and what they mean: the driver hands them standard error and
/// the system's own in a run; tests hand them a string and a hand-set clock.
class TerminalPort {
public:
    virtual void Write(std::string_view text) noexcept = 0;
    virtual std::uint64_t NowMilliseconds() noexcept = 0;
    /// The system's text for code, put in buffer where it has to be made;
    /// empty where the system has none.
    virtual std::string_view DescribeError(const std::error_code& code, std::span<char> buffer) noexcept = 0;
    /// Whether code says a file system had no room: full, or a quota used up.
    virtual bool MeansNoRoom(const std::error_code& code) noexcept = 0;

protected:
    TerminalPort() = default;
    ~TerminalPort() = default;
    TerminalPort(const TerminalPort&) = default;
    TerminalPort& operator=(const TerminalPort&) = default;
};

/// A count written in groups of three digits, "1,610,612,736": a comma
/// whatever the locale, so that a note reads the same everywhere.
struct Grouped {
    std::uint64_t value;
};

/// A number of bytes in the largest binary unit that keeps a whole part,
/// rounded to one decimal ("92.0 MiB" for 96,464,004 bytes); below a KiB,
/// "N B".
struct BinarySize {
    std::uint64_t bytes;
};

/// Text gathered in a fixed buffer. With a port, a full buffer is handed to
/// it and the gathering goes on, so that a name of any length is written
/// whole (the rest at the end); without one, what does not fit is dropped.
class LineText {
public:
    explicit LineText(std::span<char> buffer, TerminalPort* port = nullptr) noexcept : buffer_(buffer), port_(port) {}
    ~LineText() { Flush(); }
    LineText(const LineText&) = delete;
    LineText& operator=(const LineText&) = delete;

    LineText& operator<<(char character) noexcept
    {
        if (length_ == buffer_.size()) {
            Flush();
        }
        if (length_ < buffer_.size()) {
            buffer_[length_++] = character;
        } else {
            overflowed_ = true;
        }
        return *this;
    }

    LineText& operator<<(std::string_view text) noexcept
    {
        for (const char character : text) {
            *this << character;
        }
        return *this;
    }

    LineText& operator<<(std::uint64_t number) noexcept { return Decimal(number); }
    LineText& operator<<(std::int32_t number) noexcept { return Decimal(number); }
    LineText& operator<<(Grouped number) noexcept;
    LineText& operator<<(BinarySize size) noexcept;

    /// The length gathered and not yet handed on.
    std::size_t Length() const noexcept { return length_; }

    /// Whether text was dropped for want of room (without a port only).
    bool Overflowed() const noexcept { return overflowed_; }

    /// Hands what is gathered to the port, if there is one.
    void Flush() noexcept
    {
        if (port_ != nullptr && length_ > 0) {
            port_->Write({buffer_.data(), length_});
            length_ = 0;
        }
    }

private:
    template <typename Integer>
    LineText& Decimal(Integer number) noexcept
    {
        std::array<char, 24> digits{};
        const char* end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
        return *this << std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data()));
    }

    std::span<char> buffer_;
    TerminalPort* port_;
    std::size_t length_ = 0;
    bool overflowed_ = false;
};

/// character in lower case where it is an ASCII capital letter; the locale
/// plays no part.
inline char LowerCaseLetter(char character) noexcept
{
    return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a') : character;
}

/// The program's name as every note and the version line start with it: the
/// name the entry file gives, in lower case.
class ProgramName {
public:
    static constexpr std::size_t kLongest = 24;

    explicit ProgramName(std::string_view name) noexcept;

    std::string_view View() const noexcept { return {name_.data(), length_}; }

private:
    std::array<char, kLongest> name_{};
    std::size_t length_ = 0;
};

}  // namespace cellnudge
