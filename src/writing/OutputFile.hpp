// SPDX-License-Identifier: MIT
// The file that a run writes, in the way the plan says, over the seam's
// primitives: the one place that knows the order in which a file is made,
// written, flushed and put in OUTPUT's place, for every system.
#pragma once

#include "TemporaryFile.hpp"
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
#include <string_view>
#include <system_error>
#include <vector>

namespace cellnudge::writing {

/// Bytes handed on to the disk at a time while a file is written: enough to
/// keep the disk busy, few enough calls not to count.
inline constexpr std::uint64_t kHandedOnAtOnce = 2 << 20;

/// What Commit did.
enum class Committed {
    /// The new map is OUTPUT.
    Done,
    /// The rename of the whole replacement over OUTPUT was refused in a way
    /// that writing OUTPUT itself gets round: OUTPUT is as it was, and
    /// CopyIn writes it.
    RenameRefused,
};

/// OUTPUT as a run writes it. Blocks come in file order for a stream; other
/// files may be written from several threads at once at distinct offsets.
/// A failed or abandoned run leaves OUTPUT as it was (Replace; Direct and
/// InPlace up to the first byte written; Direct at its old length after) and
/// no temporary file behind, save a name the system refuses to remove,
/// which is kept as left behind.
class OutputFile {
public:
    /// owner names a temporary file, so that one left by a killed run says
    /// where it came from. length is the map's, where it is known ahead.
    OutputFile(platform::OutputTarget& target, const OutputPlan& plan, std::string_view owner,
               std::optional<std::uint64_t> length);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    /// For a replacement: why it cannot be made, where the system refused it
    /// in a way that another plan may get round (the new file cannot carry
    /// all the old one has, the directory takes no new file). Nothing has
    /// then been written, and the caller plans again.
    std::optional<ReplaceRefusal> Refusal() const { return refusal_; }

    /// Where a staged direct write writes the new map first, or why it
    /// writes OUTPUT itself as the map is read. The stage, like a
    /// replacement, may be written from several threads at once.
    Stage Staging() const { return staging_; }

    /// The system may copy the whole of INPUT into the file (no cell
    /// changes), where it can: CopyWholeOf.
    bool MayCopyWhole() const { return plan_.copyWhole; }

    /// The file may be written by several workers at distinct offsets: a
    /// replacement, or a stage, which nobody else sees before it is whole.
    bool TakesWorkers() const { return plan_.mode == WriteMode::Replace || staging_ == Stage::Staged; }

    /// What the file written holds of INPUT before its first block is
    /// written: a stage of INPUT itself holds nothing yet, but may share
    /// INPUT's blocks.
    HeldBlocks Held() const
    {
        return stage_ && plan_.held == HeldBlocks::AllOfInput ? HeldBlocks::SharedWithInput : plan_.held;
    }

    /// Writes all of bytes, which start at offset in the file.
    void Write(std::span<const std::byte> bytes, std::uint64_t offset);

    /// Gives the output a hole of input, count bytes from offset, where
    /// input has one, as the plan's hole rule says.
    void LeaveHole(std::uint64_t offset, std::uint64_t count);

    /// Makes a replacement share every block of input that the system will
    /// share, before anything is written, so that only the blocks in which a
    /// cell changes need writing. Gives how far from its start the output
    /// now holds input's bytes (nothing where the system will not share).
    std::uint64_t ShareBlocksOf(platform::InputFile& input);

    /// Makes the output a copy of the whole of input, from its first byte to
    /// its end, within the system where it can (no bytes pass through the
    /// process), before anything else is written; a file keeps input's
    /// holes. Gives the length copied; nothing, with nothing written, where
    /// the system will not copy between these two files: the caller then
    /// writes the copy block by block.
    std::optional<std::uint64_t> CopyWholeOf(platform::InputFile& input);

    /// Takes the lock over the whole of OUTPUT that a stage is copied in
    /// under, waiting while another run holds it: called before INPUT is
    /// checked, so that a run that wrote INPUT itself meanwhile is seen.
    void HoldOutput();

