// SPDX-License-Identifier: MIT
// What the files of the Windows seam share: the state behind the seam's
// objects, raising a failure, and the helpers more than one of them uses.
//
// Paths arrive as Windows holds them, in UTF-16 (wmain), are carried in
// WTF-8 and are widened before every call, so that the wide-character file
// functions see every unit the user gave, an unpaired surrogate too.
#pragma once

#include "platform/Platform.hpp"
#include "platform/Primitives.hpp"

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
#include <string_view>
#include <system_error>

namespace cellnudge::platform {

struct InputFile::State {
    std::string path;
    HANDLE handle = INVALID_HANDLE_VALUE;
    /// A second handle on a file on a disk, opened for overlapped reads: on
    /// the handle above, reads at offsets from several threads would wait
    /// for each other. Invalid where Windows gives none.
    HANDLE offsetReads = INVALID_HANDLE_VALUE;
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

/// Raises the failure of action on path, with the error code given or the
/// thread's last error.
[[noreturn]] void Fail(Action action, const std::string& path, DWORD error);
[[noreturn]] void Fail(Action action, const std::string& path);

/// Whether the run writes nothing more to standard error.
bool ErrorSilenced() noexcept;

/// Which of standard output and standard error are open onto the file that
/// path reaches, where it names one and the stream is no terminal; neither
/// where it reaches nothing or cannot be looked at.
StandardStreams StandardStreamsOnto(const std::string& path) noexcept;

/// The largest piece handed to one ReadFile or WriteFile, whose counts are 32-bit.
inline constexpr std::size_t kLargestPiece = std::size_t{1} << 30;

/// What identifies a file on a disk; nothing for a pipe or a device.
std::optional<BY_HANDLE_FILE_INFORMATION> DiskFileInformation(HANDLE handle, const std::string& path);

bool SameFile(const BY_HANDLE_FILE_INFORMATION& first, const BY_HANDLE_FILE_INFORMATION& second);

/// The volume and the identifier of the file at handle; nothing where the
/// system will not give them.
std::optional<FILE_ID_INFO> IdentityOf(HANDLE handle);

/// Refusals that say this user may not write there, as opposed to a run that
/// cannot go on (a file held open by another program, no memory).
bool RefusesWriting(DWORD error);

// Target.cpp

/// Whether file permissions here are the Unix mode bits of a file beneath
/// Wine. A security descriptor read from such a file shows the owner's bits
/// and everyone's, never the group's, and one set on a new file gives the
/// group whatever it gives the owner: no replacement can be shown to keep
/// them (the DACL of a 0600 file, set on a new one, made it 0775). Wine says
/// that it is there by a function of its own in ntdll.
bool PermissionsAreUnixModes() noexcept;

/// Whether the tests' switch (ReplaceUnderWine.hpp) is set and this is Wine.
bool ReplacingUnderWine() noexcept;

// Paths.cpp

/// WTF-8 text (UTF-8 that may also hold an unpaired surrogate, in the three
/// bytes of its code point) as the UTF-16 units it stands for, into wide:
/// their count, or nothing where text is no WTF-8 or wide is too short.
/// Allocates nothing.
std::optional<std::size_t> WidenInto(std::string_view text, std::span<wchar_t> wide) noexcept;

/// UTF-16 units, paired or not, as WTF-8, into text: its length, or nothing
/// where text is too short. Allocates nothing.
std::optional<std::size_t> NarrowInto(std::wstring_view wide, std::span<char> text) noexcept;

/// path, in WTF-8, widened; a failure names path.
std::wstring Widen(const std::string& path);

/// UTF-16 units as WTF-8: every unit kept, so that a name widened again is
/// the one Windows gave.
std::string Narrow(std::wstring_view wide);

/// Everything up to and including the last separator (or a drive's colon):
/// what a sibling's name starts with.
std::wstring DirectoryPrefixOf(const std::wstring& path);

/// The path by which the wide-character file functions reach path whatever
/// its length: full, with the \\?\ prefix that lifts the limit of MAX_PATH;
/// a file named through the device namespace, by its directory's final path.
/// A device's name, or a path Windows cannot make full, stays as it is.
std::wstring LongPathOf(const std::wstring& path);

/// The full path of path: absolute, with Windows's own separators, which
/// some calls insist on. Nothing where Windows cannot make it.
std::wstring FullPathOf(const std::wstring& path);

/// Whether a full path names a device (NUL, CON, COM1, a pipe, a volume
/// itself): Windows puts those in the device namespace (\\.\, \\?\). A path
/// there whose directory opens as a directory on a file system
/// (\\.\C:\dir\file, \\.\unix\tmp\file) names a file in it.
bool NamesDevice(const std::wstring& fullPath);

/// The stream that path's last name names (NAME:STREAM), in capitals; empty
/// for the file's own data.
std::wstring StreamOf(const std::wstring& path);

/// The path that the open handle reaches, links resolved, by its volume's
/// drive letter or else its GUID; nothing where Windows cannot tell.
std::wstring FinalPathOf(HANDLE handle);

/// Opens path for no access at all, which works on files, directories and
/// devices alike, following links.
HANDLE OpenForQuery(const std::wstring& path);

// Names.cpp

/// Installs the console-control handler that calls the fatal cleanup.
void WatchConsoleControl();

/// The error code of the thread's last failed call, or of error.
inline std::error_code LastError(DWORD error = GetLastError())
{
    return {static_cast<int>(error), std::system_category()};
}
inline Result Failed(Outcome outcome, DWORD error = GetLastError())
{
    return Without(outcome, LastError(error));
}

}  // namespace cellnudge::platform
