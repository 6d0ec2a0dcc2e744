// SPDX-License-Identifier: MIT
// What a system may do beyond POSIX.1-2008, one function an extra. The
// configure checks which of them the system has (PlatformFeatures.hpp);
// each is written for the system that has it (linux/), and Fallbacks.cpp
// gives every one that is missing its POSIX answer: "not supported" where
// the caller then takes the safe path (a named new file and a rename), or
// what POSIX alone can tell.
#pragma once

#include "LargeFiles.hpp"
#include "platform/Platform.hpp"
#include "platform/Primitives.hpp"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace cellnudge::platform::extras {

/// openat(directory, path, O_TMPFILE): a new file without a name in the
/// directory path reaches from directory, readable by permissions alone.
/// NotSupported where the file system or the system makes none, or could
/// never name it.
Result MakeNameless(int directory, const char* path, mode_t permissions);

/// linkat through /proc/self/fd: gives the nameless file the name in
/// directory. NotSupported where nameless files are.
Result LinkNameless(int file, int directory, const char* name);

/// A path that reaches the directory open at descriptor (/proc/self/fd/N),
/// for a link whose target is longer than a path may be. Nothing where the
/// system has no such path.
std::optional<std::string> PathThroughDescriptor(int descriptor);

/// FICLONERANGE: makes file share input's blocks from its start, piece by
/// piece; gives how far it got. 0 where the system shares none.
std::uint64_t ShareBlocks(int file, int input, std::uint64_t length, const std::string& path);

/// FIEMAP: whether any extent of the file is shared with another file.
/// Nothing where the system does not say.
std::optional<bool> SharesBlocks(int file);

/// copy_file_range: copies range of from into to within the kernel (at the
/// same offsets, or at to's position for a stream). Nothing, with nothing
/// copied, where the system will not copy between the two.
std::optional<std::uint64_t> CopyRange(int from, int to, bool stream, ByteRange range, const std::string& path);

/// fallocate(KEEP_SIZE): reserves length bytes from the file's start. Done,
/// NotSupported where the file system cannot reserve, or Failed.
Result ReserveBlocks(int file, std::uint64_t length);

/// fallocate(PUNCH_HOLE): makes count bytes from offset a hole. Done,
/// NotSupported, or Failed.
Result PunchHole(int file, std::uint64_t offset, std::uint64_t count) noexcept;

/// sync_file_range(WRITE): the disk starts on range, nobody waits. False
/// where the system failed it; true where it did, or has no such call.
bool StartWriting(int file, const ByteRange& range);

/// The kind of file system the file or directory at descriptor lies on
/// (fstatfs's magic number); Other where the system does not say.
OutputFacts::FileSystem FileSystemOf(int descriptor) noexcept;

/// The same for the look at OUTPUT, whose plan the kind decides: a failure
/// of fstatfs fails the run, as any failure there does.
OutputFacts::FileSystem FileSystemAt(int descriptor, const std::string& path);

/// Waits for the file system of the directory at descriptor to free the
/// blocks of files removed from it, where it frees them only later (XFS,
/// btrfs), so that the room it reports counts them.
void SettleFreeRoom(int descriptor) noexcept;

/// Which file systems show another's files as their own.
enum class View {
    /// overlayfs alone.
    Overlay,
    /// overlayfs or FUSE.
    AnyPassThrough,
};

/// Whether the file or directory at descriptor lies on such a file system.
/// False where the system does not say.
bool PassesThrough(int descriptor, View view) noexcept;

/// statx(STATX_ATTR_MOUNT_ROOT): whether name in directory is the root of a
/// mount of its own. Nothing where the system does not say.
std::optional<bool> IsMountRoot(int directory, const char* name);

/// Whether this process may act on files it does not own as their owner
/// (CAP_FOWNER); without capabilities, whether it is root.
bool MayOverrideOwner();

/// FS_IOC_GETFLAGS: whether the directory is append-only. False where the
/// system keeps no such flag.
bool DirectoryAppendOnly(int directory);

/// Opens path as a directory that may be searched but not listed (O_PATH).
/// -1, with errno, where it cannot.
int OpenSearchOnly(const char* path);

/// What carrying the access lists and extended attributes gave.
enum class Carried {
    Done,
    /// Done, and neither file has an access ACL (old has none, and one that
    /// fresh took from its directory is gone): SameAccessLists would say so.
    DoneWithoutAcl,
    /// The new file cannot have them.
    Refused,
};

/// Gives fresh the ACL and extended attributes of old (libacl, libattr):
/// nothing to do where the system keeps neither. Raises, with the error of
/// the call that failed, where the system fails for another reason than
/// that the new file cannot have them.
Carried CarryAccessLists(int old, int fresh, const std::string& path);

/// Whether fresh reads back with old's ACL; true where the system keeps none.
/// Raises where an ACL cannot be read for another reason.
bool SameAccessLists(int old, int fresh, const std::string& path);

/// Gives fresh the inode flags (chattr) of old that its owner may set:
/// Done, or Refused where it cannot have them.
Carried CarryInodeFlags(int old, int fresh);

/// getrandom: bits from the system's random source. Nothing where it has
/// none at hand.
std::optional<std::uint64_t> RandomBits() noexcept;

/// flock(LOCK_EX): locks the whole file, waiting while another holds it,
/// until the open file is closed. False where the system has no flock, or
/// the file system takes none.
bool LockWholeFile(int file, const std::string& path);

/// Whether a lock's error says the file system takes no lock at all
/// (ENOLCK, EOPNOTSUPP, ENOSYS, EINVAL), rather than that it failed.
bool LockNotSupported(int error) noexcept;

/// sched_getaffinity: how many processors the process is pinned to.
/// Nothing where the system does not say.
std::optional<unsigned> ProcessorsPinned() noexcept;

}  // namespace cellnudge::platform::extras
