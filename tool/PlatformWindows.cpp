// The platform seam on Windows.
//
// Paths arrive in the ANSI code page of the command line (UTF-8, by the
// programs' manifest) and are widened before every call, so that the wide-character file functions see them as the
// user typed them. The promises are those of the POSIX side: a regular OUTPUT
// is replaced by renaming a finished temporary file over it, so that it is
// either the old file or the new one, never a part; a failed or interrupted
// run leaves no temporary file.

#include "Platform.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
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

// The temporary file that a run is writing, if any, where the console-control
// handler can reach it. That handler runs on a thread of its own, so the name
// changes only under the lock; the handler keeps the lock once it has it, so
// that no rename can follow its removal.
CRITICAL_SECTION gPendingLock;
std::wstring gPendingTemporary;

class PendingLocked {
public:
    PendingLocked() { EnterCriticalSection(&gPendingLock); }
    ~PendingLocked() { LeaveCriticalSection(&gPendingLock); }
    PendingLocked(const PendingLocked&) = delete;
    PendingLocked& operator=(const PendingLocked&) = delete;
};

BOOL WINAPI RemoveTemporaryOnControl(DWORD /*event*/)
{
    EnterCriticalSection(&gPendingLock);
    if (!gPendingTemporary.empty()) {
        // The file was opened to share deletion, so it goes even while the
        // main thread still holds it open.
        DeleteFileW(gPendingTemporary.c_str());
        gPendingTemporary.clear();
    }
    // End as an interrupted console program ends, with the status that says
    // so; the lock stays taken, so the main thread renames nothing meanwhile.
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

void RemovePendingTemporary()
{
    const PendingLocked locked;
    if (!gPendingTemporary.empty()) {
        DeleteFileW(gPendingTemporary.c_str());
        gPendingTemporary.clear();
    }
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

// What a handle to an existing path says about it; nothing when the path does
// not exist.
struct PathFacts {
    bool regular = false;
    bool linked = false;
    BY_HANDLE_FILE_INFORMATION information{};
    std::wstring finalPath;
};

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

std::optional<PathFacts> LookAt(const std::wstring& path)
{
    const HANDLE handle = OpenForQuery(path);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) {
            return std::nullopt;
        }
        // A missing directory and the like: the open of the output reports it.
        PathFacts facts;
        return facts;
    }
    PathFacts facts;
    const bool disk = GetFileType(handle) == FILE_TYPE_DISK;
    if (disk && GetFileInformationByHandle(handle, &facts.information) != 0) {
        facts.regular = (facts.information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
        const DWORD attributes = GetFileAttributesW(path.c_str());
        facts.linked = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        if (facts.regular && facts.linked) {
            facts.finalPath = FinalPathOf(handle);
        }
    }
    CloseHandle(handle);
    return facts;
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& first, const BY_HANDLE_FILE_INFORMATION& second)
{
    return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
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
// the console-control handler. Gives its handle, or nothing when no file can
// be made there.
HANDLE CreateTemporaryBeside(const std::wstring& target, const std::wstring& owner)
{
    constexpr unsigned kAttempts = 100;
    for (unsigned attempt = 0; attempt < kAttempts; ++attempt) {
        const std::wstring name = TemporaryName(target, owner, attempt);
        const PendingLocked locked;
        // Shared for deletion only, so that the handler can remove it while it is open.
        const HANDLE handle = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            gPendingTemporary = name;
            return handle;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
            break;
        }
    }
    return INVALID_HANDLE_VALUE;
}

// Puts the finished temporary file in target's place. ReplaceFileW keeps what
// the old file had (attributes, security, streams); a new target is a plain
// rename.
void ReplaceTarget(const std::wstring& temporary, const std::wstring& target, bool targetExisted)
{
    if (targetExisted && ReplaceFileW(target.c_str(), temporary.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                                      nullptr, nullptr) != 0) {
        return;
    }
    if (MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) == 0) {
        Fail("rename to target");
    }
}

void UseBinaryStandardOutput()
{
    // Every line already ends in CR LF; a text-mode stream would add a second CR.
    _setmode(_fileno(stdout), _O_BINARY);
}

// Where Commit puts the temporary file, and whether a file was there to
// replace. A run has one output, so one of each is enough.
std::wstring gTarget;
bool gTargetExisted = false;

}  // namespace

