// SPDX-License-Identifier: MIT
// The platform seam on Windows.
//
// Paths arrive in the ANSI code page of the command line (UTF-8, by the
// programs' manifest) and are widened before every call, so that the wide-character file functions see them as the
// user typed them. The promises are those of the POSIX side: a regular OUTPUT
// is replaced by renaming a finished, flushed temporary file over it, so that
// it is either the old file or the new one, never a part; a failed or
// interrupted run leaves no temporary file. Windows has no file-size limit and
// no descriptors that a path can name, so those rules have nothing to do here.

#include "Platform.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

namespace cellnudge::platform {
namespace {

[[noreturn]] void Fail(DWORD error, const std::string& what)
{
    throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

[[noreturn]] void Fail(const std::string& what)
{
    Fail(GetLastError(), what);
}

// The seam keeps a handle as an integer, so that its header needs no system header.
HANDLE AsHandle(std::intptr_t handle)
{
    return reinterpret_cast<HANDLE>(handle);  // NOLINT(performance-no-int-to-ptr)
}

std::intptr_t AsInteger(HANDLE handle)
{
    return reinterpret_cast<std::intptr_t>(handle);
}

// The command line reaches the program in the ANSI code page, so that is what
// the narrow path is in; the programs' manifest makes that code page UTF-8
// where Windows allows it (1903 and later), so that no name loses a character.
std::wstring Widen(const std::string& path)
{
    if (path.empty()) {
        return {};
    }
    const int length =
        MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), nullptr, 0);
    if (length <= 0) {
        Fail("convert " + path);
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), wide.data(), length);
    return wide;
}

// The temporary file that a run is writing, if any, and its handle while it
// is open, where the console-control handler can reach them. That handler
// runs on a thread of its own, so both change only under the lock, and the
// handle is closed only under it; the handler keeps the lock once it has it,
// so that no rename can follow its removal. The lock needs no setting up, so
// a run that ends before PrepareProcess can still take it.
SRWLOCK gPendingLock = SRWLOCK_INIT;
std::wstring gPendingTemporary;
HANDLE gPendingHandle = INVALID_HANDLE_VALUE;

class PendingLocked {
public:
    PendingLocked() { AcquireSRWLockExclusive(&gPendingLock); }
    ~PendingLocked() { ReleaseSRWLockExclusive(&gPendingLock); }
    PendingLocked(const PendingLocked&) = delete;
    PendingLocked& operator=(const PendingLocked&) = delete;
};

// Called with the lock held.
void RemovePendingName()
{
    if (!gPendingTemporary.empty()) {
        // The file was opened to share deletion, so it goes even while the
        // main thread still holds it open.
        DeleteFileW(gPendingTemporary.c_str());
        gPendingTemporary.clear();
    }
}

