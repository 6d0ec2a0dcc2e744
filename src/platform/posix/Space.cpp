// SPDX-License-Identifier: MIT
// Room on the disk, made sure of before a byte of an existing OUTPUT
// changes, and flushing what was written down to the disk.

#include "Extras.hpp"
#include "PlatformFeatures.hpp"
#include "Posix.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

namespace cellnudge::platform {
namespace {

// What a file of that status needs to grow to length bytes (RoomToGrow).
std::uint64_t GrowthFrom(const struct stat& status, RoomCheck room, std::uint64_t length)
{
    if (room == RoomCheck::None) {
        return 0;
    }
    const std::uint64_t allocated =
        room == RoomCheck::WholeLength ? 0 : static_cast<std::uint64_t>(status.st_blocks) * 512;
    return length > allocated ? length - allocated : 0;
}

// Fails unless the file system has room for the file of that status to be
// length bytes long: beyond the blocks it holds already, or whole.
void EnsureRoom(const struct stat& status, const struct statvfs& system, std::uint64_t length, RoomCheck room,
                const std::string& path)
{
    const std::uint64_t needed = GrowthFrom(status, room, length);
    // The blocks that the privileged may use are theirs to use; a file
    // system without extents also needs blocks that map the data.
    const std::uint64_t blocks = geteuid() == 0 ? system.f_bfree : system.f_bavail;
    const auto unit = static_cast<std::uint64_t>(system.f_frsize != 0 ? system.f_frsize : system.f_bsize);
    const std::uint64_t free = blocks * unit;
    if (needed > 0 && RoomNeededFor(needed) > free) {
        Fail(Action::Reserve, path, ENOSPC);
    }
}

}  // namespace

std::uint64_t RoomToGrow(const Handle& file, RoomCheck room, std::uint64_t length, const std::string& path)
{
    if (room == RoomCheck::None) {
        return 0;
    }
    return GrowthFrom(StatusOf(file.Native(), path), room, length);
}

OutputFacts::FileSystem FileSystemOfFile(const Handle& file) noexcept
{
    return extras::FileSystemOf(file.Native());
}

bool OnOneFileSystem(const Handle& first, const Handle& second) noexcept
{
    struct stat one {};
    struct stat other {};
    return fstat(first.Native(), &one) != 0 || fstat(second.Native(), &other) != 0 || one.st_dev == other.st_dev;
}

void CheckRoom(const Handle& file, const OutputTarget& target, RoomCheck room, std::optional<std::uint64_t> length)
{
    const std::string& path = target.Path();
    if (!length) {
        return;
    }
    // A file-size limit would stop the writes part-way.
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && *length > limit.rlim_cur) {
        Fail(Action::Write, path, EFBIG);
    }
    if (room == RoomCheck::None) {
        return;
    }
    // A file system that cannot tell its room fails the run: it is no
    // reason to go on unchecked.
    struct statvfs system {};
    if (fstatvfs(file.Native(), &system) != 0) {
        Fail(Action::Reserve, path);
    }
    EnsureRoom(StatusOf(file.Native(), path), system, *length, room, path);
}

