// SPDX-License-Identifier: MIT
// Names in OUTPUT's directory: a nameless file where the system makes one
// (Extras.hpp); a file made under a name of its own, and opened again; the
// rename over OUTPUT and the removal of a name.
// And a nameless file of the run's own in the temporary directory: made
// without a name where the system can, else made under a fresh name and
// unlinked at once.
// The directory is an open descriptor, so a directory renamed meanwhile is
// still the right one.

#include "Extras.hpp"
#include "Posix.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace cellnudge::platform {
namespace {

// The replacement of a file is readable by nobody else until it has the old
// file's permissions; a new file gets what creating it gives.
mode_t PermissionsFor(Purpose purpose)
{
    return purpose == Purpose::Replacement ? 0600 : kNewFilePermissions;
}

Result Made(int descriptor)
{
    Result result;
    result.file = Handle(descriptor);
    return result;
}

}  // namespace

std::string TemporaryStem(const OutputTarget& target, std::size_t /*rest*/)
{
    // A name is bytes here, and 255 of them leave room for all a temporary
    // name adds to the part of it that it keeps.
    return target.Internals().name;
}

Result CreateNameless(const OutputTarget& target, Purpose purpose)
{
    return extras::MakeNameless(target.Internals().directoryHandle, ".", PermissionsFor(purpose));
}

std::string ScratchDirectory()
{
    const char* const variable = std::getenv("TMPDIR");
    return variable != nullptr && *variable == '/' ? variable : "/tmp";
}

Result CreateScratch()
{
    const std::string directory = ScratchDirectory();
    Result nameless = extras::MakeNameless(AT_FDCWD, directory.c_str(), S_IRUSR | S_IWUSR);
    if (nameless.outcome != Outcome::NotSupported) {
        return nameless;
    }
    // O_CREAT|O_EXCL under a fresh name, then unlink at once, with the
    // handlers held: no signal can end the run while the name is there.
    constexpr int kAttempts = 100;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "/.cellnudge-scratch-%016" PRIx64,
                      RandomSeed() + static_cast<std::uint64_t>(attempt));
        const std::string path = directory + name;
        const HandlersHeld held;
        const int descriptor =
            open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
        if (descriptor < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return Failed(Outcome::Failed);
        }
        if (unlink(path.c_str()) != 0) {
            const int error = errno;
            close(descriptor);
            return Failed(Outcome::Failed, error);
        }
        return Made(descriptor);
    }
    return Failed(Outcome::Failed, EEXIST);
}

Result CreateNamed(const OutputTarget& target, const char* name, Purpose purpose)
{
    const int descriptor = openat(target.Internals().directoryHandle, name,
                                  O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, PermissionsFor(purpose));
    if (descriptor >= 0) {
        return Made(descriptor);
    }
    if (errno == EEXIST) {
        return Failed(Outcome::NameTaken);
    }
    // A directory whose flags or permissions were not seen ahead (an
    // immutable one through FUSE) refuses the new name only now.
    const bool refused = errno == EPERM || errno == EACCES || errno == EROFS;
    return Failed(refused ? Outcome::Refused : Outcome::Failed);
}

Result LinkName(const Handle& file, const OutputTarget& target, const char* name)
{
    const OutputTarget::State& state = target.Internals();
    return extras::LinkNameless(file.Native(), state.directoryHandle, name != nullptr ? name : state.name.c_str());
}

Result RenameOverOutput(const OutputTarget& target, const char* name)
{
    const OutputTarget::State& state = target.Internals();
    if (renameat(state.directoryHandle, name, state.directoryHandle, state.name.c_str()) == 0) {
        return {};
    }
    // Refused as the directory's flags or its owner would refuse it, where
    // the look could read neither (FUSE, a network file system); or OUTPUT
    // is a mount of its own (EBUSY), where the system could not say so.
    return Failed(errno == EPERM || errno == EACCES || errno == EBUSY ? Outcome::Refused : Outcome::Failed);
}

std::error_code RemoveName(const OutputTarget& target, const char* name) noexcept
{
    if (unlinkat(target.Internals().directoryHandle, name, 0) != 0) {
        return LastError();
    }
    return {};
}

Handle OpenName(const OutputTarget& target, const char* name)
{
    const OutputTarget::State& state = target.Internals();
    const int descriptor = openat(state.directoryHandle, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        Fail(Action::Open, state.path);
    }
    return Handle(descriptor);
}

FileId IdOf(const Handle& file, const std::string& path)
{
    const struct stat status = StatusOf(file.Native(), path);
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

std::error_code RemoveMadeOutput(const OutputTarget& target, const Handle& file,
                                 const std::optional<FileId>& made) noexcept
{
    const OutputTarget::State& state = target.Internals();
    struct stat status {};
    std::optional<FileId> id = made;
    if (file) {
        if (fstat(file.Native(), &status) != 0) {
            return LastError();
        }
        id = FileId{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
    }
    if (!id) {
        return {};
    }
    if (fstatat(state.directoryHandle, state.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? std::error_code{} : LastError();
    }
    if (static_cast<std::uint64_t>(status.st_dev) != id->volume ||
        static_cast<std::uint64_t>(status.st_ino) != id->file) {
        return {};
    }
    if (unlinkat(state.directoryHandle, state.name.c_str(), 0) != 0) {
        return LastError();
    }
    return {};
}

std::size_t PathOfName(const OutputTarget& target, const char* name, std::span<char> path) noexcept
{
    const std::string& directory = target.Internals().directory;
    const int length = std::snprintf(path.data(), path.size(), "%s/%s", directory.c_str(), name);
    return length > 0 && static_cast<std::size_t>(length) < path.size() ? static_cast<std::size_t>(length) : 0;
}

std::uint64_t RandomSeed() noexcept
{
    if (const std::optional<std::uint64_t> bits = extras::RandomBits()) {
        return *bits;
    }
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(getpid()) << 32);
}

}  // namespace cellnudge::platform
