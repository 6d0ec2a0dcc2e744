// SPDX-License-Identifier: MIT
// An open file: looked at, written, cut to length, flushed and closed.
// Windows makes no hole, starts no write-behind and shares no blocks, and it
// copies between paths, not between two open handles: the caller writes
// every block.

#include "Windows.hpp"

#include <algorithm>
#include <type_traits>

namespace cellnudge::platform {
namespace {

static_assert(std::is_same_v<NativeHandle, HANDLE>);

// Writes all of bytes at the handle's position, or at offset.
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

}  // namespace

std::error_code CloseNative(NativeHandle native) noexcept
{
    return CloseHandle(native) != 0 ? std::error_code{} : LastError();
}

void LockWhole(const Handle& file, const std::string& path)
{
    // LockFileEx, exclusive, over every offset there can be: another run's
    // lock waits for this one, and no other handle writes the file meanwhile.
    // The lock goes with the handle. A file system that takes no lock (some
    // network redirectors) has the map go in without one.
    OVERLAPPED from{};
    if (LockFileEx(file.Native(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &from) == 0) {
        const DWORD error = GetLastError();
        if (error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION) {
            Fail(Action::Lock, path, error);
        }
    }
}

void WriteInOrder(const Handle& file, std::span<const std::byte> bytes, const std::string& path)
{
    WriteAll(file.Native(), bytes, std::nullopt, path);
}

void WriteAt(const Handle& file, std::span<const std::byte> bytes, std::uint64_t offset, const std::string& path)
{
    WriteAll(file.Native(), bytes, offset, path);
}

std::uint64_t LengthOf(const Handle& file, const std::string& path)
{
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file.Native(), &size) == 0) {
        Fail(Action::Look, path);
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

void SetLength(const Handle& file, std::uint64_t length, const std::string& path)
{
    if (LengthOf(file, path) == length) {
        return;
    }
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    if (SetFileInformationByHandle(file.Native(), FileEndOfFileInfo, &end, sizeof end) == 0) {
        Fail(Action::Truncate, path);
    }
}

void GiveBack(const Handle& file, std::uint64_t length) noexcept
{
    // The end of the file first, then the room allocated past it.
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    static_cast<void>(SetFileInformationByHandle(file.Native(), FileEndOfFileInfo, &end, sizeof end));
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
    static_cast<void>(SetFileInformationByHandle(file.Native(), FileAllocationInfo, &allocation, sizeof allocation));
}

Result PunchHole(const Handle& /*file*/, std::uint64_t /*offset*/, std::uint64_t /*count*/) noexcept
{
    return Failed(Outcome::NotSupported, ERROR_NOT_SUPPORTED);
}

void StartWriting(const Handle& /*file*/, const ByteRange& /*range*/, const std::string& /*path*/) {}

void Flush(const Handle& file, FlushRule rule, const std::string& path)
{
    if (FlushFileBuffers(file.Native()) != 0) {
        return;
    }
    // The flush's error, before GetFileType sets its own. A console, a pipe
    // or the null device has nothing to flush, and says so.
    const DWORD error = GetLastError();
    if (rule == FlushRule::Strict || GetFileType(file.Native()) == FILE_TYPE_DISK) {
        Fail(Action::Flush, path, error);
    }
}

std::uint64_t ShareBlocks(const Handle& /*file*/, InputFile& /*input*/)
{
    return 0;
}

std::optional<std::uint64_t> CopyRange(InputFile& /*input*/, const Handle& /*file*/, bool /*stream*/,
                                       ByteRange /*range*/, const std::string& /*path*/)
{
    return std::nullopt;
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

std::optional<FILE_ID_INFO> IdentityOf(HANDLE handle)
{
    FILE_ID_INFO identity{};
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &identity, sizeof identity) == 0) {
        return std::nullopt;
    }
    return identity;
}

bool RefusesWriting(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT;
}

}  // namespace cellnudge::platform
