// SPDX-License-Identifier: MIT
// INPUT: opened, read in order or at offsets, and asked where its data lies.

#include "Posix.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace cellnudge::platform {

InputFile::InputFile(const std::string& path) : state_(std::make_unique<State>())
{
    state_->path = path;
    // A standard descriptor closed at the start now holds the null device:
    // read as INPUT, it would make an empty map of what is no map at all.
    // Only a run that started so needs to follow INPUT's links to tell.
    if (AnyClosedAtStart()) {
        const std::optional<int> descriptor = FollowLinks(path).descriptor;
        if (descriptor && ClosedAtStart(*descriptor)) {
            Fail(Action::Open, path, EBADF);
        }
    }
    state_->descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (state_->descriptor < 0) {
        Fail(Action::Open, path);
    }
    const struct stat status = StatusOf(state_->descriptor, path);
    if (S_ISREG(status.st_mode)) {
        state_->atOpen = status;
    }
}

InputFile::InputFile(Handle written, const std::string& path) : state_(std::make_unique<State>())
{
    state_->path = path;
    state_->descriptor = written.Release();
    MoveTo(state_->descriptor, 0, path);
}

void InputFile::EnsureUnchanged() const
{
    if (!state_->atOpen) {
        return;
    }
    const struct stat& was = *state_->atOpen;
    const struct stat now = StatusOf(state_->descriptor, state_->path);
    // A change of the bytes moves the modification time; one that set it
    // back moves the change time. So does a file renamed over this one, which
    // takes a link away and leaves the bytes as they were: that alone is no
    // change of the map.
    const bool bytesMayHaveChanged = !SameTime(ModifiedAt(now), ModifiedAt(was)) ||
                                     (!SameTime(ChangedAt(now), ChangedAt(was)) && now.st_nlink == was.st_nlink);
    if (now.st_size != was.st_size || bytesMayHaveChanged) {
        throw Failure(Action::Read, state_->path, MakeErrorCode(ToolError::ChangedWhileRead));
    }
}

InputFile::~InputFile()
{
    Close();
}

void InputFile::Close()
{
    if (state_->descriptor >= 0) {
        // Nothing was written through it, so its close has nothing to report.
        close(state_->descriptor);
        state_->descriptor = -1;
    }
}

std::size_t InputFile::ReadSome(std::span<std::byte> bytes)
{
    for (;;) {
        const ssize_t count = read(state_->descriptor, bytes.data(), bytes.size());
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            Fail(Action::Read, state_->path);
        }
    }
}

std::size_t InputFile::ReadAt(std::span<std::byte> bytes, std::uint64_t offset)
{
    for (;;) {
        const ssize_t count = pread(state_->descriptor, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            Fail(Action::Read, state_->path);
        }
    }
}

std::optional<ByteRange> InputFile::DataFrom(std::uint64_t offset)
{
    const int descriptor = state_->descriptor;
    if (!MayHaveHoles(descriptor, state_->path)) {
        return std::nullopt;
    }
    const off_t position = lseek(descriptor, 0, SEEK_CUR);
    if (position < 0) {
        if (errno == ESPIPE) {
            return std::nullopt;
        }
        Fail(Action::Seek, state_->path);
    }
    const std::optional<ByteRange> data = SeekData(descriptor, offset, state_->path);
    MoveTo(descriptor, static_cast<std::uint64_t>(position), state_->path);
    return data;
}

void InputFile::SkipTo(std::uint64_t offset)
{
    MoveTo(state_->descriptor, offset, state_->path);
}

std::optional<std::uint64_t> InputFile::Length() const
{
    const struct stat status = StatusOf(state_->descriptor, state_->path);
    if (!S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace cellnudge::platform
