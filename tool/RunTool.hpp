// SPDX-License-Identifier: MIT
// The driver: one invocation of either program, from its arguments to its
// exit status.
#pragma once

#include "MapBuffer.hpp"
#include "Passes.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

namespace cellnudge {

class Terminal;

/// Runs the tool over the process arguments (args[0] is the program itself)
/// and gives the exit status. programName is the upper-case name of the
/// usage line.
int RunTool(unsigned cellWidth, std::string_view programName, std::span<char* const> args);

/// What a run does to the cells, once the option and the header are known.
struct Job {
    enum class Pass { None, AddAll, AddMatching };

    Pass pass = Pass::None;
    /// Byte offset of the first cell visited.
    std::uint64_t firstCell = 0;
    std::uint64_t cellCount = 0;
    std::int32_t amount = 0;
    std::int32_t matchValue = 0;
};

/// Chooses the work from the option, converting the parameter texts it
/// needs. For a headered option (or one that is none of the four) the header
/// is read from the first block, which the buffer must hold. A terminal, if
/// given, is told of an option that is none of the four and of parameter
/// texts that are not wholly numbers.
Job ChooseJob(std::string_view option, std::string_view param1, std::string_view param2, MapBuffer& firstBlock,
              Terminal* terminal = nullptr);

/// Whether the job leaves every cell as it is, whatever the map holds: no
/// pass, no cell in its range, an amount that is a whole multiple of the cell
/// range, or a value to match that no cell can hold. OUTPUT is then a byte
/// copy of INPUT.
bool ChangesNoCell(const Job& job, unsigned cellWidth);

/// The first offset from which the job leaves every zero byte as it is: 0
/// where it changes no zero cell, else the end of its cell range (never,
/// where the range runs to the end of the file).
std::uint64_t KeepsZerosFrom(const Job& job, unsigned cellWidth);

/// Loads the first block of source into buffer: the whole header, and no
/// more of a hole that the file starts with than that. Gives where the data
/// that the block starts in ends, for StreamCells.
template <class Source>
std::uint64_t LoadFirstBlock(MapBuffer& buffer, Source& source)
{
    const auto data = source.DataFrom(0);
    const std::uint64_t header = std::uint64_t{2} * buffer.CellWidth();
    buffer.LoadNext(source, !data ? kToEndOfFile : data->begin > 0 ? header : data->end);
    return !data ? kToEndOfFile : data->begin > 0 ? 0 : data->end;
}

/// Runs the job's pass over the part of its range in the block held. Gives
/// whether a cell of the block changed.
bool ApplyJob(const Job& job, MapBuffer& block);

/// What is known before a stream of blocks starts, which spares work.
struct Shortcuts {
    /// The sink already holds the source's bytes up to here (a clone of the
    /// source, or the source itself).
    std::uint64_t heldUpTo = 0;
    /// The data that the block held starts in ends here, as LoadFirstBlock
    /// tells.
    std::uint64_t dataUpTo = 0;
};

/// Adjusts and writes the block held, then every later block of source, in
/// file order. sink takes Write(bytes, offset), and LeaveHole(offset, count)
/// for a hole of the source that the job leaves as it is: those bytes are
/// neither read nor written. A block in which no cell changes is not written
/// either where it lies before shortcuts.heldUpTo. Blocks end where the
/// source's data does, so that no block reaches into a hole that is left.
/// source takes ReadSome(bytes), DataFrom(offset) and SkipTo(offset), as
/// platform::InputFile does. blockDone is called after each block with the
/// number of bytes done.
template <class Source, class Sink, class BlockDone>
void StreamCells(const Job& job, MapBuffer& buffer, Source& source, Sink& sink, const Shortcuts& shortcuts,
                 BlockDone&& blockDone)
{
    const std::uint64_t width = buffer.CellWidth();
    // Where the source is next asked for its data: holes are looked for only
    // where the job leaves zeros, and once for each range of data (a file
    // system may take time in proportion to the range to tell where it ends).
    std::uint64_t nextLook = std::max(KeepsZerosFrom(job, buffer.CellWidth()), shortcuts.dataUpTo);
    do {
        const bool changed = ApplyJob(job, buffer);
        const std::uint64_t end = buffer.Offset() + buffer.Bytes().size();
        if (changed || end > shortcuts.heldUpTo) {
            sink.Write(buffer.Bytes(), buffer.Offset());
        }
        blockDone(end);
        if (buffer.SourceEnded() || end < nextLook) {
            continue;
        }
        const auto data = source.DataFrom(end);
        if (!data) {
            nextLook = kToEndOfFile;
            continue;
        }
        nextLook = data->end;
        // A hole is passed over only up to a cell boundary (or to the end of
        // the file), so that blocks stay whole cells: file systems make holes
        // so, but a hole that ends elsewhere is read. Blocks end on one.
        const bool atFileEnd = data->begin == data->end;
        if (data->begin > end && (data->begin % width == 0 || atFileEnd)) {
            sink.LeaveHole(end, data->begin - end);
            source.SkipTo(data->begin);
            buffer.MoveTo(data->begin);
        }
    } while (buffer.LoadNext(source, nextLook));
}

template <class Source, class Sink>
void StreamCells(const Job& job, MapBuffer& buffer, Source& source, Sink& sink, const Shortcuts& shortcuts = {})
{
    StreamCells(job, buffer, source, sink, shortcuts, [](std::uint64_t /*bytesDone*/) {});
}

}  // namespace cellnudge
