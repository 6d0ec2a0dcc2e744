// SPDX-License-Identifier: MIT
// What the files of the Linux seam share: the state behind the seam's
// objects, raising a failure, and the helpers more than one of them uses.
#pragma once

#include "platform/Platform.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cellnudge::platform {

struct InputFile::State {
    std::string path;
    int descriptor = -1;
    /// What the system said of a regular file when it was opened.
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
    /// A directory opened only for looking up names cannot be flushed.
    bool directoryFlushable = false;
    /// The system's reason where this user may not write OUTPUT.
    int refusal = 0;
    /// The open that was to reach an existing OUTPUT made an empty file
    /// instead (the old one was gone): removed again unless the run puts its
    /// map there.
    std::optional<struct stat> madeByOpen;
};

struct OutputFile::State {
    int descriptor = -1;
    bool ownsDescriptor = true;
    /// A replacement made without a name, which it gets only as it takes
    /// OUTPUT's place.
    bool nameless = false;
    /// The program's name, which goes into a temporary name.
    std::string program;
    /// The set-id and sticky bits the replaced file had.
    mode_t specialBits = 0;
    /// Holes left past the end of a file written directly, made once it has
    /// its length.
    std::vector<ByteRange> holesPastEnd;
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

/// Holds every signal that would end the process for as long as it lives, so
/// that a handler never sees the registry half changed.
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t previous_;
};

/// Every signal whose default action ends the process.
sigset_t FatalSignals();

bool SameFile(const struct stat& first, const struct stat& second);

/// What fstat says of descriptor; path names it in a failure.
struct stat StatusOf(int descriptor, const std::string& path);

/// Writes all of bytes at the descriptor's position, or at offset.
void WriteAll(int descriptor, std::span<const std::byte> bytes, const std::string& path);
void WriteAllAt(int descriptor, std::span<const std::byte> bytes, std::uint64_t offset, const std::string& path);

// Paths.cpp

std::string DirectoryOf(const std::string& path);
std::string BaseNameOf(const std::string& path);

/// Where a write through a path ends up: a file (existing or not) or one of
/// the process's own descriptors.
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

// Attributes.cpp

/// Gives the new file at fresh all that the old file at old has: owner and
/// group, permissions and ACL, extended attributes, inode flags; the set-id
/// bits are only noted in file, for Commit. False where the new file cannot
/// have them all.
bool CarryOver(int old, int fresh, const std::string& path, OutputFile::State& file);

// Space.cpp

/// Makes sure of the room that plan asks for, before a byte of the file at
/// descriptor changes.
void Reserve(int descriptor, Reservation reservation, std::optional<std::uint64_t> length, const std::string& path);

/// The kind of file system that the file or directory at descriptor lies
/// on; Other where the system does not say.
OutputFacts::FileSystem FileSystemOf(int descriptor) noexcept;

/// Flushes what was written to descriptor down to the disk, as rule says.
void Flush(int descriptor, FlushRule rule, const std::string& path);

/// Starts writing the bytes of range to the disk, without waiting for them.
void StartWriting(int descriptor, const ByteRange& range, const std::string& path);

// Blocks.cpp

/// Where the next data at or after offset starts, and where the hole after it
/// starts; the read position moves. Nothing where the system does not tell.
std::optional<ByteRange> SeekData(int descriptor, std::uint64_t offset, const std::string& path);

/// Whether a regular file has fewer blocks than its length needs: only then
/// can it have a hole.
bool MayHaveHoles(int descriptor, const std::string& path);

/// Moves the read position of descriptor to offset.
void MoveTo(int descriptor, std::uint64_t offset, const std::string& path);

/// Makes count bytes from offset a hole; false where the file system cannot.
bool PunchHole(int descriptor, std::uint64_t offset, std::uint64_t count, const std::string& path);

}  // namespace cellnudge::platform
