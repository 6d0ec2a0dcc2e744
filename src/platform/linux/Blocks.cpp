// SPDX-License-Identifier: MIT
// Holes and shared blocks: where INPUT's data lies, holes made in OUTPUT,
// blocks shared with INPUT, and the copies that the kernel makes.

#include "Linux.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace cellnudge::platform {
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

std::optional<ByteRange> SeekData(int descriptor, std::uint64_t offset, const std::string& path)
{
    const off_t begin = lseek(descriptor, static_cast<off_t>(offset), SEEK_DATA);
    if (begin < 0) {
        // Only a hole is left from offset to the end.
        if (errno == ENXIO) {
            const auto length = static_cast<std::uint64_t>(StatusOf(descriptor, path).st_size);
            const std::uint64_t end = std::max(length, offset);
            return ByteRange{end, end};
        }
        // A pipe, a device, or a system that does not tell.
        if (errno == ESPIPE || errno == EINVAL || errno == EOPNOTSUPP) {
            return std::nullopt;
        }
        Fail(Action::Seek, path);
    }
    const off_t end = lseek(descriptor, begin, SEEK_HOLE);
    if (end < 0) {
        // The file has been cut short meanwhile.
        if (errno == ENXIO) {
            return ByteRange{static_cast<std::uint64_t>(begin), static_cast<std::uint64_t>(begin)};
        }
        Fail(Action::Seek, path);
    }
    return ByteRange{static_cast<std::uint64_t>(begin), static_cast<std::uint64_t>(end)};
}

// Asking where the holes are may take time in proportion to the file (a
// tmpfs looks at every page), which a file without one is spared.
bool MayHaveHoles(int descriptor, const std::string& path)
{
    const struct stat status = StatusOf(descriptor, path);
    constexpr std::uint64_t kBlockUnit = 512;
    return S_ISREG(status.st_mode) &&
           static_cast<std::uint64_t>(status.st_blocks) * kBlockUnit < static_cast<std::uint64_t>(status.st_size);
}

void MoveTo(int descriptor, std::uint64_t offset, const std::string& path)
{
    if (lseek(descriptor, static_cast<off_t>(offset), SEEK_SET) < 0) {
        Fail(Action::Seek, path);
    }
}

Result PunchHole(const Handle& file, std::uint64_t offset, std::uint64_t count) noexcept
{
    while (fallocate(file.Native(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(count)) != 0) {
        if (errno == EOPNOTSUPP || errno == ENOSYS) {
            return Failed(Outcome::NotSupported);
        }
        if (errno != EINTR) {
            return Failed(Outcome::Failed);
        }
    }
    return {};
}

std::uint64_t ShareBlocks(const Handle& file, InputFile& input)
{
    const std::optional<std::uint64_t> length = input.Length();
    if (!length) {
        return 0;
    }
    // Piece by piece, so that a refusal part-way still leaves the pieces
    // shared so far: those need no writing either. Each piece but the last
    // ends on a block boundary of any file system; the last runs to the
    // input's end.
    constexpr std::uint64_t kPieceBytes = std::uint64_t{16} << 20;
    const InputFile::State& from = input.Internals();
    std::uint64_t shared = 0;
    while (shared < *length) {
        const bool last = *length - shared <= kPieceBytes;
        file_clone_range range{};
        range.src_fd = from.descriptor;
        range.src_offset = shared;
        range.src_length = last ? 0 : kPieceBytes;
        range.dest_offset = shared;
        if (ioctl(file.Native(), FICLONERANGE, &range) == 0) {
            shared = last ? *length : shared + kPieceBytes;
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (RefusesSharing(errno)) {
            break;
        }
        Fail(Action::ShareBlocks, from.path);
    }
    return shared;
}

std::optional<std::uint64_t> CopyRange(InputFile& input, const Handle& file, bool stream, ByteRange range,
                                       const std::string& path)
{
    const int from = input.Internals().descriptor;
    const int to = file.Native();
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

}  // namespace cellnudge::platform
