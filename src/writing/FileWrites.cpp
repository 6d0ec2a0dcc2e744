// SPDX-License-Identifier: MIT
// Bytes and holes written into one file, and its length at the end.

#include "FileWrites.hpp"

#include "TemporaryFile.hpp"
#include "failure/Failure.hpp"

#include <algorithm>

namespace cellnudge::writing {
namespace {

// Zeros to write where a hole cannot be made.
constexpr std::size_t kZeroBytes = std::size_t{64} << 10;
const std::byte kZeros[kZeroBytes] = {};

}  // namespace

FileWrites::FileWrites(platform::OutputTarget& target, const OutputPlan& plan, const platform::Handle& file,
                       std::string failurePath, WriteTurns turns)
    : target_(target), plan_(plan), file_(file), failurePath_(std::move(failurePath)), turns_(turns)
{
}

FileWrites::~FileWrites()
{
    if (!oldLength_) {
        return;
    }
    // A run that failed before its first change leaves the file exactly as
    // it was, its times too.
    if (file_ && changed_.load()) {
        platform::GiveBack(file_, *oldLength_);
    }
    temporary::KeepOnEnd();
}

void FileWrites::MarkChanged() noexcept
{
    if (!changed_.exchange(true) && oldLength_ && file_) {
        temporary::GiveBackOnEnd(file_, *oldLength_);
    }
}

void FileWrites::Write(std::span<const std::byte> bytes, std::uint64_t offset)
{
    MarkChanged();
    if (Stream()) {
        platform::WriteInOrder(file_, bytes, Path());
        return;
    }
    if (turns_ == WriteTurns::OneAtATime) {
        const std::lock_guard<std::mutex> turn(writeTurn_);
        platform::WriteAt(file_, bytes, offset, failurePath_);
    } else {
        platform::WriteAt(file_, bytes, offset, failurePath_);
    }
    if (!plan_.writeBehind) {
        return;
    }
    // Each run of offsets written one after another (a thread's own blocks)
    // is handed on as it grows; a write that continues none takes the next
    // of the places in turn, and what that run had not handed on is flushed
    // at the end all the same.
    platform::ByteRange handedOn{0, 0};
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto continued = std::find_if(runs_.begin(), runs_.end(),
                                            [offset](const platform::ByteRange& run) { return run.end == offset; });
        platform::ByteRange& run = continued != runs_.end() ? *continued : runs_[nextRun_++ % runs_.size()];
        if (continued == runs_.end()) {
            run.begin = offset;
        }
        run.end = offset + bytes.size();
        if (run.end - run.begin >= kHandedOnAtOnce) {
            handedOn = run;
            run.begin = run.end;
        }
    }
    if (handedOn.end > handedOn.begin) {
        platform::StartWriting(file_, handedOn, Path());
    }
}

void FileWrites::LeaveHole(std::uint64_t offset, std::uint64_t count)
{
    switch (plan_.holes) {
    case HoleWriting::Nothing:
        return;
    case HoleWriting::Punched: {
        // Past the file's end as it stands a hole cannot be made yet, and
        // the room reserved there would become the file's at the end: it is
        // made once the file has its length.
        const std::uint64_t end = platform::LengthOf(file_, Path());
        if (offset + count > end) {
            const std::uint64_t from = std::max(offset, end);
            const std::lock_guard<std::mutex> lock(mutex_);
            holesPastEnd_.push_back({from, offset + count});
            count = from - offset;
        }
        if (count == 0) {
            return;
        }
        // Another file's old bytes: a hole is made where they were, in
        // reserved room, or zeros are written where none can be made.
        MarkChanged();
        const platform::Result punched = platform::PunchHole(file_, offset, count);
        if (punched.outcome == platform::Outcome::Done) {
            return;
        }
        if (punched.outcome != platform::Outcome::NotSupported) {
            throw Failure(Action::MakeHole, Path(), punched.code);
        }
        break;
    }
    case HoleWriting::Zeros:
        break;
    }
    while (count > 0) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(count, kZeroBytes));
        Write(std::span{kZeros, size}, offset);
        offset += size;
        count -= size;
    }
}

void FileWrites::Complete(std::uint64_t length)
{
    // An existing file written directly may have been longer.
    if (!Stream()) {
        platform::SetLength(file_, length, Path());
    }
    // The new map is whole: nothing is cut back from here on.
    oldLength_.reset();
    temporary::KeepOnEnd();
    // The file now reaches them: what was reserved there is let go. The bytes
    // read as zeros either way, so a hole that cannot be made is no failure.
    for (const platform::ByteRange& hole : holesPastEnd_) {
        static_cast<void>(platform::PunchHole(file_, hole.begin, hole.end - hole.begin));
    }
}

void FlushAndClose(platform::Handle& file, FlushRule rule, const std::string& path)
{
    platform::Flush(file, rule, path);
    if (file.Owned()) {
        const std::error_code closed = platform::Close(file);
        if (closed) {
            throw Failure(Action::Close, path, closed);
        }
    }
}

}  // namespace cellnudge::writing
