// SPDX-License-Identifier: MIT
// Blocks shared between files (FICLONERANGE), copies the kernel makes
// (copy_file_range), room reserved and holes punched (fallocate), and
// writes handed to the disk early (sync_file_range).

#include "PlatformFeatures.hpp"
#include "platform/posix/Extras.hpp"
#include "platform/posix/Posix.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <iterator>

#if CELLNUDGE_HAVE_FICLONERANGE || CELLNUDGE_HAVE_FIEMAP
#include <linux/fs.h>
#endif
#if CELLNUDGE_HAVE_FIEMAP
#include <linux/fiemap.h>
#endif

namespace cellnudge::platform::extras {

#if CELLNUDGE_HAVE_FICLONERANGE
namespace {

// Refusals that say a file system will not share blocks between these two
// files: it cannot at all (ext4, tmpfs), they lie on two file systems, or
// one of them is not a regular file.
bool RefusesSharing(int error)
{
    return error == EOPNOTSUPP || error == ENOTTY || error == ENOSYS || error == EXDEV || error == EINVAL ||
           error == EBADF || error == EPERM || error == ETXTBSY;
}

}  // namespace

std::uint64_t ShareBlocks(int file, int input, std::uint64_t length, const std::string& path)
{
    // Piece by piece, so that a refusal part-way still leaves the pieces
    // shared so far: those need no writing either. Each piece but the last
    // ends on a block boundary of any file system; the last runs to the
    // input's end.
    constexpr std::uint64_t kPieceBytes = std::uint64_t{16} << 20;
    std::uint64_t shared = 0;
    while (shared < length) {
        const bool last = length - shared <= kPieceBytes;
        file_clone_range range{};
        range.src_fd = input;
        range.src_offset = shared;
        range.src_length = last ? 0 : kPieceBytes;
        range.dest_offset = shared;
        if (ioctl(file, FICLONERANGE, &range) == 0) {
            shared = last ? length : shared + kPieceBytes;
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (RefusesSharing(errno)) {
            break;
        }
        Fail(Action::ShareBlocks, path);
    }
    return shared;
}
#endif

#if CELLNUDGE_HAVE_FIEMAP
std::optional<bool> SharesBlocks(int file)
{
    // The extents a few at a time, from the start to the last one: the
    // header and the room for them after it, as the call takes them.
    constexpr std::uint32_t kExtents = 32;
    alignas(fiemap) std::byte buffer[sizeof(fiemap) + kExtents * sizeof(fiemap_extent)];
    auto* const map = reinterpret_cast<fiemap*>(buffer);
    std::uint64_t from = 0;
    for (;;) {
        std::fill(std::begin(buffer), std::end(buffer), std::byte{0});
        map->fm_start = from;
        map->fm_length = FIEMAP_MAX_OFFSET - from;
        map->fm_extent_count = kExtents;
        if (ioctl(file, FS_IOC_FIEMAP, map) != 0) {
            return std::nullopt;
        }
        const std::uint32_t count = map->fm_mapped_extents;
        if (count == 0) {
            return false;
        }
        for (std::uint32_t index = 0; index < count; ++index) {
            const fiemap_extent& extent = map->fm_extents[index];
            if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0) {
                return true;
            }
            if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) {
                return false;
            }
            from = extent.fe_logical + extent.fe_length;
        }
    }
}
#endif

#if CELLNUDGE_HAVE_COPY_FILE_RANGE
std::optional<std::uint64_t> CopyRange(int from, int to, bool stream, ByteRange range, const std::string& path)
{
    // From the input's own offsets, whatever has been read from it: a file
    // system that shares blocks between files then shares them all.
    constexpr std::uint64_t kMostPerCall = std::uint64_t{1} << 30;
    auto source = static_cast<loff_t>(range.begin);
    auto target = static_cast<loff_t>(range.begin);
    loff_t* const position = stream ? nullptr : &target;
    while (static_cast<std::uint64_t>(source) < range.end) {
        const std::size_t wanted = std::min(range.end - static_cast<std::uint64_t>(source), kMostPerCall);
        const ssize_t copied = copy_file_range(from, &source, to, position, wanted, 0);
        if (copied > 0) {
            continue;
        }
        // The input grew shorter meanwhile: the copy is what it holds.
        if (copied == 0) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        // Refusals that say the two files cannot be copied so: a pipe or a
        // device, an output opened for appending, two file systems that will
        // not, a system without the call.
        const bool refused = errno == EINVAL || errno == ESPIPE || errno == EXDEV || errno == ENOSYS ||
                             errno == EOPNOTSUPP || errno == EBADF;
        if (refused && static_cast<std::uint64_t>(source) == range.begin) {
            return std::nullopt;
        }
        Fail(Action::Copy, path);
    }
    return static_cast<std::uint64_t>(source);
}
#endif

#if CELLNUDGE_HAVE_FALLOCATE
namespace {

Result Allocate(int file, int mode, std::uint64_t offset, std::uint64_t count) noexcept
{
    while (fallocate(file, mode, static_cast<off_t>(offset), static_cast<off_t>(count)) != 0) {
        if (errno == EOPNOTSUPP || errno == ENOSYS) {
            return Failed(Outcome::NotSupported);
        }
        if (errno != EINTR) {
            return Failed(Outcome::Failed);
        }
    }
    return {};
}

}  // namespace

Result ReserveBlocks(int file, std::uint64_t length)
{
    return Allocate(file, FALLOC_FL_KEEP_SIZE, 0, length);
}

Result PunchHole(int file, std::uint64_t offset, std::uint64_t count) noexcept
{
    return Allocate(file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, count);
}
#endif

#if CELLNUDGE_HAVE_SYNC_FILE_RANGE
bool StartWriting(int file, const ByteRange& range)
{
    return sync_file_range(file, static_cast<off_t>(range.begin), static_cast<off_t>(range.end - range.begin),
                           SYNC_FILE_RANGE_WRITE) == 0;
}
#endif

}  // namespace cellnudge::platform::extras
