// SPDX-License-Identifier: MIT
// OUTPUT written in the way the plan says: a replacement made beside it, the
// existing file itself, or a stream; then committed. Windows copies between
// paths, not between two open handles, and shares no blocks: the caller
// writes every block.

#include "Windows.hpp"
#include "platform/TemporaryFile.hpp"

namespace cellnudge::platform {
namespace {

// Sets the end of a file on a disk to length, where it is not there already.
void SetLength(HANDLE handle, std::uint64_t length, const std::string& path)
{
    LARGE_INTEGER size{};
    if (GetFileSizeEx(handle, &size) == 0) {
        Fail(Action::Look, path);
    }
    if (static_cast<std::uint64_t>(size.QuadPart) == length) {
        return;
    }
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
    if (SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end) == 0) {
        Fail(Action::Truncate, path);
    }
}

}  // namespace

OutputFile::OutputFile(OutputTarget& target, const OutputPlan& plan, std::string_view owner,
                       std::optional<std::uint64_t> length)
    : target_(target), plan_(plan), state_(std::make_unique<State>())
{
    State& state = *state_;
    OutputTarget::State& reached = *target.state_;
    state.program = owner;
    switch (plan.mode) {
    case WriteMode::Replace: {
        const bool existing = target.facts_.kind == OutputFacts::Kind::Regular;
        const temporary::NewFile file = temporary::Create(
            reached, owner, existing ? temporary::Purpose::Replacement : temporary::Purpose::NewOutput, plan.placement);
        if (file.handle == -1) {
            reached.refusal = static_cast<DWORD>(file.refusal);
            refusal_ = ReplaceRefusal::DirectoryTakesNoNewFile;
            return;
        }
        state.handle = AsHandle(file.handle);
        if (!existing) {
            return;
        }
        if (!CarryOver(reached.fileHandle, state.handle, reached.attributes, reached.created)) {
            temporary::Discard(file);
            state.handle = INVALID_HANDLE_VALUE;
            refusal_ = ReplaceRefusal::CannotCarry;
            return;
        }
        state.carries = true;
        state.attributes = reached.attributes;
        state.created = reached.created;
        // Windows renames over no file that is still open without delete
        // sharing, as this one is.
        CloseHandle(reached.fileHandle);
        reached.fileHandle = INVALID_HANDLE_VALUE;
        return;
    }
    case WriteMode::Direct:
    case WriteMode::InPlace:
        // The file itself, opened when it was looked at; it is not cut short
        // before the new map is whole.
        state.handle = reached.fileHandle;
        reached.fileHandle = INVALID_HANDLE_VALUE;
        Reserve(state.handle, plan.reserve, length, reached.directory, reached.path);
        return;
    case WriteMode::Stream:
        // A device (NUL, CON) or a pipe, opened as it is; a stream of a file
        // that has none by that name yet is made.
        state.handle = CreateFileW(reached.reached.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   reached.stream ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (state.handle == INVALID_HANDLE_VALUE) {
            Fail(Action::Open, reached.path);
        }
        return;
    case WriteMode::Refuse:
    case WriteMode::Untouched:
        break;
    }
    Fail(Action::Write, reached.path, ERROR_INVALID_PARAMETER);
}

void OutputFile::Abandon() noexcept
{
    if (plan_.mode == WriteMode::Replace) {
        temporary::Discard({AsInteger(state_->handle), false, 0, false});
    } else if (state_->handle != INVALID_HANDLE_VALUE) {
        CloseHandle(state_->handle);
    }
}

OutputFile::~OutputFile()
{
    if (!committed_) {
        Abandon();
    }
}

void OutputFile::Write(std::span<const std::byte> bytes, std::uint64_t offset)
{
    WriteAll(state_->handle, bytes, plan_.mode == WriteMode::Stream ? std::nullopt : std::optional{offset},
             target_.state_->path);
}

void OutputFile::LeaveHole(std::uint64_t offset, std::uint64_t count)
{
    // No hole is made: the file gets the zeros where it does not hold them.
    if (plan_.holes == HoleWriting::Nothing) {
        return;
    }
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

std::optional<std::uint64_t> OutputFile::CopyWholeOf(InputFile& /*input*/)
{
    return std::nullopt;
}

void OutputFile::Commit(std::uint64_t length)
{
    State& state = *state_;
    const OutputTarget::State& reached = *target_.state_;
    const HANDLE handle = state.handle;
    if (plan_.mode != WriteMode::Stream) {
        // An existing file written directly may have been longer.
        SetLength(handle, length, reached.path);
    }
    if (state.carries) {
        CarryAttributes(handle, state.attributes, state.created, reached.path);
    }
    // Once the run has said it succeeded, the map must outlive a power cut.
    // A console, a pipe or the null device has nothing to flush, and says so.
    if (FlushFileBuffers(handle) == 0 && (plan_.flush == FlushRule::Strict || GetFileType(handle) == FILE_TYPE_DISK)) {
        Fail(Action::Flush, reached.path);
    }
    state.handle = INVALID_HANDLE_VALUE;
    if (plan_.mode == WriteMode::Replace) {
        // Closed whatever happens, so not closed again.
        temporary::PutInPlace({AsInteger(handle), false, 0, false}, reached, state.program, plan_.placement);
    } else if (CloseRunHandle(handle) == 0) {
        committed_ = true;
        Fail(Action::Close, reached.path);
    }
    committed_ = true;
}

}  // namespace cellnudge::platform
