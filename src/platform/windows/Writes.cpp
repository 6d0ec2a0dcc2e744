// SPDX-License-Identifier: MIT
// Looking at an open file and writing all of a run of bytes to it.

#include "Windows.hpp"

#include <algorithm>

namespace cellnudge::platform {

void WriteAll(HANDLE handle, std::span<const std::byte> bytes, std::optional<std::uint64_t> offset,
              const std::string& path)
{
    while (!bytes.empty()) {
        const DWORD piece = static_cast<DWORD>(std::min(bytes.size(), kLargestPiece));
        OVERLAPPED position{};
        if (offset) {
            position.Offset = static_cast<DWORD>(*offset);
            position.OffsetHigh = static_cast<DWORD>(*offset >> 32);
        }
        DWORD written = 0;
        if (WriteFile(handle, bytes.data(), piece, &written, offset ? &position : nullptr) == 0) {
            Fail(Action::Write, path);
        }
        if (written == 0) {
            Fail(Action::Write, path, ERROR_WRITE_FAULT);
        }
        bytes = bytes.subspan(written);
        if (offset) {
            *offset += written;
        }
    }
}

std::optional<BY_HANDLE_FILE_INFORMATION> DiskFileInformation(HANDLE handle, const std::string& path)
{
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(handle, &information) == 0) {
        Fail(Action::Look, path);
    }
    return information;
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& first, const BY_HANDLE_FILE_INFORMATION& second)
{
    return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

bool RefusesWriting(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT;
}

}  // namespace cellnudge::platform