void PrepareProcess()
{
    static bool prepared = false;
    if (prepared) {
        return;
    }
    prepared = true;
    InitializeCriticalSection(&gPendingLock);
    UseBinaryStandardOutput();
    SetConsoleCtrlHandler(RemoveTemporaryOnControl, TRUE);
}

void WriteStandardOutput(std::string_view text)
{
    UseBinaryStandardOutput();
    // Nothing is left to tell anyone when standard output itself fails.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

InputFile::InputFile(const std::string& path)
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
        Fail("read");
    }
    return count;
}

bool InputFile::IsSameFileAs(const std::string& path) const
{
    // Only a file on a disk can be a map's input and its output at once.
    const HANDLE own = AsHandle(handle_);
    if (GetFileType(own) != FILE_TYPE_DISK) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION mine{};
    if (GetFileInformationByHandle(own, &mine) == 0) {
        Fail("query the input");
    }
    // A failed look is no answer: taking it for "another file" would let a
    // truncating open reach the input.
    const HANDLE handle = OpenForQuery(Widen(path));
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return false;
        }
        Fail(error, "open " + path);
    }
    BY_HANDLE_FILE_INFORMATION theirs{};
    const bool disk = GetFileType(handle) == FILE_TYPE_DISK;
    const bool known = !disk || GetFileInformationByHandle(handle, &theirs) != 0;
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (!known) {
        Fail(error, "query " + path);
    }
    return disk && SameFile(mine, theirs);
}

OutputFile::OutputFile(const std::string& path, const InputFile& input, std::string_view owner) : target_(path)
{
    PrepareProcess();
    const std::wstring wide = Widen(path);
    const std::optional<PathFacts> facts = LookAt(wide);
    const bool missing = !facts;
    const bool regular = facts && facts->regular;

    if (regular || missing) {
        // A linked OUTPUT is followed: the link stays and its target is replaced.
        const std::wstring target = regular && facts->linked && !facts->finalPath.empty() ? facts->finalPath : wide;
        const HANDLE handle = CreateTemporaryBeside(target, Widen(std::string(owner)));
        if (handle != INVALID_HANDLE_VALUE) {
            mode_ = Mode::Replace;
            handle_ = AsInteger(handle);
            gTarget = target;
            gTargetExisted = regular;
            return;
        }
    }

    // No temporary file: write the output itself. The input's own file is
    // rewritten block by block where it stands, never truncated before it is
    // read; a device (NUL, CON) or a pipe is opened as it is.
    mode_ = regular && input.IsSameFileAs(path) ? Mode::InPlace : Mode::Direct;
    const DWORD disposition = mode_ == Mode::InPlace || (facts && !regular) ? OPEN_EXISTING : CREATE_ALWAYS;
    const HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        Fail("open " + path);
    }
    handle_ = AsInteger(handle);
}

OutputFile::~OutputFile()
{
    if (handle_ != -1) {
        CloseHandle(AsHandle(handle_));
    }
    if (mode_ == Mode::Replace && !committed_) {
        RemovePendingTemporary();
    }
}

void OutputFile::Write(std::span<const std::byte> bytes, std::uint64_t offset)
{
    WriteAll(AsHandle(handle_), bytes, mode_ == Mode::InPlace ? std::optional{offset} : std::nullopt);
}

bool OutputFile::CopyWholeOf(InputFile& /*input*/)
{
    // Windows copies between paths, not between two open handles: the caller
    // copies block by block.
    return false;
}

void OutputFile::Commit()
{
    const HANDLE handle = AsHandle(handle_);
    handle_ = -1;
    if (CloseHandle(handle) == 0) {
        Fail("close " + target_);
    }
    if (mode_ != Mode::Replace) {
        committed_ = true;
        return;
    }
    const PendingLocked locked;
    ReplaceTarget(gPendingTemporary, gTarget, gTargetExisted);
    gPendingTemporary.clear();
    committed_ = true;
}

}  // namespace cellnudge::platform

// ---------------------------------------------------------------------------
// Standard error, the clock and the environment.

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace cellnudge::platform {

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

std::int64_t RegularFileSize(const std::string& path) noexcept
{
    try {
        WIN32_FILE_ATTRIBUTE_DATA facts{};
        if (GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &facts) == 0 ||
            (facts.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
            return -1;
        }
        return static_cast<std::int64_t>((std::uint64_t{facts.nFileSizeHigh} << 32) | facts.nFileSizeLow);
    } catch (...) {
        return -1;
    }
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

}  // namespace cellnudge::platform
