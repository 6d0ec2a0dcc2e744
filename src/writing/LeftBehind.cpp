// SPDX-License-Identifier: MIT
// The names of the run's that the system refused to remove, kept in fixed
// buffers for the notes: a handler or a run out of memory allocates nothing.

#include "TemporaryFile.hpp"
#include "output/TemporaryName.hpp"

#include <algorithm>
#include <span>
#include <string_view>

namespace cellnudge::writing::temporary {
namespace {

// The names left behind: the new file's, and a new OUTPUT's made under its
// own name. A path longer than the room here is shown by its name alone.
constexpr std::size_t kMostLeftBehind = 2;
constexpr std::size_t kLongestLeftPath = 4096 + kLongestTemporaryName;
char gLeftPaths[kMostLeftBehind][kLongestLeftPath];
LeftBehind gLeft[kMostLeftBehind];
std::size_t gLeftCount = 0;

}  // namespace

void KeepLeftBehind(const platform::OutputTarget& target, const char* name, const std::error_code& code) noexcept
{
    if (gLeftCount == kMostLeftBehind) {
        return;
    }
    char* const path = gLeftPaths[gLeftCount];
    std::size_t length = 0;
    if (name != nullptr) {
        length = platform::PathOfName(target, name, {path, kLongestLeftPath});
    }
    const std::string_view fallback = name != nullptr ? std::string_view{name} : std::string_view{target.Path()};
    if (length == 0) {
        length = std::min(fallback.size(), kLongestLeftPath);
        std::copy_n(fallback.begin(), length, path);
    }
    gLeft[gLeftCount++] = {std::string_view{path, length}, code};
}

std::span<const LeftBehind> LeftBehindNames() noexcept
{
    return {gLeft, gLeftCount};
}

}  // namespace cellnudge::writing::temporary
