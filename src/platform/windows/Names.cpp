// SPDX-License-Identifier: MIT
// Names in OUTPUT's directory: a file made under a name of its own (Windows
// makes none without a name), marked to go with its last handle until just
// before the rename over OUTPUT; the rename over OUTPUT and the removal of a
// name. The removal runs with the handlers held (Handlers.cpp).

#include "Windows.hpp"
#include "output/TemporaryName.hpp"

#include <algorithm>
#include <atomic>

namespace cellnudge::platform {
namespace {

// The full path of a name being removed: under the lock, so one is enough,
// and fixed, so that the handler allocates nothing.
constexpr std::size_t kLongestPath = 32768 + kLongestTemporaryName;
wchar_t gRemovedPath[kLongestPath];

// What a CreateFileW that made no new file gives, for error: the name
// taken, the directory's refusal (refused), or a failure.
Result NotCreated(DWORD error, bool refused)
{
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
        return Failed(Outcome::NameTaken, error);
    }
    return Failed(refused ? Outcome::Refused : Outcome::Failed, error);
}

// The longest name the volume under directory takes. It is counted here in
// the bytes of the name's UTF-8, which are never fewer than its UTF-16
// units: a name that fits counts both on NTFS (UTF-16 units) and on the
// Unix file system beneath Wine (bytes).
std::size_t LongestName(const std::wstring& directory)
{
    constexpr DWORD kUsual = 255;
    DWORD longest = 0;
    const HANDLE handle = directory.empty() ? INVALID_HANDLE_VALUE : OpenForQuery(directory);
    if (handle != INVALID_HANDLE_VALUE) {
        if (GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, &longest, nullptr, nullptr, 0) == 0) {
            longest = 0;
        }
        CloseHandle(handle);
    }
    return longest != 0 ? longest : kUsual;
}

// The full path of name, in WTF-8, in OUTPUT's directory, into path; false
// where it does not fit or is no WTF-8.
bool JoinName(const OutputTarget::State& target, const char* name, std::span<wchar_t> path) noexcept
{
    const std::wstring& directory = target.directory;
    const std::size_t nameLength = std::char_traits<char>::length(name);
    if (directory.size() >= path.size()) {
        return false;
    }
    std::copy(directory.begin(), directory.end(), path.begin());
    const std::span<wchar_t> rest = path.subspan(directory.size());
    const std::optional<std::size_t> wide = WidenInto({name, nameLength}, rest.first(rest.size() - 1));
    if (!wide) {
        return false;
    }
    rest[*wide] = L'\0';
    return true;
}

std::wstring JoinedName(const OutputTarget::State& target, const char* name)
{
    std::wstring path(target.directory.size() + kLongestTemporaryName + 1, L'\0');
    if (!JoinName(target, name, path)) {
        Fail(Action::Create, target.path, ERROR_FILENAME_EXCED_RANGE);
    }
    path.resize(std::char_traits<wchar_t>::length(path.c_str()));
    return path;
}

}  // namespace

std::string TemporaryStem(const OutputTarget& target, std::size_t rest)
{
    const OutputTarget::State& state = target.Internals();
    std::string narrow = Narrow(state.name);
    // Cut to what the volume takes beside the rest of the name, where a
    // character starts, never inside one.
    const std::size_t longest = LongestName(state.directory);
    const std::size_t keep = std::min(kLongestKeptName, longest > rest ? longest - rest : 0);
    if (narrow.size() > keep) {
        std::size_t kept = keep;
        while (kept > 0 && (static_cast<unsigned char>(narrow[kept]) & 0xC0U) == 0x80U) {
            --kept;
        }
        narrow.resize(kept);
    }
    return narrow;
}

Result CreateNameless(const OutputTarget& /*target*/, Purpose /*purpose*/)
{
    return Failed(Outcome::NotSupported, ERROR_NOT_SUPPORTED);
}

namespace {

// The temporary directory, with its closing separator; empty, with the last
// error set, where Windows gives none that fits.
std::wstring TemporaryDirectory()
{
    wchar_t directory[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, directory);
    if (length > MAX_PATH) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
    }
    return length == 0 || length > MAX_PATH ? std::wstring() : std::wstring(directory, length);
}

}  // namespace

std::string ScratchDirectory()
{
    const std::wstring directory = TemporaryDirectory();
    if (directory.empty()) {
        return {};
    }
    // In WTF-8, as the names the run was given are.
    return Narrow(directory);
}

Result CreateScratch(const char* name)
{
    // Windows makes no file without a name: this one has the name in the
    // temporary directory, which nobody else may open, and goes with its
    // last handle, also when the process is killed.
    const std::wstring directory = TemporaryDirectory();
    if (directory.empty()) {
        return Failed(Outcome::NotSupported, GetLastError());
    }
    const int nameLength = static_cast<int>(std::char_traits<char>::length(name));
    std::wstring wide(static_cast<std::size_t>(nameLength), L'\0');
    const int converted = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, nameLength, wide.data(), nameLength);
    if (converted <= 0) {
        return Failed(Outcome::Failed, GetLastError());
    }
    wide.resize(static_cast<std::size_t>(converted));
    const HANDLE handle = CreateFileW(LongPathOf(directory + wide).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        Result made;
        made.file = Handle(handle);
        return made;
    }
    const DWORD error = GetLastError();
    // A directory that this user may not write, or that is not there,
    // refuses; anything else fails.
    return NotCreated(error, error == ERROR_ACCESS_DENIED || error == ERROR_PATH_NOT_FOUND);
}

