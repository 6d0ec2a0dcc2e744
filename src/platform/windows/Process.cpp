// SPDX-License-Identifier: MIT
// The process: the console-control handler that removes a temporary file,
// raising a failure, and standard output. Windows has no file-size limit
// and no descriptors that a path can name, so those rules of the seam have
// nothing to do here.

#include "Windows.hpp"
#include "platform/TemporaryFile.hpp"

#include <algorithm>
#include <system_error>

namespace cellnudge::platform {

void Fail(Action action, const std::string& path, DWORD error)
{
    throw Failure(action, path, std::error_code(static_cast<int>(error), std::system_category()));
}

void Fail(Action action, const std::string& path)
{
    Fail(action, path, GetLastError());
}

void PrepareProcess()
{
    WatchConsoleControl();
}

bool WriteStandardOutput(std::string_view text) noexcept
{
    // Straight to the handle: every line already ends in CR LF, which a
    // text-mode stream would give a second CR.
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
        return false;
    }
    while (!text.empty()) {
        const DWORD piece = static_cast<DWORD>(std::min(text.size(), kLargestPiece));
        DWORD written = 0;
        if (WriteFile(output, text.data(), piece, &written, nullptr) == 0 || written == 0) {
            return false;
        }
        text.remove_prefix(written);
    }
    return true;
}

void RemovePendingTemporary() noexcept
{
    temporary::RemovePending();
}

}  // namespace cellnudge::platform
