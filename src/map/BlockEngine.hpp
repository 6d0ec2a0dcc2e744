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

/// Adjusts the block held and writes it, unless no cell of it changed and it
/// lies before heldUpTo, where the sink holds its bytes already. Gives where
/// the block ends.
template <MapSink Sink>
std::uint64_t FinishBlock(const Job& job, MapBuffer& block, Sink& sink, std::uint64_t heldUpTo)
{
    const bool changed = ApplyJob(job, block);
    const std::uint64_t end = block.Offset() + block.Bytes().size();
    if (changed || end > heldUpTo) {
        sink.Write(block.Bytes(), block.Offset());
    }
    return end;
}

/// Where the block after one that ends at `at` starts: past a hole of the
/// source that the job leaves as it is, which goes to the sink as LeaveHole,
/// or at `at`. The source is asked only once `at` reaches nextLook, which
/// becomes where the data found ends (a file system may take time in
/// proportion to the range to tell where it ends). A hole is passed over
/// only up to a cell boundary (or to the end of the file), so that blocks
/// stay whole cells: file systems make holes so, but a hole that ends
/// elsewhere is read.
template <MapSource Source, MapSink Sink>
std::uint64_t PassHole(Source& source, Sink& sink, std::uint64_t at, unsigned cellWidth, std::uint64_t& nextLook)
{
    if (at < nextLook) {
        return at;
    }
    const auto data = source.DataFrom(at);
    if (!data) {
        nextLook = kToEndOfFile;
        return at;
    }
    nextLook = data->end;
    const bool atFileEnd = data->begin == data->end;
    if (data->begin > at && (data->begin % cellWidth == 0 || atFileEnd)) {
        sink.LeaveHole(at, data->begin - at);
        return data->begin;
    }
    return at;
}

/// Where the source is first asked for its data: holes are looked for only
/// where the job leaves zeros, and past the data the first block starts in.
inline std::uint64_t FirstLook(const Job& job, unsigned cellWidth, const Shortcuts& shortcuts)
{
    return std::max(KeepsZerosFrom(job, cellWidth), shortcuts.dataUpTo);
}

/// Adjusts and writes the block held, then every later block of source, in
/// file order, on the calling thread. A hole of the source that the job
/// leaves as it is goes to the sink as LeaveHole: those bytes are neither
/// read nor written. A block in which no cell changes is not written either
/// where it lies before shortcuts.heldUpTo. Blocks end where the source's
/// data does, so that no block reaches into a hole that is left. blockDone
/// is called after each block with the number of bytes done. Afterwards
/// buffer.Offset() is where the map ends.
template <MapSource Source, MapSink Sink, std::invocable<std::uint64_t> BlockDone>
void StreamCells(const Job& job, MapBuffer& buffer, Source& source, Sink& sink, const Shortcuts& shortcuts,
                 BlockDone&& blockDone)
{
    std::uint64_t nextLook = FirstLook(job, buffer.CellWidth(), shortcuts);
    do {
        const std::uint64_t end = FinishBlock(job, buffer, sink, shortcuts.heldUpTo);
        blockDone(end);
        if (buffer.SourceEnded()) {
            continue;
        }
        const std::uint64_t next = PassHole(source, sink, end, buffer.CellWidth(), nextLook);
        if (next != end) {
            source.SkipTo(next);
            buffer.MoveTo(next);
        }
    } while (buffer.LoadNext(source, nextLook));
}

template <MapSource Source, MapSink Sink>
void StreamCells(const Job& job, MapBuffer& buffer, Source& source, Sink& sink, const Shortcuts& shortcuts = {})
{
    StreamCells(job, buffer, source, sink, shortcuts, [](std::uint64_t /*bytesDone*/) {});
}

}  // namespace cellnudge