    /// Makes the written file the output, length bytes long: a stage is
    /// copied into OUTPUT first (which the caller has checked INPUT for,
    /// under HoldOutput);
    /// then it is flushed to the disk and, for a replacement, put in
    /// OUTPUT's place and the directory flushed. Where it is never called,
    /// the members' destructors let go of the file: a replacement is
    /// removed, OUTPUT itself closed as it stands.
    Committed Commit(std::uint64_t length);

    /// After a refused rename, why the system refused it.
    std::error_code RenameRefusal() const { return renameRefusal_; }

    /// After a refused rename: copies the whole replacement into OUTPUT as
    /// plan says (an existing file written itself, a new one made under its
    /// own name), flushes it, then removes the replacement's name. A name
    /// that the system refuses to remove is kept as left behind; where the
    /// copy fails, a new OUTPUT goes again and an existing one is cut back
    /// to its old length.
    void CopyIn(const OutputPlan& plan, std::uint64_t length);

private:
    const platform::Handle& File() const
    {
        return plan_.mode == WriteMode::Replace ? replacement_.File() : stage_ ? stage_ : file_;
    }
    /// Notes that a byte of OUTPUT may change from now on (nothing while a
    /// stage is written): a file written directly is then cut back to its
    /// old length by a run that fails or is ended by a signal.
    void MarkChanged() noexcept;
    /// Opens OUTPUT itself, to be written directly or in place, and a stage
    /// where the plan asks for one; makes sure of the room the plan says.
    void OpenItself(std::optional<std::uint64_t> length);
    /// Copies range of input into the file within the system where it can;
    /// false, with nothing copied, where it cannot and byBlocks is false.
    /// Gives where the copy ended through end.
    bool CopyData(platform::InputFile& input, platform::ByteRange range, bool byBlocks, std::uint64_t& end);
    /// Copies input from offset to length, holes as holes.
    std::optional<std::uint64_t> CopyFrom(platform::InputFile& input, std::uint64_t offset, std::uint64_t length,
                                          bool byBlocks);
    /// Puts the whole stage into OUTPUT and cuts OUTPUT to length: its
    /// blocks shared where the file system will, else copied after OUTPUT's
    /// room is made sure of. Called with the fatal signals deferred.
    void CopyStageIn(platform::Handle stageFile, std::uint64_t length);
    /// Gives the written file its length, what it carries and a flush, and
    /// closes OUTPUT itself.
    void Finish(std::uint64_t length);
    const std::string& Path() const { return target_.Path(); }
    /// What a failure to write the file written names.
    const std::string& WrittenPath() const { return stage_ ? stagePath_ : Path(); }

    platform::OutputTarget& target_;
    OutputPlan plan_;
    std::string program_;
    std::optional<ReplaceRefusal> refusal_;
    /// The replacement carries the old file's attributes, which writing
    /// clears in part: they are given again at the end.
    bool carried_ = false;
    temporary::NewFile replacement_;
    platform::Handle file_;
    /// The file without a name that a staged direct write writes first.
    platform::Handle stage_;
    Stage staging_ = Stage::None;
    /// What a failure of the stage names: OUTPUT, beside which it lies, or
    /// the temporary directory.
    std::string stagePath_;
    /// An existing file written directly: its length before the run, to
    /// which a run that never commits cuts it back, giving back the room its
    /// reservation and its writes took past it.
    std::optional<std::uint64_t> oldLength_;
    /// A byte of the file may have changed: its times have.
    std::atomic<bool> changed_{false};
    /// OUTPUT was made under its own name after a refused rename, and is
    /// removed again unless the copy into it is whole: through its handle,
    /// or by its identity once that is closed.
    bool madeOutput_ = false;
    std::optional<platform::FileId> madeId_;
    std::error_code renameRefusal_;
    /// The workers' writes go one after another where the file system
    /// would make them wait for each other anyway.
    WriteTurns turns_ = WriteTurns::Together;
    std::mutex writeTurn_;
    /// Guards the members below, for writes from several threads.
    std::mutex mutex_;
    /// Holes left past the end of a file written directly, made once it has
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

}  // namespace cellnudge::writing
