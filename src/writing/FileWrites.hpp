// SPDX-License-Identifier: MIT
// The writes into one file that the three writers share: bytes at offsets
// (or in order for a stream) with the runs handed on to the disk and the
// write turns, holes, ranges copied within the system, a whole new map
// copied into OUTPUT, and the file given its length.
#pragma once

#include "output/OutputPolicy.hpp"
#include "platform/Platform.hpp"
#include "platform/Primitives.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cellnudge::writing {

/// Bytes handed on to the disk at a time while a file is written: enough to
/// keep the disk busy, few enough calls not to count.
inline constexpr std::uint64_t kHandedOnAtOnce = 2 << 20;

/// Whether a copy the system refuses is made by reading and writing blocks.
enum class CopyRefused {
    /// Nothing is copied: the caller writes the copy itself.
    GiveUp,
    /// The bytes are read and written here.
    ByBlocks,
};

/// One file written as plan says: OUTPUT itself, the new file that takes its
/// place, or a stage (whose plan then has no holes and no write-behind).
/// Writes may come from several threads at distinct offsets, save for a
/// stream.
class FileWrites {
public:
    /// file is written; failures of its writes name failurePath, others
    /// OUTPUT's path. The file is kept open by the caller.
    FileWrites(platform::OutputTarget& target, const OutputPlan& plan, const platform::Handle& file,
               std::string failurePath, WriteTurns turns);
    /// Cuts the file back to its old length where it changed and was never
    /// made whole (CutBackOnFailure).
    ~FileWrites();
    FileWrites(const FileWrites&) = delete;
    FileWrites& operator=(const FileWrites&) = delete;

    /// OUTPUT itself, oldLength bytes long before the run: from its first
    /// change it is cut back to that length by a run that fails or is ended
    /// by a signal, giving back the room its reservation and writes took.
    void CutBackOnFailure(std::uint64_t oldLength) { oldLength_ = oldLength; }

    void Write(std::span<const std::byte> bytes, std::uint64_t offset);
    void LeaveHole(std::uint64_t offset, std::uint64_t count);
    std::uint64_t ShareBlocksOf(platform::InputFile& input);
    std::optional<std::uint64_t> CopyWholeOf(platform::InputFile& input);

    /// Copies the whole of a file written first (a stage, or a replacement
    /// whose rename was refused) into OUTPUT, which this writes, and cuts
    /// OUTPUT to length: its blocks shared where the file system will, else
    /// copied after OUTPUT's room is made sure of. Called with the fatal
    /// signals deferred and the lock over the whole of OUTPUT held.
    void CopyWholeIn(platform::Handle whole, std::uint64_t length);

    /// Gives the file its length (a stream has none) and makes the holes
    /// left past its end as it stood; nothing is cut back from here on.
    void Complete(std::uint64_t length);

private:
    /// A byte of the file may change from now on.
    void MarkChanged() noexcept;
    /// Copies range of input into the file within the system where it can,
    /// by blocks or not at all where it cannot. Gives where the copy ended,
    /// or nothing where it copied nothing.
    std::optional<std::uint64_t> CopyData(platform::InputFile& input, platform::ByteRange range, CopyRefused refused);
    /// Copies input from offset to length, holes as holes.
    std::optional<std::uint64_t> CopyFrom(platform::InputFile& input, std::uint64_t offset, std::uint64_t length,
                                          CopyRefused refused);
    bool Stream() const { return plan_.mode == WriteMode::Stream; }
    const std::string& Path() const { return target_.Path(); }

    platform::OutputTarget& target_;
    OutputPlan plan_;
    const platform::Handle& file_;
    std::string failurePath_;
    WriteTurns turns_;
    std::optional<std::uint64_t> oldLength_;
    /// A byte of the file may have changed: its times have.
    std::atomic<bool> changed_{false};
    std::mutex writeTurn_;
    /// Guards the members below, for writes from several threads.
    std::mutex mutex_;
    /// Holes left past the end of the file as it stood, made once it has
    /// its length.
    std::vector<platform::ByteRange> holesPastEnd_;
    /// Bytes written in runs of offsets and not yet handed to the disk: a
    /// run for each worker that writes (8 at most), twice over, so that a
    /// worker's run is seldom taken by another's.
    std::array<platform::ByteRange, 16> runs_{};
    std::size_t nextRun_ = 0;
    /// The system refused to copy between the files: they are copied by
    /// blocks from then on.
    bool copyRefused_ = false;
};

/// Flushes OUTPUT itself as rule says, then closes it where the run opened
/// it (a descriptor the caller named stays open): a failed close, which is
/// how some file systems report a lost write, fails the run.
void FlushAndClose(platform::Handle& file, FlushRule rule, const std::string& path);

}  // namespace cellnudge::writing
