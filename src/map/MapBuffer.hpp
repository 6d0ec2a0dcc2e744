// SPDX-License-Identifier: MIT
// The map as the tools hold it: one block of the file at a time.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace cellnudge {

/// Hands out bytes in order: ReadSome(bytes) fills at most bytes.size() of
/// them and gives how many, 0 at the end.
template <class Source>
concept ByteSource = requires(Source& source, std::span<std::byte> bytes)
{
    {
        source.ReadSome(bytes)
        } -> std::convertible_to<std::size_t>;
};

/// One block of a map file: its bytes, where they start in the file, and the
/// read position of the header. Blocks are whole cells, and the first block
/// also holds the whole header, so that no cell and no header field is ever
/// split between two blocks.
class MapBuffer {
public:
    /// About a mebibyte: large enough that system calls cost nothing next to
    /// the copying, small enough to stay in the cache.
    static constexpr std::size_t kDefaultBlockBytes = std::size_t{1} << 20;

    /// The block starts on a boundary of this many bytes, as a page does: the
    /// system copies into and out of it fastest so.
    static constexpr std::size_t kBlockAlignment = 4096;

    /// The block a map of length is read in: a map shorter than the usual
    /// block gets one of its own length in whole pages, which the heap holds
    /// (no mapping of a mebibyte made and unmade); a map whose length is not
    /// known (a pipe, a device), the usual.
    static std::size_t BlockBytesFor(std::optional<std::uint64_t> length);

    /// blockBytes is rounded down to whole cells, and is at least one cell.
    explicit MapBuffer(unsigned cellWidth, std::size_t blockBytes = kDefaultBlockBytes);

    unsigned CellWidth() const { return cellWidth_; }

    /// The most bytes a block after the first holds.
    std::size_t BlockBytes() const { return blockBytes_; }

    /// The file offset of the first byte held.
    std::uint64_t Offset() const { return offset_; }

    std::span<std::byte> Bytes() { return {block_, length_}; }
    std::span<const std::byte> Bytes() const { return {block_, length_}; }

    /// Replaces the block held by the next one from source, reading until the
    /// block is full or the source has ended. False when nothing was left.
    /// A block ends at until where that comes sooner and is whole cells
    /// away (the first block still holds the header).
    template <ByteSource Source>
    bool LoadNext(Source& source, std::uint64_t until = UINT64_MAX);

    /// How many bytes a block after the first that starts at offset holds, as
    /// LoadNext reads it: a whole block, or fewer where until comes sooner
    /// and is whole cells away (at least one cell).
    std::size_t LaterBlockBytes(std::uint64_t offset, std::uint64_t until) const
    {
        return BytesWanted(blockBytes_, cellWidth_, offset, until);
    }

    /// Replaces the block held by the wanted bytes from offset (at most a
    /// block), each run of them read by read(bytes, offset), which gives how
    /// many it read and 0 at the end of the source. Gives how many were read;
    /// fewer than wanted make the block the file's last.
    template <class Read>
    std::size_t LoadAt(std::uint64_t offset, std::size_t wanted, Read&& read)
    {
        offset_ = offset;
        length_ = 0;
        loaded_ = true;
        sourceEnded_ = false;
        wanted = std::min(wanted, blockBytes_);
        while (length_ < wanted) {
            const std::size_t count = read(std::span{block_ + length_, wanted - length_}, offset + length_);
            if (count == 0) {
                sourceEnded_ = true;
                break;
            }
            length_ += count;
        }
        return length_;
    }

    /// Whether the source has ended: the block held is the file's last.
    bool SourceEnded() const { return sourceEnded_; }

    /// Lets the block held go; the next LoadNext reads the block that starts
    /// at offset, a cell boundary where the caller has moved the source to.
    void MoveTo(std::uint64_t offset)
    {
        offset_ = offset;
        length_ = 0;
    }

    /// Where the next header field is read, from the start of the file.
    std::size_t readPosition = 0;

private:
    static std::size_t BytesWanted(std::size_t wanted, unsigned cellWidth, std::uint64_t offset, std::uint64_t until)
    {
        if (until > offset && (until - offset) / cellWidth < wanted / cellWidth) {
            return std::max(static_cast<std::size_t>((until - offset) / cellWidth) * cellWidth, std::size_t{cellWidth});
        }
        return wanted;
    }

    unsigned cellWidth_;
    std::size_t blockBytes_;
    std::size_t firstBlockBytes_;
    std::unique_ptr<std::byte[]> storage_;
    // The block's first byte within storage_, on a page boundary.
    std::byte* block_;
    std::uint64_t offset_ = 0;
    std::size_t length_ = 0;
    bool loaded_ = false;
    bool sourceEnded_ = false;
};

/// Width and Height of a headered map: cells per row and number of rows.
struct MapHeader {
    std::uint32_t width;
    std::uint32_t height;
};

/// Reads Width, then Height, at the buffer's read position in its first
/// block, one cell each. A field cut short by the end of the file keeps the
/// bytes that are there; the missing high-order bytes count as 0.
MapHeader ReadHeader(MapBuffer& buffer);

template <ByteSource Source>
bool MapBuffer::LoadNext(Source& source, std::uint64_t until)
{
    offset_ += length_;
    length_ = 0;
    if (sourceEnded_) {
        return false;
    }
    // The first block holds at least the header's two cells.
    std::size_t wanted = BytesWanted(loaded_ ? blockBytes_ : firstBlockBytes_, cellWidth_, offset_, until);
    if (!loaded_) {
        wanted = std::max(wanted, std::size_t{2} * cellWidth_);
    }
    loaded_ = true;
    // A pipe hands over what it has; only the end of the source leaves a block short.
    while (length_ < wanted) {
        const std::size_t count = source.ReadSome(std::span{block_ + length_, wanted - length_});
        if (count == 0) {
            sourceEnded_ = true;
            break;
        }
        length_ += count;
    }
    return length_ > 0;
}

}  // namespace cellnudge