void Reserve(const Handle& file, const OutputTarget& target, Reservation reservation, RoomCheck room,
             std::optional<std::uint64_t> length)
{
    const int descriptor = file.Native();
    const std::string& path = target.Path();
    if (reservation == Reservation::None || !length) {
        return;
    }
    // Blocks written back over themselves are not reserved: that would fill
    // the holes the file keeps. Both checks come before a byte of OUTPUT
    // changes.
    if (reservation == Reservation::Rewrite) {
        CheckRoom(file, target, room, length);
        return;
    }
    CheckRoom(file, target, RoomCheck::None, length);
    struct statvfs system {};
    if (fstatvfs(descriptor, &system) != 0) {
        Fail(Action::Reserve, path);
    }
    // One fstat serves both looks at the blocks the file holds.
    const bool growthAsked = *length != 0 && room != RoomCheck::WholeLength;
    struct stat status {};
    if (room != RoomCheck::None || growthAsked) {
        status = StatusOf(descriptor, path);
    }
    // Asked first: some file systems that cannot reserve mark the file
    // changed all the same.
    if (room != RoomCheck::None) {
        EnsureRoom(status, system, *length, room, path);
    }
    if (*length == 0) {
        return;
    }
    // A file that holds blocks for the whole new length already has its
    // room, unless its file system writes them anew: XFS answers ENOSPC to
    // a fallocate over such a file on a full disk.
    if (growthAsked && GrowthFrom(status, RoomCheck::BeyondHeldBlocks, *length) == 0) {
        return;
    }
    // A file system that cannot reserve space has said it has the room.
    const Result reserved = extras::ReserveBlocks(descriptor, *length);
    if (reserved.outcome == Outcome::Failed) {
        throw Failure(Action::Reserve, path, reserved.code);
    }
}

void Flush(const Handle& file, FlushRule rule, const std::string& path)
{
    // fdatasync where the system has it: the data and the length, not the
    // times; else fsync.
#if CELLNUDGE_HAVE_FDATASYNC
    if (fdatasync(file.Native()) == 0) {
#else
    if (fsync(file.Native()) == 0) {
#endif
        return;
    }
    // A pipe, a terminal or a device that cannot be flushed.
    const bool unflushable = errno == EINVAL || errno == EROFS || errno == EOPNOTSUPP;
    if (!(rule == FlushRule::UnlessUnflushable && unflushable)) {
        Fail(Action::Flush, path);
    }
}

void StartWriting(const Handle& file, const ByteRange& range, const std::string& path)
{
    // The flush at the end would meet the same failure; it is raised here,
    // where it happens.
    if (!extras::StartWriting(file.Native(), range)) {
        Fail(Action::Flush, path);
    }
}

std::uint64_t FreeForEveryone(const Handle& file, const std::string& path)
{
    struct statvfs system {};
    if (fstatvfs(file.Native(), &system) != 0) {
        Fail(Action::Reserve, path);
    }
    const auto unit = static_cast<std::uint64_t>(system.f_frsize != 0 ? system.f_frsize : system.f_bsize);
    return static_cast<std::uint64_t>(system.f_bavail) * unit;
}

std::optional<std::uint64_t> FreeBytesAt(const std::string& path) noexcept
{
    try {
        // A device, a FIFO or a socket is on a file system that holds its
        // name only: the room free there is none of its own (a pipe's is 0).
        struct stat status {};
        if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
            return std::nullopt;
        }
        // Asked once the file system has freed what the failed run let go
        // of, which some free only later.
        const std::size_t slash = path.find_last_of('/');
        const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
        const int opened = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (opened >= 0) {
            extras::SettleFreeRoom(opened);
            close(opened);
        }
        struct statvfs system {};
        // A name not made yet: its directory's file system.
        if (statvfs(path.c_str(), &system) != 0 && statvfs(directory.c_str(), &system) != 0) {
            return std::nullopt;
        }
        // As EnsureRoom counts them: the blocks kept for the privileged are
        // theirs to use.
        const std::uint64_t blocks = geteuid() == 0 ? system.f_bfree : system.f_bavail;
        return blocks * static_cast<std::uint64_t>(system.f_frsize != 0 ? system.f_frsize : system.f_bsize);
    } catch (...) {
        return std::nullopt;
    }
}

bool MeansNoRoom(const std::error_code& code) noexcept
{
    // ENOSPC: the file system is full; EDQUOT: the user's quota is used up.
    // EFBIG is a limit on a file's length (RLIMIT_FSIZE, the largest file
    // the file system takes), not on room.
    const std::error_condition condition = code.default_error_condition();
    return condition == std::errc::no_space_on_device ||
           condition == std::error_condition(EDQUOT, std::generic_category());
}

}  // namespace cellnudge::platform