// Closes a handle of the run's, which may be the temporary file's.
BOOL CloseLocked(HANDLE handle)
{
    const PendingLocked locked;
    if (handle == gPendingHandle) {
        gPendingHandle = INVALID_HANDLE_VALUE;
    }
    return CloseHandle(handle);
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

bool IsSeparator(wchar_t character)
{
    return character == L'\\' || character == L'/';
}

// Everything up to and including the last separator (or a drive's colon):
// what a sibling's name starts with.
std::wstring DirectoryPrefixOf(const std::wstring& path)
{
    for (std::size_t position = path.size(); position > 0; --position) {
        if (IsSeparator(path[position - 1])) {
            return path.substr(0, position);
        }
    }
    return path.size() >= 2 && path[1] == L':' ? path.substr(0, 2) : std::wstring{};
}

// The full path of path: absolute, with Windows's own separators, which
// some calls (ReplaceFileW) insist on. Nothing where Windows cannot make it.
std::wstring FullPathOf(const std::wstring& path)
{
    const DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (length == 0) {
        return {};
    }
    std::wstring full(length, L'\0');
    const DWORD written = GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
    if (written == 0 || written >= length) {
        return {};
    }
    full.resize(written);
    return full;
}

// Whether a full path names a device (NUL, CON, COM1, a pipe): Windows puts
// those in the device namespace. They are no files on a disk, and some of
// them cannot even be opened to be looked at.
bool NamesDevice(const std::wstring& fullPath)
{
    return fullPath.compare(0, 4, L"\\\\.\\") == 0;
}

std::wstring FinalPathOf(HANDLE handle)
{
    const DWORD length = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
        return {};
    }
    std::wstring path(length, L'\0');
    const DWORD written =
        GetFinalPathNameByHandleW(handle, path.data(), length, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (written == 0 || written >= length) {
        return {};
    }
    path.resize(written);
    return path;
}

// Opens path for no access at all, which works on files, directories and
// devices alike, following links.
HANDLE OpenForQuery(const std::wstring& path)
{
    return CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// What identifies a file on a disk; nothing for a pipe or a device.
std::optional<BY_HANDLE_FILE_INFORMATION> DiskFileInformation(HANDLE handle, const std::string& what)
{
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(handle, &information) == 0) {
        Fail("query " + what);
    }
    return information;
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& first, const BY_HANDLE_FILE_INFORMATION& second)
{
    return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

// Refusals that say this user may not write there, as opposed to a run that
// cannot go on (a file held open by another program, no memory).
bool RefusesWriting(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT;
}

// Whether Windows lets this user add a file to the directory that a name
// starts with (its ACL, a read-only volume). Where it gives no answer, the
// making of the file will.
bool DirectoryTakesNewFile(const std::wstring& prefix)
{
    const std::wstring directory = prefix.empty() ? std::wstring(L".") : prefix;
    const HANDLE handle =
        CreateFileW(directory.c_str(), FILE_ADD_FILE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return !RefusesWriting(GetLastError());
    }
    CloseHandle(handle);
    return true;
}

// The largest piece handed to one ReadFile or WriteFile, whose counts are 32-bit.
constexpr std::size_t kLargestPiece = std::size_t{1} << 30;

void WriteAll(HANDLE handle, std::span<const std::byte> bytes, std::optional<std::uint64_t> offset)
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
            Fail("write");
        }
        if (written == 0) {
            Fail(ERROR_WRITE_FAULT, "write");
        }
        bytes = bytes.subspan(written);
        if (offset) {
            *offset += written;
        }
    }
}

// A name for the temporary file beside target: the process, the clock and the
// attempt make it unlikely to be taken, and CREATE_NEW makes sure it is not.
std::wstring TemporaryName(const std::wstring& target, const std::wstring& owner, unsigned attempt)
{
    constexpr std::size_t kLongestBaseName = 200;
    const std::wstring prefix = DirectoryPrefixOf(target);
    const std::wstring base = target.substr(prefix.size()).substr(0, kLongestBaseName);
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    const std::uint64_t mixed = (static_cast<std::uint64_t>(counter.QuadPart) * 0x9E3779B97F4A7C15ULL) ^
                                (std::uint64_t{GetCurrentProcessId()} << 20) ^ attempt;
    wchar_t suffix[8];
    constexpr wchar_t kDigits[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
    std::uint64_t rest = mixed;
    for (int place = 0; place < 6; ++place) {
        suffix[place] = kDigits[rest % 36];
        rest /= 36;
    }
    suffix[6] = L'\0';
    return prefix + L"." + base + L"." + owner + L"-" + suffix;
}

// Makes a new, empty temporary file beside target and records its name for
// the console-control handler. Gives its handle, or nothing and the reason
// when no file can be made there.
HANDLE CreateTemporaryBeside(const std::wstring& target, const std::wstring& owner, DWORD& error)
{
    constexpr unsigned kAttempts = 100;
    error = ERROR_FILE_EXISTS;
    for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
        const std::wstring name = TemporaryName(target, owner, attempt);
        const PendingLocked locked;
        // Shared for deletion only, so that the handler can remove it while
        // it is open, and nobody reads the new map before it has the old
        // file's security.
        const HANDLE handle = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            gPendingTemporary = name;
            gPendingHandle = handle;
            return handle;
        }
        error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    return INVALID_HANDLE_VALUE;
}

// Puts the finished temporary file in target's place. ReplaceFileW keeps what
// the old file had (attributes, security, streams); a new target is a plain
// rename. Called with the lock held.
void ReplaceTarget(const std::wstring& temporary, const std::wstring& target, bool targetExisted)
{
    constexpr DWORD kMoveFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (targetExisted) {
        if (ReplaceFileW(target.c_str(), temporary.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                         nullptr) != 0) {
            return;
        }
        const DWORD error = GetLastError();
        // Windows may have taken the old file away already: the new one must
        // then take its place, or no map is left.
        if (error != ERROR_UNABLE_TO_MOVE_REPLACEMENT ||
            MoveFileExW(temporary.c_str(), target.c_str(), kMoveFlags) == 0) {
            Fail(error, "replace the target");
        }
        return;
    }
    if (MoveFileExW(temporary.c_str(), target.c_str(), kMoveFlags) == 0) {
        Fail("rename to target");
    }
}

