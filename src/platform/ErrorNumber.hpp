// SPDX-License-Identifier: MIT
// What every system's DescribeError gives for an error code that the system
// has no text for: none. The notes word such a code by its number.
#pragma once

#include <span>
#include <string_view>

namespace cellnudge::platform {

/// No text: the system has none for the code.
inline std::string_view ErrorNumberText(int /*code*/, std::span<char> /*buffer*/) noexcept
{
    return {};
}

}  // namespace cellnudge::platform
