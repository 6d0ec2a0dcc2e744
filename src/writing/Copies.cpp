// SPDX-License-Identifier: MIT
// What a writer copies rather than writes: blocks shared with INPUT, INPUT
// copied whole by the system, and a whole new map copied into OUTPUT itself
// (a stage, or a replacement whose rename was refused).

#include "FileWrites.hpp"

#include "TemporaryFile.hpp"
#include "failure/Failure.hpp"

#include <algorithm>
#include <vector>

namespace cellnudge::writing {
namespace {

// Read and written at once where the system will not copy a file itself.
constexpr std::size_t kCopyBytes = std::size_t{1} << 20;

}  // namespace

std::uint64_t FileWrites::ShareBlocksOf(platform::InputFile& input)
{
    return platform::ShareBlocks(file_, input);
}

std::optional<std::uint64_t> FileWrites::CopyWholeOf(platform::InputFile& input)
{
    // A file that tells no length (as in /proc) is read to find it.
    const std::optional<std::uint64_t> length = input.Length();
    if (!length || *length == 0) {
        return std::nullopt;
    }
    return CopyFrom(input, 0, *length, CopyRefused::GiveUp);
}

std::optional<std::uint64_t> FileWrites::CopyData(platform::InputFile& input, platform::ByteRange range,
                                                  CopyRefused refused)
{
    // Where the disk is best given bytes as they come, the copy goes a few
    // blocks at a time, each handed on as it is copied.
    const bool behind = plan_.writeBehind && !Stream();
    std::uint64_t end = range.begin;
    while (!copyRefused_ && end < range.end) {
        const std::uint64_t to = behind ? std::min(range.end, end + kHandedOnAtOnce * 4) : range.end;
        const std::optional<std::uint64_t> copiedTo =
            platform::CopyRange(input, file_, Stream(), {end, to}, failurePath_);
        if (!copiedTo) {
            // The same two files are refused the first time or never.
            if (end > range.begin) {
                throw Failure(Action::Copy, Path(), MakeErrorCode(ToolError::CopyStoppedPartWay));
            }
            copyRefused_ = true;
            break;
        }
        if (behind && *copiedTo > end) {
            platform::StartWriting(file_, {end, *copiedTo}, Path());
        }
        // The input cut short meanwhile: the copy is what it holds.
        if (*copiedTo < to) {
            return *copiedTo;
        }
        end = to;
    }
    if (!copyRefused_) {
        return end;
    }
    if (refused == CopyRefused::GiveUp) {
        return std::nullopt;
    }
    std::vector<std::byte> bytes(kCopyBytes);
    end = range.begin;
    while (end < range.end) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(range.end - end, bytes.size()));
        const std::size_t count = input.ReadAt(std::span{bytes.data(), wanted}, end);
        // The input cut short meanwhile: the copy is what it holds.
        if (count == 0) {
            break;
        }
        Write(std::span{bytes.data(), count}, end);
        end += count;
    }
    return end;
}

std::optional<std::uint64_t> FileWrites::CopyFrom(platform::InputFile& input, std::uint64_t offset,
                                                  std::uint64_t length, CopyRefused refused)
{
    // A stream gets every byte, in order, and so does a file without holes.
    // The copy ends at the input's end, so a file-size limit of exactly that
    // length is never met.
    MarkChanged();
    bool copied = false;
    // A file gets the data alone, so that a file system that does not share
    // blocks keeps the holes too.
    while (offset < length) {
        const std::optional<platform::ByteRange> data = Stream() ? std::nullopt : input.DataFrom(offset);
        const platform::ByteRange range = data.value_or(platform::ByteRange{offset, length});
        const std::uint64_t begin = std::clamp(range.begin, offset, length);
        const std::uint64_t end = std::clamp(range.end, begin, length);
        if (begin > offset) {
            LeaveHole(offset, begin - offset);
        }
        if (begin < end) {
            const std::optional<std::uint64_t> copiedTo = CopyData(input, {begin, end}, refused);
            if (!copiedTo) {
                // The same two files are refused the first time or never.
                if (copied) {
                    throw Failure(Action::Copy, Path(), MakeErrorCode(ToolError::CopyStoppedPartWay));
                }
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

void FileWrites::CopyWholeIn(platform::Handle whole, std::uint64_t length)
{
    // The file written first read back as the map, holes at its end too;
    // OUTPUT is written from here on, by this run alone (the lock).
    platform::SetLength(whole, length, Path());
    platform::InputFile written(std::move(whole), Path());
    MarkChanged();
    // A file system that shares blocks gives OUTPUT the new file's own,
    // which need no room of their own (a copy on write would).
    const std::uint64_t shared = platform::ShareBlocks(file_, written);
    if (shared < length) {
        // The room for the rest is made sure of before it is copied (the
        // blocks shared hold theirs already).
        platform::Reserve(file_, target_, plan_.reserve, shared > 0 ? RoomCheck::None : plan_.room, length);
        copyRefused_ = false;
        // Nothing else has the file: it is whole.
        if (CopyFrom(written, shared, length, CopyRefused::ByBlocks).value_or(0) < length) {
            throw Failure(Action::Copy, Path(), MakeErrorCode(ToolError::StageCameBackShort));
        }
    }
    // OUTPUT is the new map, whole: a signal that waited meanwhile cuts
    // nothing back once it ends the run.
    platform::SetLength(file_, length, Path());
    oldLength_.reset();
    temporary::KeepOnEnd();
}

}  // namespace cellnudge::writing
