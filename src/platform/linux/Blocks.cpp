// SPDX-License-Identifier: MIT
// Holes and shared blocks: where INPUT's data lies, holes made in OUTPUT,
// blocks shared with INPUT, and the whole copy that the kernel makes.

#include "Linux.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace cellnudge::platform {
namespace {

// Zeros to write where a hole cannot be made.
constexpr std::size_t kZeroBytes = std::size_t{64} << 10;
const std::byte kZeros[kZeroBytes] = {};

// Refusals that say a file system will not share blocks between these two
// files: it cannot at all (ext4, tmpfs), they lie on two file systems, or
// one of them is not a regular file.
bool RefusesSharing(int error)
{
    return error == EOPNOTSUPP || error == ENOTTY || error == ENOSYS || error == EXDEV || error == EINVAL ||
           error == EBADF || error == EPERM || error == ETXTBSY;
}

// Copies range of the file at from into the file at to, within the system.
// Gives where the copy ended: the range's end, or sooner where the input
// ended sooner (it never pads). Nothing, with nothing copied, where the
// system will not copy between them.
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

bool PunchHole(int descriptor, std::uint64_t offset, std::uint64_t count, const std::string& path)
{
    while (fallocate(descriptor, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(count)) != 0) {
        if (errno == EOPNOTSUPP || errno == ENOSYS) {
            return false;
        }
        if (errno != EINTR) {
            Fail(Action::MakeHole, path);
        }
    }
    return true;
}

void OutputFile::LeaveHole(std::uint64_t offset, std::uint64_t count)
{
    State& state = *state_;
    const std::string& path = target_.state_->path;
    switch (plan_.holes) {
    case HoleWriting::Nothing:
        return;
    case HoleWriting::Punched: {
        // Past the file's end as it stands a hole cannot be made yet, and
        // the room reserved there would become the file's at the end: it is
        // made once the file has its length.
        const auto end = static_cast<std::uint64_t>(StatusOf(state.descriptor, path).st_size);
        if (offset + count > end) {
            const std::uint64_t from = std::max(offset, end);
            state.holesPastEnd.push_back({from, offset + count});
            count = from - offset;
        }
        // Another file's old bytes: a hole is made where they were, in
        // reserved room, or zeros are written where none can be made.
        if (count == 0 || PunchHole(state.descriptor, offset, count, path)) {
            return;
        }
        break;
    }
    case HoleWriting::Zeros:
        break;
    }
    while (count > 0) {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(count, kZeroBytes));
        Write(std::span{kZeros, size}, offset);
        offset += size;
        count -= size;
    }
}

std::uint64_t OutputFile::ShareBlocksOf(InputFile& input)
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
    std::uint64_t shared = 0;
    while (shared < *length) {
        const bool last = *length - shared <= kPieceBytes;
        file_clone_range range{};
        range.src_fd = input.state_->descriptor;
        range.src_offset = shared;
        range.src_length = last ? 0 : kPieceBytes;
        range.dest_offset = shared;
        if (ioctl(state_->descriptor, FICLONERANGE, &range) == 0) {
            shared = last ? *length : shared + kPieceBytes;
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (RefusesSharing(errno)) {
            break;
        }
        Fail(Action::ShareBlocks, input.state_->path);
    }
    return shared;
}

std::optional<std::uint64_t> OutputFile::CopyWholeOf(InputFile& input)
{
    // A file that tells no length (as in /proc) is read to find it.
    const std::optional<std::uint64_t> length = input.Length();
    if (!length || *length == 0) {
        return std::nullopt;
    }
    // A stream gets every byte, in order. The copy ends at the input's end,
    // so a file-size limit of exactly that length is never met.
    const int from = input.state_->descriptor;
    const int to = state_->descriptor;
    const std::string& path = target_.state_->path;
    const bool stream = plan_.mode == WriteMode::Stream;
    if (stream || !MayHaveHoles(from, input.state_->path)) {
        return CopyRange(from, to, stream, {0, *length}, path);
    }
    // A file gets the data alone, so that a file system that does not share
    // blocks keeps the holes too. Where the system will not copy, the read
    // position is put back, for the caller to read on from there.
    const off_t position = lseek(from, 0, SEEK_CUR);
    if (position < 0) {
        Fail(Action::Seek, input.state_->path);
    }
    std::uint64_t offset = 0;
    bool copied = false;
    while (offset < *length) {
        const ByteRange data = SeekData(from, offset, input.state_->path).value_or(ByteRange{offset, *length});
        const std::uint64_t begin = std::min(data.begin, *length);
        const std::uint64_t end = std::clamp(data.end, begin, *length);
        if (begin > offset) {
            LeaveHole(offset, begin - offset);
        }
        if (begin < end) {
            const std::optional<std::uint64_t> copiedTo = CopyRange(from, to, stream, {begin, end}, path);
            if (!copiedTo) {
                // The same two files are refused the first time or never.
                if (copied) {
                    Fail(Action::Copy, path, EXDEV);
                }
                MoveTo(from, static_cast<std::uint64_t>(position), input.state_->path);
                return std::nullopt;
            }
            copied = true;
            // The input cut short meanwhile: the copy is what it holds.
            if (*copiedTo < end) {
                return *copiedTo;
            }
        }
        // The input cut short meanwhile: the copy is what it holds.
        if (end <= offset) {
            break;
        }
        offset = end;
    }
    return offset;
}

}  // namespace cellnudge::platform