// Sets the end of a file on a disk to length, where it is not there already.
void SetLength(HANDLE handle, std::uint64_t length, const std::string& what)
{
    LARGE_INTEGER size{};
    if (GetFileSizeEx(handle, &size) == 0) {
        Fail("query " + what);
    }
    if (static_cast<std::uint64_t>(size.QuadPart) == length) {
        return;
    }
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    if (SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end) == 0) {
        Fail("truncate " + what);
    }
}

}  // namespace

void PrepareProcess()
{
    SetConsoleCtrlHandler(RemoveTemporaryOnControl, TRUE);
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
    const PendingLocked locked;
    RemovePendingName();
}

InputFile::InputFile(const std::string& path) : path_(path)
{
    // Others may go on reading, writing and renaming it, as on POSIX systems;
    // this also lets a run replace or rewrite its own input.
    const HANDLE handle =
        CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        Fail("open " + path);
    }
    handle_ = AsInteger(handle);
}

InputFile::~InputFile()
{
    Close();
}

void InputFile::Close()
{
    if (handle_ != -1) {
        CloseHandle(AsHandle(handle_));
        handle_ = -1;
    }
}

std::size_t InputFile::ReadSome(std::span<std::byte> bytes)
{
    const DWORD piece = static_cast<DWORD>(std::min(bytes.size(), kLargestPiece));
    DWORD count = 0;
    if (ReadFile(AsHandle(handle_), bytes.data(), piece, &count, nullptr) == 0) {
        // The writing end of a pipe has closed: that is its end of file.
        if (GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_HANDLE_EOF) {
            return 0;
        }
        Fail("read " + path_);
    }
    return count;
}

