// SPDX-License-Identifier: MIT
// The registry of the run's temporary file on Windows: a file made under a
// fresh temporary name beside OUTPUT, recorded with its handle where the
// console-control handler can reach them. That handler runs on a thread of
// its own, so both change only under a lock, and the handle is closed only
// under it; the handler keeps the lock once it has it, so that no rename can
// follow its removal. The lock needs no setting up, so a run that ends
// before PrepareProcess can still take it.

#include "Windows.hpp"
#include "output/TemporaryName.hpp"
#include "platform/TemporaryFile.hpp"

#include <algorithm>

namespace cellnudge::platform {
namespace {

SRWLOCK gPendingLock = SRWLOCK_INIT;
// The full path of the pending file; empty where there is none.
std::wstring gPendingName;
HANDLE gPendingHandle = INVALID_HANDLE_VALUE;

class PendingLocked {
public:
    PendingLocked() { AcquireSRWLockExclusive(&gPendingLock); }
    ~PendingLocked() { ReleaseSRWLockExclusive(&gPendingLock); }
    PendingLocked(const PendingLocked&) = delete;
    PendingLocked& operator=(const PendingLocked&) = delete;
};

// Called with the lock held.
void RemovePendingName() noexcept
{
    if (!gPendingName.empty()) {
        // The file was opened to share deletion, so it goes even while the
        // main thread still holds it open.
        DeleteFileW(gPendingName.c_str());
        gPendingName.clear();
    }
}

BOOL WINAPI RemoveTemporaryOnControl(DWORD /*event*/)
{
    AcquireSRWLockExclusive(&gPendingLock);
    RemovePendingName();
    // A file that is still open goes only with its last handle, which the
    // system may close after the process has ended: close it first.
    if (gPendingHandle != INVALID_HANDLE_VALUE) {
        CloseHandle(gPendingHandle);
    }
    // End as an interrupted console program ends, with the status that says
    // so; the lock stays taken, so the main thread renames nothing meanwhile.
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

// Bits that make a temporary name unlikely to be taken; CREATE_NEW makes
// sure it is not.
std::uint64_t RandomBits(unsigned attempt)
{
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    return (static_cast<std::uint64_t>(counter.QuadPart) * 0x9E3779B97F4A7C15ULL) ^
           (std::uint64_t{GetCurrentProcessId()} << 20) ^ attempt;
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

// A fresh temporary name for the file at target, as a full path: the name
// is formatted in UTF-8 and widened back.
std::wstring TemporaryPath(const OutputTarget::State& target, std::string_view program, unsigned attempt)
{
    const std::wstring& name = target.name;
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length <= 0 || WideCharToMultiByte(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), narrow.data(),
                                           length, nullptr, nullptr) != length) {
        Fail(Action::Convert, target.path);
    }
    // Cut to what the volume takes beside the rest of the name, where a
    // character starts, never inside one.
    const std::size_t rest = 3 + program.size() + kTemporarySuffixLength;
    const std::size_t longest = LongestName(target.directory);
    const std::size_t keep = std::min(kLongestKeptName, longest > rest ? longest - rest : 0);
    if (narrow.size() > keep) {
        std::size_t kept = keep;
        while (kept > 0 && (static_cast<unsigned char>(narrow[kept]) & 0xC0U) == 0x80U) {
            --kept;
        }
        narrow.resize(kept);
    }
    char formatted[kLongestTemporaryName];
    const std::size_t size = FormatTemporaryName(formatted, narrow, program, RandomBits(attempt));
    const int wideLength =
        size == 0 ? 0
                  : MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, formatted, static_cast<int>(size), nullptr, 0);
    if (wideLength <= 0) {
        Fail(Action::Create, target.path, ERROR_FILENAME_EXCED_RANGE);
    }
    std::wstring wide(static_cast<std::size_t>(wideLength), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, formatted, static_cast<int>(size), wide.data(), wideLength);
    return target.directory + wide;
}

}  // namespace

BOOL CloseRunHandle(HANDLE handle) noexcept
{
    const PendingLocked locked;
    if (handle == gPendingHandle) {
        gPendingHandle = INVALID_HANDLE_VALUE;
    }
    return CloseHandle(handle);
}

void WatchConsoleControl()
{
    SetConsoleCtrlHandler(RemoveTemporaryOnControl, TRUE);
}

namespace temporary {

// Windows directories have no append-only flag, so every placement is a rename.
NewFile Create(const OutputTarget::State& target, std::string_view program, Purpose purpose, Placement /*placement*/)
{
    // A replacement is given the old file's security once it is made.
    const DWORD access =
        GENERIC_WRITE | (purpose == Purpose::Replacement ? READ_CONTROL | WRITE_DAC : static_cast<DWORD>(0));
    constexpr unsigned kAttempts = 100;
    DWORD error = ERROR_FILE_EXISTS;
    for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
        const std::wstring name = TemporaryPath(target, program, attempt);
        const PendingLocked locked;
        // Shared for deletion only, so that the handler can remove it while
        // it is open, and nobody reads the new map before it has the old
        // file's security.
        const HANDLE handle =
            CreateFileW(name.c_str(), access, FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            gPendingName = name;
            gPendingHandle = handle;
            NewFile file;
            file.handle = AsInteger(handle);
            return file;
        }
        error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    // Windows may not have said ahead that the directory takes no new file
    // (a system under it that cannot tell): another way of writing may then
    // get round it. Any other reason, such as a full disk, fails the run.
    if (!RefusesWriting(error)) {
        Fail(Action::Create, target.path, error);
    }
    NewFile refused;
    refused.refusal = static_cast<int>(error);
    return refused;
}

void PutInPlace(const NewFile& file, const OutputTarget::State& target, std::string_view /*program*/,
                Placement /*placement*/)
{
    // Closed before the rename: Windows puts no file in place of one that is
    // open without delete sharing, and a failed close must leave OUTPUT as
    // it was.
    if (CloseRunHandle(AsHandle(file.handle)) == 0) {
        const DWORD error = GetLastError();
        RemovePending();
        Fail(Action::Close, target.path, error);
    }
    // One rename, which replaces the old file: whoever looks at OUTPUT finds
    // the old map or the new one, never neither. It reaches the disk before
    // it returns.
    const PendingLocked locked;
    if (MoveFileExW(gPendingName.c_str(), target.reached.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ==
        0) {
        const DWORD error = GetLastError();
        RemovePendingName();
        Fail(Action::Rename, target.path, error);
    }
    gPendingName.clear();
}

void Discard(const NewFile& file) noexcept
{
    if (file.handle != -1) {
        CloseRunHandle(AsHandle(file.handle));
    }
    RemovePending();
}

void RemovePending() noexcept
{
    const PendingLocked locked;
    RemovePendingName();
}

}  // namespace temporary
}  // namespace cellnudge::platform
