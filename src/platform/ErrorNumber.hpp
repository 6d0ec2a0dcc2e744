// SPDX-License-Identifier: MIT
// The words for an error code that the system has no text for, shared by
// every system's DescribeError.
#pragma once

#include <algorithm>
#include <charconv>
#include <span>
#include <string_view>

namespace cellnudge::platform {

/// "error N" in buffer, or a fixed text where buffer is too small for it.
inline std::string_view ErrorNumberText(int code, std::span<char> buffer) noexcept
{
    constexpr std::string_view kPrefix = "error ";
    if (buffer.size() < kPrefix.size() + 12) {
        return "unknown error";
    }
    std::copy(kPrefix.begin(), kPrefix.end(), buffer.begin());
    const auto end = std::to_chars(buffer.data() + kPrefix.size(), buffer.data() + buffer.size(), code).ptr;
    return {buffer.data(), static_cast<std::size_t>(end - buffer.data())};
}

}  // namespace cellnudge::platform
