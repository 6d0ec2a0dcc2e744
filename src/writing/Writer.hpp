// SPDX-License-Identifier: MIT
// OUTPUT as the driver's block engine writes it, whichever of the three
// writers the plan names: a replacement (Replacement.hpp), a direct write
// of OUTPUT itself (DirectWrite.hpp) or a stream (StreamWrite.hpp). Each
// tells the run itself when OUTPUT starts to change.
#pragma once

#include "output/OutputPolicy.hpp"
#include "platform/Platform.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <system_error>

namespace cellnudge::writing {

/// What the run is told of OUTPUT as it is written, for the notes.
struct OutputNews {
    enum class Kind {
        /// OUTPUT is planned and opened: how, and why not replaced.
        Planned,
        /// A byte of OUTPUT itself may change from now on.
        Changing,
        /// The directory refused the rename of the whole new file over
        /// OUTPUT (code): it is copied into OUTPUT itself, which changes
        /// from now on.
        RenameRefused,
        /// OUTPUT holds the whole new map from now on, though it may not be
        /// on the disk yet: told before a signal could end the run there.
        HoldsNewMap,
    };
    Kind kind = Kind::Planned;
    DirectReason why = DirectReason::None;
    Stage stage = Stage::None;
    std::error_code code;

    /// News of kind alone, with no reason, stage or code.
    static OutputNews Of(Kind kind) { return {kind, DirectReason::None, Stage::None, {}}; }
};
using TellNews = std::function<void(const OutputNews&)>;

/// OUTPUT as a run writes it. Blocks come in file order for a stream; other
/// files may be written from several threads at once at distinct offsets.
/// A failed or abandoned run leaves OUTPUT as it was (a replacement; a
/// direct write up to the first byte written, and at its old length after)
/// and no temporary file behind, save a name the system refuses to remove,
/// which is kept as left behind.
class OutputWriter {
public:
    OutputWriter() = default;
    virtual ~OutputWriter() = default;
    OutputWriter(const OutputWriter&) = delete;
    OutputWriter& operator=(const OutputWriter&) = delete;
    OutputWriter(OutputWriter&&) = delete;
    OutputWriter& operator=(OutputWriter&&) = delete;

    /// For a replacement: why it cannot be made, where the system refused it
    /// in a way that another plan may get round (the new file cannot carry
    /// all the old one has, the directory takes no new file). Nothing has
    /// then been written, and the caller plans again.
    virtual std::optional<ReplaceRefusal> Refusal() const { return std::nullopt; }

    /// Where a direct write writes the new map first, or why it writes
    /// OUTPUT itself as the map is read.
    virtual Stage Staging() const { return Stage::None; }

    /// Called once the run has been told the plan, before the first block:
    /// tells the run where OUTPUT itself changes from now on.
    virtual void Begin() = 0;

    /// The system may copy the whole of INPUT into the file (no cell
    /// changes), where it can: CopyWholeOf.
    virtual bool MayCopyWhole() const = 0;

    /// The file may be written by several workers at distinct offsets: one
    /// that nobody else sees before it is whole.
    virtual bool TakesWorkers() const = 0;

    /// What the file written holds of INPUT before its first block is
    /// written.
    virtual HeldBlocks Held() const = 0;

    /// Writes all of bytes, which start at offset in the file.
    virtual void Write(std::span<const std::byte> bytes, std::uint64_t offset) = 0;

    /// Gives the output a hole of input, count bytes from offset, where
    /// input has one, as the plan's hole rule says.
    virtual void LeaveHole(std::uint64_t offset, std::uint64_t count) = 0;

    /// Makes the file share every block of input that the system will share,
    /// before anything is written, so that only the blocks in which a cell
    /// changes need writing. Gives how far from its start the output now
    /// holds input's bytes (nothing where the system will not share).
    virtual std::uint64_t ShareBlocksOf(platform::InputFile& input) = 0;

    /// Makes the output a copy of the whole of input within the system where
    /// it can, before anything else is written; a file keeps input's holes.
    /// Gives the length copied; nothing, with nothing written, where the
    /// system will not copy between these two files: the caller then writes
    /// the copy block by block.
    virtual std::optional<std::uint64_t> CopyWholeOf(platform::InputFile& input) = 0;

    /// Makes the written file OUTPUT, length bytes long, once input has been
    /// read to its end: input checked for a change where the plan needs it
    /// and closed, then the file flushed and put in place. Where it is never
    /// called, the writer's destructor lets go of the file: a replacement is
    /// removed, OUTPUT itself cut back to its old length where it changed.
    virtual void Commit(std::uint64_t length, platform::InputFile& input) = 0;
};

}  // namespace cellnudge::writing
