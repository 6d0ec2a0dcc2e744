// SPDX-License-Identifier: MIT
// The block engine: a map read, adjusted and written one block at a time,
// from any source to any sink, so that memory stays the same whatever the
// map's size.
#pragma once

#include "Job.hpp"
#include "MapBuffer.hpp"
#include "Passes.hpp"

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <span>

namespace cellnudge {

/// Where a map is read from: a file, a pipe, or bytes in memory. Besides the
/// bytes, it may tell where its data lies: DataFrom(offset) gives the first
/// run of data at or after offset (begin, end), an empty one at the end where
/// only a hole is left, or nothing where it cannot tell; SkipTo moves past
/// bytes that need not be read.
template <class Source>
concept MapSource = ByteSource<Source> && requires(Source& source, std::uint64_t offset)
{
    {
        source.DataFrom(offset)->begin
        } -> std::convertible_to<std::uint64_t>;
    {
        source.DataFrom(offset)->end
        } -> std::convertible_to<std::uint64_t>;
    source.SkipTo(offset);
};

/// Where the adjusted map goes: blocks written at their offsets, in file
/// order, and holes of the source that the job leaves as they are.
template <class Sink>
concept MapSink = requires(Sink& sink, std::span<const std::byte> bytes, std::uint64_t offset)
{
    sink.Write(bytes, offset);
    sink.LeaveHole(offset, offset);
};

/// Loads the first block of source into buffer: the whole header, and no
/// more of a hole that the file starts with than that. Gives where the data
/// that the block starts in ends, for StreamCells.
template <MapSource Source>
std::uint64_t LoadFirstBlock(MapBuffer& buffer, Source& source)
{
    const auto data = source.DataFrom(0);
    const std::uint64_t header = std::uint64_t{2} * buffer.CellWidth();
    buffer.LoadNext(source, !data ? kToEndOfFile : data->begin > 0 ? header : data->end);
    return !data ? kToEndOfFile : data->begin > 0 ? 0 : data->end;
}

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
/// file order. A hole of the source that the job leaves as it is goes to the
/// sink as LeaveHole: those bytes are neither read nor written. A block in
/// which no cell changes is not written either where it lies before
/// shortcuts.heldUpTo. Blocks end where the source's data does, so that no
/// block reaches into a hole that is left. blockDone is called after each
/// block with the number of bytes done.
template <MapSource Source, MapSink Sink, std::invocable<std::uint64_t> BlockDone>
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

template <MapSource Source, MapSink Sink>
void StreamCells(const Job& job, MapBuffer& buffer, Source& source, Sink& sink, const Shortcuts& shortcuts = {})
{
    StreamCells(job, buffer, source, sink, shortcuts, [](std::uint64_t /*bytesDone*/) {});
}

}  // namespace cellnudge
