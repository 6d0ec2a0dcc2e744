// SPDX-License-Identifier: MIT
// Room on the disk, made sure of before a byte of an existing OUTPUT
// changes: asked of the volume, then reserved where the file system can.

#include "Windows.hpp"

namespace cellnudge::platform {
namespace {

// Fails unless the volume has room for the file at handle to be length
// bytes long: beyond the blocks it holds already (a hole holds none), or
// whole.
void EnsureRoom(HANDLE handle, std::uint64_t length, RoomCheck room, const std::wstring& directory,
                const std::string& path)
{
    FILE_STANDARD_INFO standard{};
    if (GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) == 0) {
        Fail(Action::Look, path);
    }
    const auto allocated =
        room == RoomCheck::WholeLength ? 0 : static_cast<std::uint64_t>(standard.AllocationSize.QuadPart);
    const std::uint64_t needed = length > allocated ? length - allocated : 0;
    ULARGE_INTEGER available{};
    if (GetDiskFreeSpaceExW(directory.c_str(), &available, nullptr, nullptr) == 0) {
        Fail(Action::Reserve, path);
    }
    if (needed > 0 && RoomNeededFor(needed) > available.QuadPart) {
        Fail(Action::Reserve, path, ERROR_DISK_FULL);
    }
}

}  // namespace

void CheckRoom(const Handle& file, const OutputTarget& target, RoomCheck room, std::optional<std::uint64_t> length)
{
    if (room != RoomCheck::None && length) {
        EnsureRoom(file.Native(), *length, room, target.Internals().directory, target.Path());
    }
}

void Reserve(const Handle& file, const OutputTarget& target, Reservation reservation, RoomCheck room,
             std::optional<std::uint64_t> length)
{
    const HANDLE handle = file.Native();
    const std::string& path = target.Path();
    const std::wstring& directory = target.Internals().directory;
    // A file written back over its own blocks takes no new room.
    if (reservation != Reservation::Whole || !length) {
        return;
    }
    LARGE_INTEGER size{};
    if (GetFileSizeEx(handle, &size) == 0) {
        Fail(Action::Look, path);
    }
    // Asked first, and of a file that does not grow too: its holes are no
    // room it holds (EnsureRoom counts the blocks it has), and a file system
    // may say it reserved what it did not.
    if (room != RoomCheck::None) {
        EnsureRoom(handle, *length, room, directory, path);
    }
    if (*length <= static_cast<std::uint64_t>(size.QuadPart)) {
        return;
    }
    // Only ever grown: a smaller allocation would cut the file.
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(*length);
    if (SetFileInformationByHandle(handle, FileAllocationInfo, &allocation, sizeof allocation) != 0) {
        return;
    }
    const DWORD error = GetLastError();
    // A file system that cannot reserve space has said it has the room.
    if (error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
        error == ERROR_CALL_NOT_IMPLEMENTED) {
        return;
    }
    Fail(Action::Reserve, path, error);
}

std::uint64_t FreeForEveryone(const Handle& file, const std::string& path)
{
    // The volume the file lies on, by its full path; what the caller's
    // quota leaves of it. A system that cannot tell fails the run.
    std::wstring directory(32768, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(file.Native(), directory.data(), 32768, FILE_NAME_NORMALIZED);
    if (length == 0 || length >= 32768) {
        Fail(Action::Reserve, path);
    }
    directory.resize(length);
    // The directory that holds the file: a full path always has one.
    directory.resize(directory.find_last_of(L'\\') + 1);
    ULARGE_INTEGER available{};
    if (GetDiskFreeSpaceExW(directory.c_str(), &available, nullptr, nullptr) == 0) {
        Fail(Action::Reserve, path);
    }
    return available.QuadPart;
}

std::uint64_t RoomToGrow(const Handle& file, RoomCheck room, std::uint64_t length, const std::string& path)
{
    if (room == RoomCheck::None) {
        return 0;
    }
    FILE_STANDARD_INFO standard{};
    if (GetFileInformationByHandleEx(file.Native(), FileStandardInfo, &standard, sizeof standard) == 0) {
        Fail(Action::Look, path);
    }
    const auto allocated =
        room == RoomCheck::WholeLength ? 0 : static_cast<std::uint64_t>(standard.AllocationSize.QuadPart);
    return length > allocated ? length - allocated : 0;
}

OutputFacts::FileSystem FileSystemOfFile(const Handle& /*file*/) noexcept
{
    return OutputFacts::FileSystem::Other;
}

bool OnOneFileSystem(const Handle& first, const Handle& second) noexcept
{
    BY_HANDLE_FILE_INFORMATION one{};
    BY_HANDLE_FILE_INFORMATION other{};
    return GetFileInformationByHandle(first.Native(), &one) == 0 ||
           GetFileInformationByHandle(second.Native(), &other) == 0 ||
           one.dwVolumeSerialNumber == other.dwVolumeSerialNumber;
}

std::optional<std::uint64_t> FreeBytesAt(const std::string& path) noexcept
{
    try {
        // GetDiskFreeSpaceExW takes a directory: the path itself where it is
        // one, else the directory it is in.
        std::wstring directory = Widen(path);
        const DWORD attributes = GetFileAttributesW(LongPathOf(directory).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            directory = DirectoryPrefixOf(directory);
        }
        if (directory.empty()) {
            directory = L".";
        }
        ULARGE_INTEGER available{};
        if (GetDiskFreeSpaceExW(LongPathOf(directory).c_str(), &available, nullptr, nullptr) == 0) {
            return std::nullopt;
        }
        return available.QuadPart;
    } catch (...) {
        return std::nullopt;
    }
}

bool MeansNoRoom(const std::error_code& code) noexcept
{
    // The volume is full (ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL); ENOSPC
    // where a code is the C library's.
    if (code.category() == std::system_category()) {
        const auto error = static_cast<DWORD>(code.value());
        return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
    }
    return code == std::errc::no_space_on_device;
}

}  // namespace cellnudge::platform
