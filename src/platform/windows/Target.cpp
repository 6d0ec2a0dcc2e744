// SPDX-License-Identifier: MIT
// What OUTPUT is: the file a write through its path reaches, its directory,
// and what this user may do with them.

#include "Windows.hpp"
#include "platform/windows/ReplaceUnderWine.hpp"

namespace cellnudge::platform {
namespace {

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

// Set only by the tests' own entry point.
bool gReplaceUnderWine = false;

// Splits the full path of the reached file into its directory and name.
void SetReached(OutputTarget::State& state, const std::wstring& reached)
{
    state.reached = reached;
    state.directory = DirectoryPrefixOf(reached);
    state.name = reached.substr(state.directory.size());
}

// Whether the directory holds an entry by the name that path ends in, where
// opening it found no file: a link to nothing. Windows lists it as a reparse
// point; Wine finds the entry but reaches nothing through it, and says there
// are no more files rather than none.
bool NameThereReachingNothing(const std::wstring& path)
{
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(path.c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        FindClose(search);
        return true;
    }
    const DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

}  // namespace

bool PermissionsAreUnixModes() noexcept
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void ReplaceExistingUnderWine() noexcept
{
    gReplaceUnderWine = true;
}

bool ReplacingUnderWine() noexcept
{
    return gReplaceUnderWine && PermissionsAreUnixModes();
}

OutputTarget::OutputTarget(const std::string& path, const InputFile& input) : state_(std::make_unique<State>())
{
    State& state = *state_;
    state.path = path;
    const std::wstring given = Widen(path);
    if (NamesDevice(FullPathOf(given))) {
        // Opened later by the name it was given, as a device is.
        state.reached = given;
        facts_.kind = OutputFacts::Kind::Special;
        return;
    }
    const std::wstring wide = LongPathOf(given);
    SetReached(state, wide);
    // "nodir\" names a directory, whether or not one is there.
    if (state.name.empty()) {
        throw Failure(Action::Open, path, std::make_error_code(std::errc::is_a_directory));
    }
    // NAME:STREAM names a stream of the file NAME: no temporary name can be
    // made beside it, nor renamed onto it.
    state.stream = state.name.find(L':') != std::wstring::npos;
    // A failed look is no answer: taking it for "no file" would let a new
    // file be renamed over one that is there.
    const HANDLE query = OpenForQuery(wide);
    if (query == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) {
            Fail(Action::Open, path, error);
        }
        // A link to nothing is left as it was: a new file renamed onto its
        // name would put a file in the link's place.
        if (!state.stream && NameThereReachingNothing(wide)) {
            Fail(Action::Follow, path, ERROR_FILE_NOT_FOUND);
        }
        // A stream not there yet is made as it is written.
        facts_.kind = state.stream ? OutputFacts::Kind::Special : OutputFacts::Kind::Missing;
        facts_.directoryTakesNewFile = DirectoryTakesNewFile(state.directory);
        facts_.renameAllowed = true;
        return;
    }
    std::optional<BY_HANDLE_FILE_INFORMATION> reached;
    std::wstring finalPath;
    DWORD finalError = 0;
    try {
        reached = DiskFileInformation(query, path);
        // Every later call names the file reached, in the case and the long
        // name its directory holds, never a link to it: the link stays a
        // link and its target gets the new map.
        if (reached) {
            finalPath = FinalPathOf(query);
            finalError = finalPath.empty() ? GetLastError() : 0;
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
    if (finalPath.empty()) {
        Fail(Action::Follow, path, finalError != 0 ? finalError : ERROR_PATH_NOT_FOUND);
    }
    facts_.kind = OutputFacts::Kind::Regular;
    state.exists = true;
    if (!state.stream) {
        SetReached(state, finalPath);
    }
    state.attributes = reached->dwFileAttributes;
    state.created = reached->ftCreationTime;
    const std::optional<BY_HANDLE_FILE_INFORMATION> inputFile =
        DiskFileInformation(input.Internals().handle, input.Internals().path);
    // A file and its streams share one identity; each stream is a file of
    // its own.
    facts_.isInput = inputFile && SameFile(*inputFile, *reached) &&
                     StreamOf(LongPathOf(Widen(input.Internals().path))) == StreamOf(state.reached);

    // A read-only attribute refuses writing to every user, as a read-only
    // mode would; a system that maps it onto POSIX modes may not say so to
    // root, so it is asked for itself.
    if ((reached->dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        state.refusal = ERROR_ACCESS_DENIED;
        return;
    }
    // The exact test of the right to write: open it for writing, as writing
    // it would, without changing a byte.
    const HANDLE file =
        CreateFileW(state.reached.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (!RefusesWriting(error)) {
            Fail(Action::Open, path, error);
        }
        state.refusal = error;
        return;
    }
    // The file opened must be the one looked at, not one put in its place meanwhile.
    BY_HANDLE_FILE_INFORMATION opened{};
    if (GetFileType(file) != FILE_TYPE_DISK || GetFileInformationByHandle(file, &opened) == 0 ||
        !SameFile(opened, *reached)) {
        CloseHandle(file);
        state.refusal = ERROR_RETRY;
        moved_ = true;
        return;
    }
    state.fileHandle = file;
    facts_.mayWrite = true;
    facts_.directoryTakesNewFile = DirectoryTakesNewFile(state.directory);
    facts_.renameAllowed = !state.stream;
    facts_.newFileTakesPermissions = !PermissionsAreUnixModes() || ReplacingUnderWine();
}

OutputTarget::~OutputTarget()
{
    if (state_->fileHandle != INVALID_HANDLE_VALUE) {
        CloseHandle(state_->fileHandle);
    }
}

void OutputTarget::Refuse() const
{
    Fail(Action::Open, state_->path, state_->refusal != 0 ? state_->refusal : ERROR_ACCESS_DENIED);
}

const std::string& OutputTarget::Path() const
{
    return state_->path;
}

void OutputTarget::KeepRefusal(const std::error_code& code)
{
    state_->refusal = static_cast<DWORD>(code.value());
}

Handle TakeExistingFile(OutputTarget& target)
{
    OutputTarget::State& state = target.Internals();
    const HANDLE handle = state.fileHandle;
    state.fileHandle = INVALID_HANDLE_VALUE;
    return Handle(handle);
}

Handle OpenNewOutput(const OutputTarget& target)
{
    const OutputTarget::State& state = target.Internals();
    // Opened, and shared, for deletion, so that a new OUTPUT whose writing
    // fails goes again (RemoveMadeOutput).
    const HANDLE handle = CreateFileW(state.reached.c_str(), GENERIC_WRITE | DELETE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        Fail(Action::Open, state.path);
    }
    return Handle(handle);
}

Handle OpenStream(OutputTarget& target)
{
    // A device (NUL, CON) or a pipe, opened as it is; a stream of a file
    // that has none by that name yet is made.
    const OutputTarget::State& state = target.Internals();
    const HANDLE handle = CreateFileW(state.reached.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      state.stream ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        Fail(Action::Open, state.path);
    }
    return Handle(handle);
}

void FlushDirectory(const OutputTarget& /*target*/)
{
    // The rename was written through (MOVEFILE_WRITE_THROUGH).
}

}  // namespace cellnudge::platform
