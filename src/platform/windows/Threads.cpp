// SPDX-License-Identifier: MIT
// Reading INPUT at an offset from several threads (overlapped reads on a
// handle of their own, which go on at once), the processors a run may use,
// and starting a worker thread. Windows delivers a console interrupt on a
// thread of its own, so a worker thread needs no mask.

#include "Windows.hpp"

#include <algorithm>

namespace cellnudge::platform {

std::size_t InputFile::ReadAt(std::span<std::byte> bytes, std::uint64_t offset)
{
    const DWORD piece = static_cast<DWORD>(std::min(bytes.size(), kLargestPiece));
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD count = 0;
    const HANDLE overlapped = state_->offsetReads;
    if (overlapped == INVALID_HANDLE_VALUE) {
        // Only the handle that reads in order: each read waits for the last.
        if (ReadFile(state_->handle, bytes.data(), piece, &count, &position) == 0) {
            const DWORD error = GetLastError();
            if (error == ERROR_HANDLE_EOF) {
                return 0;
            }
            Fail(Action::Read, state_->path, error);
        }
        return count;
    }
    // Each read has an event of its own, so that reads from several threads
    // go on at once and each waits only for itself.
    position.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (position.hEvent == nullptr) {
        Fail(Action::Read, state_->path);
    }
    DWORD error = ERROR_SUCCESS;
    if (ReadFile(overlapped, bytes.data(), piece, nullptr, &position) == 0) {
        error = GetLastError();
    }
    if (error == ERROR_SUCCESS || error == ERROR_IO_PENDING) {
        error = GetOverlappedResult(overlapped, &position, &count, TRUE) != 0 ? ERROR_SUCCESS : GetLastError();
    }
    CloseHandle(position.hEvent);
    if (error == ERROR_HANDLE_EOF) {
        return 0;
    }
    if (error != ERROR_SUCCESS) {
        Fail(Action::Read, state_->path, error);
    }
    return count;
}

unsigned ProcessorsAvailable() noexcept
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0 && process != 0) {
        unsigned count = 0;
        for (; process != 0; process &= process - 1) {
            ++count;
        }
        return count;
    }
    return std::max(std::thread::hardware_concurrency(), 1U);
}

std::thread StartThread(std::function<void()> body)
{
    return std::thread(std::move(body));
}

}  // namespace cellnudge::platform
