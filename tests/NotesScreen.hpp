// SPDX-License-Identifier: MIT
// What the notes' tests read: standard error as a string, a clock that moves
// only when told, and the screen a terminal shows for the bytes written.
#pragma once

#include "notes/Text.hpp"
#include "platform/Platform.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace cellnudge::testing {

// Standard error as a string, a hand-set clock, and the system's own words
// for its error codes and what they mean.
class FakePort final : public TerminalPort {
public:
    void Write(std::string_view text) noexcept override { written.append(text); }
    std::uint64_t NowMilliseconds() noexcept override
    {
        ++clockReads;
        return now;
    }
    std::string_view DescribeError(const std::error_code& code, std::span<char> buffer) noexcept override
    {
        return platform::DescribeError(code, buffer);
    }
    bool MeansNoRoom(const std::error_code& code) noexcept override { return platform::MeansNoRoom(code); }

    std::string written;
    std::uint64_t now = 5000;
    int clockReads = 0;
};

// What a terminal shows once the carriage returns and line ends are played
// out: the finished lines (without the blanks at their ends, which show
// nothing), and the line the cursor is on.
struct Screen {
    std::vector<std::string> lines;
    std::string current;
};

inline Screen PlayOut(const std::string& text)
{
    Screen screen;
    std::size_t column = 0;
    for (const char character : text) {
        if (character == '\r') {
            column = 0;
        } else if (character == '\n') {
            screen.lines.push_back(screen.current.substr(0, screen.current.find_last_not_of(' ') + 1));
            screen.current.clear();
            column = 0;
        } else {
            if (column < screen.current.size()) {
                screen.current[column] = character;
            } else {
                screen.current.push_back(character);
            }
            ++column;
        }
    }
    return screen;
}

inline bool Blank(const std::string& text)
{
    return text.find_first_not_of(' ') == std::string::npos;
}

}  // namespace cellnudge::testing
