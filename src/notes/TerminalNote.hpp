// SPDX-License-Identifier: MIT
// The one way a note is written, for the files that tell the notes.
#pragma once

#include "Quoting.hpp"
#include "Terminal.hpp"
#include "Text.hpp"

#include <array>
#include <string_view>

namespace cellnudge {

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

}  // namespace cellnudge
