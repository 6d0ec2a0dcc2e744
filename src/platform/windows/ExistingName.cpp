// SPDX-License-Identifier: MIT
// Whether a name exists, for the notes on a shell pattern's extra arguments.

#include "Windows.hpp"

namespace cellnudge::platform {

bool NameExists(const char* path) noexcept
{
    try {
        return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
    } catch (...) {
        return false;
    }
}

}  // namespace cellnudge::platform
