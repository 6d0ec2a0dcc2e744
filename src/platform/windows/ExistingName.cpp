// SPDX-License-Identifier: MIT
// Whether a name exists, for the notes on a shell pattern's extra arguments.

#include "platform/Platform.hpp"

#include <windows.h>

namespace cellnudge::platform {

bool NameExists(const char* path) noexcept
{
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace cellnudge::platform
