// SPDX-License-Identifier: MIT
// What the files of the POSIX seam share: the state behind the seam's
// objects, raising a failure, and the helpers more than one of them uses.
#pragma once

#include "LargeFiles.hpp"
#include "platform/Platform.hpp"
#include "platform/Primitives.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace cellnudge::platform {

// Offsets past 4 GiB on every system: the build asks 32-bit ones for a
// 64-bit off_t (_FILE_OFFSET_BITS).
static_assert(sizeof(off_t) == 8, "the seam needs 64-bit file offsets");

struct InputFile::State {
    std::string path;
    int descriptor = -1;
    /// What fstat said of the file, of any kind, when it was opened.
    struct stat status {};
    /// The same, for a regular file: what EnsureUnchanged compares with.
    std::optional<struct stat> atOpen;
};

struct OutputTarget::State {
    ~State();
    /// OUTPUT as the caller named it.
    std::string path;
    /// The reached file's directory and its name there.
    std::string directory;
    std::string name;
    int directoryHandle = -1;
    /// The existing regular file, open for writing; or the descriptor OUTPUT
    /// names, which stays the caller's.
    int fileHandle = -1;
    bool ownsFile = true;
    /// What fstat said of the existing regular file when the look opened it.
    std::optional<struct stat> opened;
    /// A directory opened only for looking up names cannot be flushed.
    bool directoryFlushable = false;
    /// The system's reason where this user may not write OUTPUT.
    int refusal = 0;
    /// The tools' own reason, where it is one of theirs.
    std::error_code toolRefusal;
    /// The open that was to reach an existing OUTPUT made an empty file
    /// instead (the old one was gone): removed again unless the run puts its
    /// map there.
    std::optional<struct stat> madeByOpen;
    /// The set-id and sticky bits of the file a replacement carries over:
    /// writing clears them, so they are given again at the end.
    mode_t specialBits = 0;
};

/// What a new OUTPUT is made with, the umask and a default ACL applying, as
/// creating it would give it.
inline constexpr mode_t kNewFilePermissions = 0666;

/// Raises the failure of action on path, with the error code given or errno.
[[noreturn]] void Fail(Action action, const std::string& path, int error = errno);

/// Whether standard descriptor number was closed when the run started (it
/// now holds the null device).
bool ClosedAtStart(int descriptor);

/// Whether any standard descriptor was.
bool AnyClosedAtStart();

/// Whether the run writes nothing more to standard descriptor number.
bool Silenced(int descriptor) noexcept;

/// Calls act with every signal whose default action ends the process.
void ForEachFatalSignal(const std::function<void(int)>& act);

/// Every signal whose default action ends the process.
sigset_t FatalSignals();

/// Whether a file's status is that of /dev/null or /dev/zero.
bool IsDiscardingDevice(const struct stat& reached) noexcept;

/// Whether standard descriptor number was a terminal when the run started.
bool StandardStreamIsTerminal(int descriptor) noexcept;

/// What standard output or standard error was when the run started.
struct StandardStream {
    bool terminal = false;
    /// fstat could tell its file.
    bool known = false;
    struct stat status {};
};
const StandardStream& StandardStreamAtStart(int descriptor) noexcept;

bool SameFile(const struct stat& first, const struct stat& second);

/// Whether two times of a file's status are the same to the nanosecond.
bool SameTime(const struct timespec& first, const struct timespec& second);

/// The modification and change times of a file's status.
const struct timespec& ModifiedAt(const struct stat& status);
const struct timespec& ChangedAt(const struct stat& status);

/// What fstat says of descriptor; path names it in a failure.
struct stat StatusOf(int descriptor, const std::string& path);

/// The error code of the last failed call, as a Result or an error_code.
inline std::error_code LastError(int error = errno)
{
    return {error, std::generic_category()};
}
inline Result Failed(Outcome outcome, int error = errno)
{
    return Without(outcome, LastError(error));
}

// Paths.cpp

std::string DirectoryOf(const std::string& path);
std::string BaseNameOf(const std::string& path);

/// A descriptor that is closed with its owner.
class OwnedDescriptor {
public:
    explicit OwnedDescriptor(int descriptor) : descriptor_(descriptor) {}
    ~OwnedDescriptor();
    OwnedDescriptor(OwnedDescriptor&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }
    OwnedDescriptor& operator=(OwnedDescriptor&&) = delete;
    OwnedDescriptor(const OwnedDescriptor&) = delete;
    OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;

private:
    int descriptor_;
};

/// Where a write through a path ends up: a file (existing or not) or one of
/// the process's own descriptors.
struct Reached {
    std::string path;
    std::optional<int> descriptor;
    bool exists = false;
    struct stat status {};
    /// Directories that path goes through as /proc/self/fd/N, where a link's
    /// target joined to its directory's path would be longer than a path may
    /// be: they stay open as long as path is used.
    std::vector<OwnedDescriptor> directories;
};

/// Follows path's chain of symbolic links to its end, which need not exist yet.
Reached FollowLinks(const std::string& path);

// Blocks.cpp

/// Where the next data at or after offset starts, and where the hole after it
/// starts; the read position moves. Nothing where the system does not tell.
std::optional<ByteRange> SeekData(int descriptor, std::uint64_t offset, const std::string& path);

/// Whether a regular file has fewer blocks than its length needs: only then
/// can it have a hole.
bool MayHaveHoles(int descriptor, const std::string& path);

/// The same, from what fstat said.
bool HasFewerBlocksThanLength(const struct stat& status);

/// Moves the read position of descriptor to offset.
void MoveTo(int descriptor, std::uint64_t offset, const std::string& path);

}  // namespace cellnudge::platform
