// SPDX-License-Identifier: MIT
// What an OutputFile copies rather than writes: blocks shared with INPUT,
// INPUT copied whole by the system, and a whole new map copied into OUTPUT
// itself (a stage, or a replacement whose rename was refused).

#include "OutputFile.hpp"

#include "failure/Failure.hpp"

#include <algorithm>
#include <vector>

namespace cellnudge::writing {
namespace {

// Read and written at once where the system will not copy a stage itself.
constexpr std::size_t kCopyBytes = std::size_t{1} << 20;

}  // namespace

std::uint64_t OutputFile::ShareBlocksOf(platform::InputFile& input)
{
    return platform::ShareBlocks(File(), input);
}

std::optional<std::uint64_t> OutputFile::CopyWholeOf(platform::InputFile& input)
{
    // A file that tells no length (as in /proc) is read to find it.
    const std::optional<std::uint64_t> length = input.Length();
    if (!length || *length == 0) {
        return std::nullopt;
    }
    return CopyFrom(input, 0, *length, false);
}

bool OutputFile::CopyData(platform::InputFile& input, platform::ByteRange range, bool byBlocks, std::uint64_t& end)
{
    const bool stream = plan_.mode == WriteMode::Stream;
    // Where the disk is best given bytes as they come, the copy goes a few
    // blocks at a time, each handed on as it is copied.
    const bool behind = plan_.writeBehind && !stage_ && !stream;
    end = range.begin;
    while (!copyRefused_ && end < range.end) {
        const std::uint64_t to = behind ? std::min(range.end, end + kHandedOnAtOnce * 4) : range.end;
        const std::optional<std::uint64_t> copiedTo =
            platform::CopyRange(input, File(), stream, {end, to}, WrittenPath());
        if (!copiedTo) {
            // The same two files are refused the first time or never.
            if (end > range.begin) {
                throw Failure(Action::Copy, Path(), MakeErrorCode(ToolError::CopyStoppedPartWay));
            }
            copyRefused_ = true;
            break;
        }
        if (behind && *copiedTo > end) {
            platform::StartWriting(File(), {end, *copiedTo}, Path());
        }
        // The input cut short meanwhile: the copy is what it holds.
        if (*copiedTo < to) {
            end = *copiedTo;
            return true;
        }
        end = to;
    }
    if (!copyRefused_) {
        return true;
    }
    if (!byBlocks) {
        return false;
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
    return true;
}

std::optional<std::uint64_t> OutputFile::CopyFrom(platform::InputFile& input, std::uint64_t offset,
                                                  std::uint64_t length, bool byBlocks)
{
    // A stream gets every byte, in order, and so does a file without holes.
    // The copy ends at the input's end, so a file-size limit of exactly that
    // length is never met.
    const bool stream = plan_.mode == WriteMode::Stream;
    MarkChanged();
    bool copied = false;
    // A file gets the data alone, so that a file system that does not share
    // blocks keeps the holes too.
    while (offset < length) {
        const std::optional<platform::ByteRange> data = stream ? std::nullopt : input.DataFrom(offset);
        const platform::ByteRange range = data.value_or(platform::ByteRange{offset, length});
        const std::uint64_t begin = std::clamp(range.begin, offset, length);
        const std::uint64_t end = std::clamp(range.end, begin, length);
        if (begin > offset) {
            LeaveHole(offset, begin - offset);
        }
        if (begin < end) {
            std::uint64_t copiedTo = begin;
            if (!CopyData(input, {begin, end}, byBlocks, copiedTo)) {
                // The same two files are refused the first time or never.
                if (copied) {
                    throw Failure(Action::Copy, Path(), MakeErrorCode(ToolError::CopyStoppedPartWay));
                }
                return std::nullopt;
            }
            copied = true;
            // The input cut short meanwhile: the copy is what it holds.
            if (copiedTo < end) {
                return copiedTo;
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

void OutputFile::CopyStageIn(platform::Handle stageFile, std::uint64_t length)
{
    // The stage read back as the map, holes at its end too; OUTPUT is
    // written from here on, by this run alone (HoldOutput).
    platform::SetLength(stageFile, length, Path());
    platform::InputFile stage(std::move(stageFile), Path());
    MarkChanged();
    // A file system that shares blocks gives OUTPUT the stage's own, which
    // need no room of their own (a copy on write would).
    const std::uint64_t shared = platform::ShareBlocks(file_, stage);
    if (shared < length) {
        // The room for the rest is made sure of before it is copied (the
        // blocks shared hold theirs already).
        platform::Reserve(file_, target_, plan_.reserve, shared > 0 ? RoomCheck::None : plan_.room, length);
        copyRefused_ = false;
        // Nothing else has the stage: it is whole.
        if (CopyFrom(stage, shared, length, true).value_or(0) < length) {
            throw Failure(Action::Copy, Path(), MakeErrorCode(ToolError::StageCameBackShort));
        }
    }
    // OUTPUT is the new map, whole: a signal that waited meanwhile cuts
    // nothing back once it ends the run.
    platform::SetLength(file_, length, Path());
    oldLength_.reset();
    temporary::KeepOnEnd();
}

void OutputFile::CopyIn(const OutputPlan& plan, std::uint64_t length)
{
    // The replacement, whole and flushed, is the stage: OUTPUT changes from
    // here on.
    plan_ = plan;
    carried_ = false;
    copyRefused_ = false;
    holesPastEnd_.clear();
    // Nothing of OUTPUT itself has changed yet.
    changed_.store(false);
    {
        // A fatal signal waits from before a new OUTPUT is made until the
        // new map is whole in it: OUTPUT is then the old map (or none) or
        // the new one, never a mix.
        const platform::FatalSignalsDeferred deferred;
        if (target_.Facts().kind == OutputFacts::Kind::Regular) {
            file_ = platform::TakeExistingFile(target_);
            oldLength_ = platform::LengthOf(file_, Path());
        } else {
            file_ = platform::OpenNewOutput(target_);
            madeOutput_ = true;
            madeId_ = platform::IdOf(file_, Path());
        }
        HoldOutput();
        CopyStageIn(std::move(stage_), length);
    }
    Finish(length);
    // A name made must reach the disk too.
    if (madeOutput_) {
        platform::FlushDirectory(target_);
    }
    madeOutput_ = false;
    // Its name goes only now, kept as left behind where it cannot.
    replacement_ = temporary::NewFile();
}

}  // namespace cellnudge::writing