std::optional<std::uint64_t> InputFile::Length() const
{
    const HANDLE handle = AsHandle(handle_);
    LARGE_INTEGER size{};
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        return std::nullopt;
    }
    if (GetFileSizeEx(handle, &size) == 0) {
        Fail("query the input");
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

OutputTarget::OutputTarget(const std::string& path, const InputFile& input) : path_(path)
{
    const std::wstring given = Widen(path);
    const std::wstring full = FullPathOf(given);
    const std::wstring wide = full.empty() ? given : full;
    if (NamesDevice(wide)) {
        // Opened later by the name it was given, as a device is.
        reachedPath_ = given;
        facts_.kind = OutputFacts::Kind::Special;
        return;
    }
    reachedPath_ = wide;
    // A failed look is no answer: taking it for "no file" would let a new
    // file be renamed over one that is there.
    const HANDLE query = OpenForQuery(wide);
    if (query == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) {
            Fail(error, "open " + path);
        }
        facts_.kind = OutputFacts::Kind::Missing;
        facts_.directoryTakesNewFile = DirectoryTakesNewFile(DirectoryPrefixOf(wide));
        facts_.renameAllowed = true;
        return;
    }
    std::optional<BY_HANDLE_FILE_INFORMATION> reached;
    std::wstring finalPath;
    try {
        reached = DiskFileInformation(query, path);
        // A linked OUTPUT is followed: the link stays and its target is replaced.
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        const bool linked = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        if (reached && linked) {
            finalPath = FinalPathOf(query);
        }
    } catch (...) {
        CloseHandle(query);
        throw;
    }
    CloseHandle(query);

    if (!reached || (reached->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        facts_.kind = OutputFacts::Kind::Special;
        return;
    }
    facts_.kind = OutputFacts::Kind::Regular;
    if (!finalPath.empty()) {
        reachedPath_ = finalPath;
    }
    const std::optional<BY_HANDLE_FILE_INFORMATION> inputFile =
        DiskFileInformation(AsHandle(input.handle_), "the input");
    facts_.isInput = inputFile && SameFile(*inputFile, *reached);

    // A read-only attribute refuses writing to every user, as a read-only
    // mode would; a system that maps it onto POSIX modes may not say so to
    // root, so it is asked for itself.
    if ((reached->dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        refusal_ = ERROR_ACCESS_DENIED;
        return;
    }
    // The exact test of the right to write: open it for writing, as writing
    // it would, without changing a byte.
    const HANDLE file =
        CreateFileW(reachedPath_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (!RefusesWriting(error)) {
            Fail(error, "open " + path);
        }
        refusal_ = static_cast<int>(error);
        return;
    }
    // The file opened must be the one looked at, not one put in its place meanwhile.
    BY_HANDLE_FILE_INFORMATION opened{};
    if (GetFileType(file) != FILE_TYPE_DISK || GetFileInformationByHandle(file, &opened) == 0 ||
        !SameFile(opened, *reached)) {
        CloseHandle(file);
        Fail(ERROR_RETRY, "open " + path);
    }
    fileHandle_ = AsInteger(file);
    facts_.mayWrite = true;
    facts_.directoryTakesNewFile = DirectoryTakesNewFile(DirectoryPrefixOf(reachedPath_));
    facts_.renameAllowed = true;
}

OutputTarget::~OutputTarget()
{
    if (fileHandle_ != -1) {
        CloseHandle(AsHandle(fileHandle_));
    }
}

void OutputTarget::Refuse() const
{
    Fail(refusal_ != 0 ? static_cast<DWORD>(refusal_) : ERROR_ACCESS_DENIED, "open " + path_);
}

OutputFile::OutputFile(OutputTarget& target, WriteMode mode, std::string_view owner,
                       std::optional<std::uint64_t> length, Holes /*holes*/)
    : target_(target), mode_(mode)
{
    switch (mode) {
    case WriteMode::Replace: {
        DWORD error = 0;
        const HANDLE handle = CreateTemporaryBeside(target.reachedPath_, Widen(std::string(owner)), error);
        if (handle == INVALID_HANDLE_VALUE) {
            // Windows may not have said ahead that the directory takes no new
            // file (a system under it that cannot tell): the file is then
            // written another way, as if it had. Any other reason, such as a
            // full disk, fails the run.
            if (!RefusesWriting(error)) {
                Fail(error, "make a new file beside " + target.path_);
            }
            target.refusal_ = static_cast<int>(error);
            keepsEverything_ = false;
            return;
        }
        handle_ = AsInteger(handle);
        // Windows puts no file in place of one that is still open.
        if (target.fileHandle_ != -1) {
            CloseHandle(AsHandle(target.fileHandle_));
            target.fileHandle_ = -1;
        }
        return;
    }
    case WriteMode::Direct:
    case WriteMode::InPlace:
        // The file itself, opened when it was looked at; it is not cut short
        // before the new map is whole.
        handle_ = target.fileHandle_;
        target.fileHandle_ = -1;
        Reserve(length);
        return;
    case WriteMode::Stream: {
        // A device (NUL, CON) or a pipe, opened as it is.
        const HANDLE handle =
            CreateFileW(target.reachedPath_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            Fail("open " + target.path_);
        }
        handle_ = AsInteger(handle);
        return;
    }
    case WriteMode::Refuse:
    case WriteMode::Untouched:
        break;
    }
    Fail(ERROR_INVALID_PARAMETER, "write " + target.path_);
}

OutputFile::~OutputFile()
{
    if (!committed_) {
        Discard();
    }
}

void OutputFile::Discard() noexcept
{
    if (handle_ != -1) {
        CloseLocked(AsHandle(handle_));
    }
    handle_ = -1;
    if (mode_ == WriteMode::Replace) {
        RemovePendingTemporary();
    }
}

void OutputFile::Reserve(std::optional<std::uint64_t> length)
{
    const HANDLE handle = AsHandle(handle_);
    LARGE_INTEGER size{};
    if (!length || GetFileSizeEx(handle, &size) == 0 || *length <= static_cast<std::uint64_t>(size.QuadPart)) {
        return;
    }
    // A disk without room for the map fails here, before a byte of OUTPUT
    // changes. Only ever grown: a smaller allocation would cut the file.
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(*length);
    if (SetFileInformationByHandle(handle, FileAllocationInfo, &allocation, sizeof allocation) != 0) {
        return;
    }
    const DWORD error = GetLastError();
    // A file system that cannot reserve space is written without it.
    if (error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED ||
        error == ERROR_CALL_NOT_IMPLEMENTED) {
        return;
    }
    Fail(error, "reserve " + target_.path_);
}

void OutputFile::Write(std::span<const std::byte> bytes, std::uint64_t offset)
{
    WriteAll(AsHandle(handle_), bytes, mode_ == WriteMode::Stream ? std::nullopt : std::optional{offset});
}

std::optional<std::uint64_t> OutputFile::CopyWholeOf(InputFile& /*input*/)
{
    // Windows copies between paths, not between two open handles: the caller
    // copies block by block.
    return std::nullopt;
}

void OutputFile::Commit(std::uint64_t length)
{
    const HANDLE handle = AsHandle(handle_);
    if (mode_ != WriteMode::Stream) {
        // An existing file written directly may have been longer.
        SetLength(handle, length, target_.path_);
    }
    // Once the run has said it succeeded, the map must outlive a power cut.
    // A console, a pipe or the null device has nothing to flush, and says so.
    if (FlushFileBuffers(handle) == 0 && (mode_ != WriteMode::Stream || GetFileType(handle) == FILE_TYPE_DISK)) {
        Fail("flush " + target_.path_);
    }
    handle_ = -1;
    if (CloseLocked(handle) == 0) {
        Fail("close " + target_.path_);
    }
    if (mode_ == WriteMode::Replace) {
        const PendingLocked locked;
        ReplaceTarget(gPendingTemporary, target_.reachedPath_, target_.facts_.kind == OutputFacts::Kind::Regular);
        gPendingTemporary.clear();
    }
    committed_ = true;
}

// Standard error, the clock and the environment.

bool StandardErrorIsTerminal() noexcept
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void WriteStandardError(std::string_view text) noexcept
{
    // Straight to the handle: the C runtime's text mode would turn each line
    // end into CR LF, and the progress line is drawn with a lone CR.
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return;
    }
    while (!text.empty()) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(text.size(), kLargestPiece));
        DWORD written = 0;
        if (WriteFile(handle, text.data(), piece, &written, nullptr) == 0 || written == 0) {
            return;
        }
        text.remove_prefix(written);
    }
}

