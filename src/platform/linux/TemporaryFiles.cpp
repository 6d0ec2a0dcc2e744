// SPDX-License-Identifier: MIT
// The registry of the run's temporary file on Linux: a nameless file
// (O_TMPFILE) where the file system makes one, linked to a temporary name
// only as it takes OUTPUT's place; else a file made under a fresh temporary
// name. The name pending lives in a fixed buffer with the directory's
// descriptor, and changes only while the fatal signals are held, so that the
// handler never sees half a name; the directory is an open descriptor, so a
// directory renamed meanwhile is still the right one.

#include "Linux.hpp"
#include "output/TemporaryName.hpp"
#include "platform/TemporaryFile.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace cellnudge::platform::temporary {
namespace {

// A run has one output, so one pending name is enough.
int gPendingDirectory = -1;
char gPendingName[kLongestTemporaryName];

// Bits that make a temporary name unlikely to be taken; the exclusive create
// or link makes sure it is not.
std::uint64_t RandomBits()
{
    static std::uint64_t counter = 0;
    std::uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        bits = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(getpid()) << 32);
    }
    return bits + 0x9E3779B97F4A7C15ULL * ++counter;
}

// Makes the pending name a fresh temporary name in directory. Called with
// the fatal signals held.
void ChoosePendingName(const OutputTarget::State& target, std::string_view program)
{
    if (FormatTemporaryName(gPendingName, target.name, program, RandomBits()) == 0) {
        Fail(Action::Create, target.path, ENAMETOOLONG);
    }
    gPendingDirectory = target.directoryHandle;
}

void ForgetPending()
{
    gPendingName[0] = '\0';
}

// Refusals that say a file system cannot make a file without a name.
bool RefusesNamelessFile(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

// Links a nameless file into the directory under a fresh temporary name.
// Called with the fatal signals held.
void Name(int descriptor, const OutputTarget::State& target, std::string_view program)
{
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", descriptor);
    int linked = -1;
    for (int attempt = 0; linked != 0 && attempt < 100; ++attempt) {
        ChoosePendingName(target, program);
        linked = linkat(AT_FDCWD, self, target.directoryHandle, gPendingName, AT_SYMLINK_FOLLOW);
        if (linked != 0 && errno != EEXIST) {
            break;
        }
    }
    if (linked != 0) {
        const int error = errno;
        ForgetPending();
        Fail(Action::Create, target.path, error);
    }
}

}  // namespace

NewFile Create(const OutputTarget::State& target, std::string_view program, Purpose purpose, Placement placement)
{
    const int directory = target.directoryHandle;
    // The replacement of a file is readable by nobody else until it has the
    // old file's permissions; a new file gets what creating it gives.
    const mode_t permissions = purpose == Purpose::Replacement ? 0600 : 0666;
    NewFile file;
    const bool namingPossible = access("/proc/self/fd", X_OK) == 0;
    const int nameless = namingPossible ? openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, permissions) : -1;
    if (nameless >= 0) {
        file.handle = nameless;
        file.nameless = true;
        return file;
    }
    if (namingPossible && !RefusesNamelessFile(errno)) {
        Fail(Action::Create, target.path);
    }
    // A name made where none can be removed would stay for good.
    if (placement == Placement::LinkWhenWhole) {
        file.refusal = namingPossible ? errno : ENOENT;
        file.namelessRefused = true;
        return file;
    }
    const SignalsHeld held;
    int descriptor = -1;
    for (int attempt = 0; descriptor < 0 && attempt < 100; ++attempt) {
        ChoosePendingName(target, program);
        descriptor = openat(directory, gPendingName, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, permissions);
        if (descriptor < 0 && errno != EEXIST) {
            const int error = errno;
            ForgetPending();
            Fail(Action::Create, target.path, error);
        }
    }
    if (descriptor < 0) {
        ForgetPending();
        Fail(Action::Create, target.path, EEXIST);
    }
    file.handle = descriptor;
    return file;
}

// The file is closed whatever happens.
void PutInPlace(const NewFile& file, const OutputTarget::State& target, std::string_view program, Placement placement)
{
    const int descriptor = static_cast<int>(file.handle);
    const SignalsHeld held;
    if (placement == Placement::LinkWhenWhole) {
        // The file gets OUTPUT's own name, and only now: until then it has
        // none to leave behind.
        char self[32];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", descriptor);
        const bool linked = linkat(AT_FDCWD, self, target.directoryHandle, target.name.c_str(), AT_SYMLINK_FOLLOW) == 0;
        const int error = errno;
        const bool closed = close(descriptor) == 0;
        if (!linked || !closed) {
            Fail(linked ? Action::Close : Action::Create, target.path, linked ? errno : error);
        }
        return;
    }
    if (file.nameless) {
        try {
            Name(descriptor, target, program);
        } catch (...) {
            close(descriptor);
            throw;
        }
    }
    // Closed before the rename: a failed close (a network file system reports
    // a lost write so) must leave OUTPUT as it was.
    const bool closed = close(descriptor) == 0;
    if (!closed || renameat(target.directoryHandle, gPendingName, target.directoryHandle, target.name.c_str()) != 0) {
        const int error = errno;
        RemovePending();
        Fail(closed ? Action::Rename : Action::Close, target.path, error);
    }
    ForgetPending();
}

void Discard(const NewFile& file) noexcept
{
    if (file.handle >= 0) {
        close(static_cast<int>(file.handle));
    }
    // A nameless file goes with its last descriptor.
    const SignalsHeld held;
    RemovePending();
}

void RemovePending() noexcept
{
    if (gPendingName[0] != '\0') {
        unlinkat(gPendingDirectory, gPendingName, 0);
        gPendingName[0] = '\0';
    }
}

}  // namespace cellnudge::platform::temporary
