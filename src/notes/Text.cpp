// SPDX-License-Identifier: MIT
#include "Text.hpp"

#include <algorithm>

namespace cellnudge {

ProgramName::ProgramName(std::string_view name) noexcept : length_(std::min(name.size(), name_.size()))
{
    std::transform(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(length_), name_.begin(), LowerCaseLetter);
}

}  // namespace cellnudge