std::uint64_t MonotonicMilliseconds() noexcept
{
    return GetTickCount64();
}

const char* EnvironmentValue(const char* name) noexcept
{
    return std::getenv(name);  // NOLINT(concurrency-mt-unsafe): the tools run one thread.
}

std::string_view DescribeError(const std::error_code& code, std::span<char> buffer) noexcept
{
    if (code.category() != std::system_category()) {
        // The C runtime's texts are English.
        if (const char* text = std::strerror(code.value())) {
            return text;
        }
    } else if (!buffer.empty()) {
        // English where the system has it, so that a note reads the same on
        // every machine; else the system's own language.
        const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 0xFFFF));
        DWORD length = FormatMessageA(flags, nullptr, static_cast<DWORD>(code.value()),
                                      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer.data(), size, nullptr);
        if (length == 0) {
            length = FormatMessageA(flags, nullptr, static_cast<DWORD>(code.value()), 0, buffer.data(), size, nullptr);
        }
        // The text ends in a full stop and a line end, which a note does not want.
        while (length > 0 && (buffer[length - 1] == '\r' || buffer[length - 1] == '\n' || buffer[length - 1] == ' ' ||
                              buffer[length - 1] == '.')) {
            --length;
        }
        if (length > 0) {
            return {buffer.data(), length};
        }
    }
    constexpr std::string_view kPrefix = "error ";
    if (buffer.size() < kPrefix.size() + 12) {
        return "unknown error";
    }
    std::copy(kPrefix.begin(), kPrefix.end(), buffer.begin());
    const auto end = std::to_chars(buffer.data() + kPrefix.size(), buffer.data() + buffer.size(), code.value()).ptr;
    return {buffer.data(), static_cast<std::size_t>(end - buffer.data())};
}

// Holes and shared blocks: not offered. Every byte of INPUT counts as data
// and no block is shared, so a run reads and writes the whole map.

std::optional<ByteRange> InputFile::DataFrom(std::uint64_t /*offset*/)
{
    return std::nullopt;
}

void InputFile::SkipTo(std::uint64_t /*offset*/)
{
    // Never asked for: no hole is ever told.
    throw std::system_error(std::make_error_code(std::errc::function_not_supported), "skip in the input");
}

void OutputFile::LeaveHole(std::uint64_t offset, std::uint64_t count)
{
    static const std::byte kZeros[4096] = {};
    while (count > 0) {
        const std::size_t size = count < sizeof kZeros ? static_cast<std::size_t>(count) : sizeof kZeros;
        Write(std::span{kZeros, size}, offset);
        offset += size;
        count -= size;
    }
}

std::uint64_t OutputFile::ShareBlocksOf(InputFile& /*input*/)
{
    return 0;
}

}  // namespace cellnudge::platform