Result CreateNamed(const OutputTarget& target, const char* name, Purpose purpose)
{
    const std::wstring path = JoinedName(target.Internals(), name);
    // A replacement is given the old file's security once it is made;
    // DELETE, for the mark below that has the file go with its last handle.
    const DWORD access =
        GENERIC_WRITE | DELETE | (purpose == Purpose::Replacement ? READ_CONTROL | WRITE_DAC : static_cast<DWORD>(0));
    // Shared for deletion only, so that the handler can remove it while it
    // is open, and nobody reads the new map before it has the old file's
    // security.
    const HANDLE handle =
        CreateFileW(path.c_str(), access, FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        // FileDispositionInfo from the start: the file goes with its last
        // handle, also when the process is killed outright, until
        // KeepAfterClose clears the mark just before the rename. A system
        // that refuses the mark leaves the file as it was made.
        FILE_DISPOSITION_INFO disposition{};
        disposition.DeleteFile = TRUE;
        static_cast<void>(SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition));
        Result made;
        made.file = Handle(handle);
        return made;
    }
    const DWORD error = GetLastError();
    // Windows may not have said ahead that the directory takes no new file
    // (a system under it that cannot tell). Any other reason, such as a full
    // disk, fails the run.
    return NotCreated(error, RefusesWriting(error));
}

void KeepAfterClose(const Handle& file, const std::string& path)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = FALSE;
    if (SetFileInformationByHandle(file.Native(), FileDispositionInfo, &disposition, sizeof disposition) == 0) {
        Fail(Action::Rename, path);
    }
}

Result LinkName(const Handle& /*file*/, const OutputTarget& /*target*/, const char* /*name*/)
{
    return Failed(Outcome::Failed, ERROR_NOT_SUPPORTED);
}

Result RenameOverOutput(const OutputTarget& target, const char* name)
{
    // One rename, which replaces the old file: whoever looks at OUTPUT finds
    // the old map or the new one, never neither. It reaches the disk before
    // it returns.
    const OutputTarget::State& state = target.Internals();
    const std::wstring path = JoinedName(state, name);
    // Another program that holds OUTPUT open for a moment (an indexer, a
    // virus scanner) refuses the rename while it does: it is asked again,
    // for some 700 ms in all, before the run fails. Windows gives the same
    // refusal for a file held open and for a share that refuses the rename,
    // and a file held open cannot be written either: no other way is tried.
    constexpr int kTries = 12;
    DWORD error = ERROR_SUCCESS;
    for (int tried = 1;; ++tried) {
        if (MoveFileExW(path.c_str(), state.reached.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
            return {};
        }
        error = GetLastError();
        if (tried == kTries ||
            (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED && error != ERROR_LOCK_VIOLATION)) {
            return Failed(Outcome::Failed, error);
        }
        Sleep(static_cast<DWORD>(std::min(10 * tried, 150)));
    }
}

std::error_code RemoveName(const OutputTarget& target, const char* name) noexcept
{
    // The file was opened to share deletion, so it goes even while the main
    // thread still holds it open.
    if (!JoinName(target.Internals(), name, gRemovedPath)) {
        return LastError(ERROR_FILENAME_EXCED_RANGE);
    }
    // A name gone already (its file was marked to go with its last handle,
    // which is closed) is removed.
    if (DeleteFileW(gRemovedPath) == 0 && GetLastError() != ERROR_FILE_NOT_FOUND) {
        return LastError();
    }
    return {};
}

Handle OpenName(const OutputTarget& target, const char* name)
{
    const OutputTarget::State& state = target.Internals();
    const std::wstring path = JoinedName(state, name);
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        Fail(Action::Open, state.path);
    }
    return Handle(handle);
}

FileId IdOf(const Handle& file, const std::string& path)
{
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(file.Native(), &information) == 0) {
        Fail(Action::Look, path);
    }
    return {information.dwVolumeSerialNumber,
            (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

std::error_code RemoveMadeOutput(const OutputTarget& target, const Handle& file,
                                 const std::optional<FileId>& made) noexcept
{
    // Through a handle of the file itself, opened for deletion: the name
    // goes with the file's last handle. A file closed already is opened
    // again by its name and checked to be the one made.
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (file) {
        if (SetFileInformationByHandle(file.Native(), FileDispositionInfo, &disposition, sizeof disposition) == 0) {
            return LastError();
        }
        return {};
    }
    if (!made) {
        return {};
    }
    const HANDLE again = CreateFileW(target.Internals().reached.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (again == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? std::error_code{} : LastError(error);
    }
    BY_HANDLE_FILE_INFORMATION information{};
    const bool looked = GetFileInformationByHandle(again, &information) != 0;
    const bool same = looked && information.dwVolumeSerialNumber == made->volume &&
                      ((std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow) == made->file;
    // Another file now under the name is left alone.
    std::error_code removed;
    if (!looked ||
        (same && SetFileInformationByHandle(again, FileDispositionInfo, &disposition, sizeof disposition) == 0)) {
        removed = LastError();
    }
    CloseHandle(again);
    return removed;
}

std::size_t PathOfName(const OutputTarget& target, const char* name, std::span<char> path) noexcept
{
    const std::optional<std::size_t> length = NarrowInto(target.Internals().directory, path);
    const std::size_t nameLength = std::char_traits<char>::length(name);
    if (!length || *length + nameLength >= path.size()) {
        return 0;
    }
    std::copy(name, name + nameLength, path.begin() + static_cast<std::ptrdiff_t>(*length));
    path[*length + nameLength] = '\0';
    return *length + nameLength;
}

std::uint64_t RandomSeed() noexcept
{
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    return (static_cast<std::uint64_t>(counter.QuadPart) * 0x9E3779B97F4A7C15ULL) ^
           (std::uint64_t{GetCurrentProcessId()} << 20);
}

}  // namespace cellnudge::platform
