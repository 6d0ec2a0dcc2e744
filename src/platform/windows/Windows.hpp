// SPDX-License-Identifier: MIT
// What the files of the Windows seam share: the state behind the seam's
// objects, raising a failure, and the helpers more than one of them uses.
//
// Paths arrive in the ANSI code page of the command line (UTF-8, by the
// programs' manifest) and are widened before every call, so that the
// wide-character file functions see them as the user typed them.
#pragma once

#include "platform/Platform.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace cellnudge::platform {

struct InputFile::State {
    std::string path;
    HANDLE handle = INVALID_HANDLE_VALUE;
    /// A file on a disk as it was when opened: its length and its times.
    std::optional<FILE_BASIC_INFO> timesAtOpen;
    std::uint64_t lengthAtOpen = 0;
};

struct OutputTarget::State {
    /// OUTPUT as the caller named it.
    std::string path;
    /// Where the wide-character file functions reach the file: its full path.
    std::wstring reached;
    /// What a sibling's full path starts with (up to the last separator), and
    /// the file's name there.
    std::wstring directory;
    std::wstring name;
    /// A regular file is there, and the existing one, open for writing.
    bool exists = false;
    HANDLE fileHandle = INVALID_HANDLE_VALUE;
    /// What the existing file has that a replacement carries over besides
    /// its security: its attributes and its creation time.
    DWORD attributes = 0;
    FILETIME created{};
    /// OUTPUT names a stream of a file (NAME:STREAM), which no rename can
    /// put in place.
    bool stream = false;
    /// The system's reason where this user may not write OUTPUT.
    DWORD refusal = 0;
};

struct OutputFile::State {
    HANDLE handle = INVALID_HANDLE_VALUE;
    /// The program's name, which goes into a temporary name.
    std::string program;
    /// For a replacement of an existing file: the attributes and creation
    /// time it carries over, given again once it is whole (writing sets the
    /// archive attribute).
    bool carries = false;
    DWORD attributes = 0;
    FILETIME created{};
};

/// Raises the failure of action on path, with the error code given or the
/// thread's last error.
[[noreturn]] void Fail(Action action, const std::string& path, DWORD error);
[[noreturn]] void Fail(Action action, const std::string& path);

/// Whether the run writes nothing more to standard error.
bool ErrorSilenced() noexcept;

/// The largest piece handed to one ReadFile or WriteFile, whose counts are 32-bit.
inline constexpr std::size_t kLargestPiece = std::size_t{1} << 30;

/// Writes all of bytes at the handle's position, or at offset; path names the
/// file in a failure.
void WriteAll(HANDLE handle, std::span<const std::byte> bytes, std::optional<std::uint64_t> offset,
              const std::string& path);

/// What identifies a file on a disk; nothing for a pipe or a device.
std::optional<BY_HANDLE_FILE_INFORMATION> DiskFileInformation(HANDLE handle, const std::string& path);

bool SameFile(const BY_HANDLE_FILE_INFORMATION& first, const BY_HANDLE_FILE_INFORMATION& second);

/// Refusals that say this user may not write there, as opposed to a run that
/// cannot go on (a file held open by another program, no memory).
bool RefusesWriting(DWORD error);

// Paths.cpp

/// path, in the ANSI code page, widened; a failure names path.
std::wstring Widen(const std::string& path);

/// Everything up to and including the last separator (or a drive's colon):
/// what a sibling's name starts with.
std::wstring DirectoryPrefixOf(const std::wstring& path);

/// The path by which the wide-character file functions reach path whatever
/// its length: full, with the \\?\ prefix that lifts the limit of MAX_PATH.
/// A device's name, or a path Windows cannot make full, stays as it is.
std::wstring LongPathOf(const std::wstring& path);

/// The full path of path: absolute, with Windows's own separators, which
/// some calls insist on. Nothing where Windows cannot make it.
std::wstring FullPathOf(const std::wstring& path);

/// Whether a full path names a device (NUL, CON, COM1, a pipe): Windows puts
/// those in the device namespace.
bool NamesDevice(const std::wstring& fullPath);

/// The path that the open handle reaches, links resolved; nothing where
/// Windows cannot tell.
std::wstring FinalPathOf(HANDLE handle);

/// Opens path for no access at all, which works on files, directories and
/// devices alike, following links.
HANDLE OpenForQuery(const std::wstring& path);

// Attributes.cpp

/// Gives the new file fresh the security of the old file old (its owner and
/// group where they differ and this user may set them, its DACL), and
/// attributes and created, then reads them back. False where the new file
/// cannot have them all.
bool CarryOver(HANDLE old, HANDLE fresh, DWORD attributes, const FILETIME& created);

/// Gives the new file fresh the attributes and creation time again; path
/// names it in a failure.
void CarryAttributes(HANDLE fresh, DWORD attributes, const FILETIME& created, const std::string& path);

// Space.cpp

/// Makes sure of the room that reservation asks for, before a byte of the
/// file at handle, in directory, changes.
void Reserve(HANDLE handle, Reservation reservation, std::optional<std::uint64_t> length, const std::wstring& directory,
             const std::string& path);

// TemporaryFiles.cpp

/// Closes a handle of the run's, which may be the temporary file's, so that
/// the console-control handler never closes it a second time.
BOOL CloseRunHandle(HANDLE handle) noexcept;

/// Installs the console-control handler that removes the pending file.
void WatchConsoleControl();

// The seam keeps a handle as an integer where its interface must not name
// the system's types.
inline HANDLE AsHandle(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);  // NOLINT(performance-no-int-to-ptr)
}

inline std::intptr_t AsInteger(HANDLE handle)
{
    return reinterpret_cast<std::intptr_t>(handle);
}

}  // namespace cellnudge::platform
