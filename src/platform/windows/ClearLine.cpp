// SPDX-License-Identifier: MIT
// What clears the progress line on a console interrupt (Ctrl+C, Ctrl+Break,
// closing the window). A handler of its own, added last and so called first,
// writes the bytes the notes keep and hands the event on to the handler that
// removes the temporary file.

#include "platform/Platform.hpp"

#include <windows.h>

#include <atomic>

namespace cellnudge::platform {
namespace {

std::atomic<const char*> gClearBytes{nullptr};
std::atomic<const std::atomic<std::size_t>*> gClearLength{nullptr};

BOOL WINAPI ClearLineOnInterrupt(DWORD /*event*/)
{
    const char* bytes = gClearBytes.load();
    const std::atomic<std::size_t>* length = gClearLength.load();
    if (bytes != nullptr && length != nullptr) {
        std::size_t left = length->load();
        const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
        while (left > 0 && error != INVALID_HANDLE_VALUE && error != nullptr) {
            DWORD written = 0;
            if (WriteFile(error, bytes, static_cast<DWORD>(left), &written, nullptr) == 0 || written == 0) {
                break;
            }
            bytes += written;
            left -= written;
        }
    }
    // Not handled here: the next handler ends the run.
    return FALSE;
}

}  // namespace

void SetLineToClearOnSignal(const char* bytes, const std::atomic<std::size_t>* length) noexcept
{
    static const bool added = SetConsoleCtrlHandler(ClearLineOnInterrupt, TRUE) != 0;
    static_cast<void>(added);
    gClearBytes.store(nullptr);
    gClearLength.store(length);
    gClearBytes.store(bytes);
}

}  // namespace cellnudge::platform
