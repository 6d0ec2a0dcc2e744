// SPDX-License-Identifier: MIT
// INPUT: opened and read in order. Windows is not asked where a file's holes
// are: every byte of INPUT counts as data.

#include "Windows.hpp"

#include <algorithm>

namespace cellnudge::platform {

InputFile::InputFile(const std::string& path) : state_(std::make_unique<State>())
{
    state_->path = path;
    // Others may go on reading, writing and renaming it, as on POSIX systems;
    // this also lets a run replace or rewrite its own input.
    state_->handle = CreateFileW(LongPathOf(Widen(path)).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (state_->handle == INVALID_HANDLE_VALUE) {
        Fail(Action::Open, path);
    }
    FILE_BASIC_INFO times{};
    LARGE_INTEGER size{};
    if (GetFileType(state_->handle) == FILE_TYPE_DISK &&
        GetFileInformationByHandleEx(state_->handle, FileBasicInfo, &times, sizeof times) != 0 &&
        GetFileSizeEx(state_->handle, &size) != 0) {
        state_->timesAtOpen = times;
        state_->lengthAtOpen = static_cast<std::uint64_t>(size.QuadPart);
        state_->offsetReads = ReOpenFile(state_->handle, GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_FLAG_OVERLAPPED);
    }
}

InputFile::InputFile(Handle written, const std::string& path) : state_(std::make_unique<State>())
{
    state_->path = path;
    state_->handle = written.Release();
    LARGE_INTEGER start{};
    if (SetFilePointerEx(state_->handle, start, nullptr, FILE_BEGIN) == 0) {
        Fail(Action::Seek, path);
    }
}

void InputFile::EnsureUnchanged() const
{
    if (!state_->timesAtOpen) {
        return;
    }
    FILE_BASIC_INFO times{};
    LARGE_INTEGER size{};
    if (GetFileInformationByHandleEx(state_->handle, FileBasicInfo, &times, sizeof times) == 0 ||
        GetFileSizeEx(state_->handle, &size) == 0) {
        Fail(Action::Look, state_->path);
    }
    const FILE_BASIC_INFO& was = *state_->timesAtOpen;
    // The change time also moves when another file is renamed over this one,
    // which leaves its bytes as they were: the length and the last write tell.
    if (static_cast<std::uint64_t>(size.QuadPart) != state_->lengthAtOpen ||
        times.LastWriteTime.QuadPart != was.LastWriteTime.QuadPart) {
        throw Failure(Action::Read, state_->path, MakeErrorCode(ToolError::ChangedWhileRead));
    }
}

InputFile::~InputFile()
{
    Close();
}

void InputFile::Close()
{
    if (state_->offsetReads != INVALID_HANDLE_VALUE) {
        CloseHandle(state_->offsetReads);
        state_->offsetReads = INVALID_HANDLE_VALUE;
    }
    if (state_->handle != INVALID_HANDLE_VALUE) {
        CloseHandle(state_->handle);
        state_->handle = INVALID_HANDLE_VALUE;
    }
}

std::size_t InputFile::ReadSome(std::span<std::byte> bytes)
{
    const DWORD piece = static_cast<DWORD>(std::min(bytes.size(), kLargestPiece));
    DWORD count = 0;
    if (ReadFile(state_->handle, bytes.data(), piece, &count, nullptr) == 0) {
        // The writing end of a pipe has closed, or a pipe's server has let
        // its client go after its data: that is its end of file.
        const DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_HANDLE_EOF) {
            return 0;
        }
        Fail(Action::Read, state_->path, error);
    }
    return count;
}

std::optional<std::uint64_t> InputFile::Length() const
{
    if (GetFileType(state_->handle) != FILE_TYPE_DISK) {
        return std::nullopt;
    }
    LARGE_INTEGER size{};
    if (GetFileSizeEx(state_->handle, &size) == 0) {
        Fail(Action::Look, state_->path);
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

std::optional<ByteRange> InputFile::DataFrom(std::uint64_t /*offset*/)
{
    return std::nullopt;
}

void InputFile::SkipTo(std::uint64_t /*offset*/)
{
    // Never asked for: no hole is ever told.
    Fail(Action::Seek, state_->path, ERROR_NOT_SUPPORTED);
}

}  // namespace cellnudge::platform
