// SPDX-License-Identifier: MIT
// In-memory stand-ins for the input and output files, so that the block
// engine can be driven exactly as the tools drive it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace cellnudge::testing {

using Bytes = std::vector<std::byte>;

inline Bytes MakeBytes(std::initializer_list<unsigned> values)
{
    Bytes bytes;
    for (const unsigned value : values) {
        bytes.push_back(static_cast<std::byte>(value));
    }
    return bytes;
}

/// A run of bytes, from begin up to (not including) end.
struct Range {
    std::uint64_t begin;
    std::uint64_t end;

    bool operator==(const Range&) const = default;
};

/// Where data (the data ranges of a file of length bytes, in order) next
/// lies at or after offset, as a file system tells a sparse file's: an
/// empty range at the end where only a hole is left; nothing where the file
/// tells no ranges.
inline std::optional<Range> DataOf(const std::optional<std::vector<Range>>& data, std::uint64_t length,
                                   std::uint64_t offset)
{
    if (!data) {
        return std::nullopt;
    }
    for (const Range& range : *data) {
        if (range.end > offset) {
            return Range{std::max(range.begin, offset), range.end};
        }
    }
    const std::uint64_t end = std::max(length, offset);
    return Range{end, end};
}

/// Hands out its bytes at most readLimit at a time, as a pipe may. Where it
/// is given its data ranges (in order), it tells them as a file system tells
/// a sparse file's, and counts the bytes read.
struct MemorySource {
    std::span<const std::byte> bytes;
    std::size_t readLimit = SIZE_MAX;
    std::optional<std::vector<Range>> data = std::nullopt;
    std::size_t position = 0;
    std::size_t bytesRead = 0;

    std::size_t ReadSome(std::span<std::byte> into)
    {
        const std::size_t count = std::min({into.size(), bytes.size() - std::min(position, bytes.size()), readLimit});
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(position), count, into.begin());
        position += count;
        bytesRead += count;
        return count;
    }

    std::optional<Range> DataFrom(std::uint64_t offset) const { return DataOf(data, bytes.size(), offset); }

    void SkipTo(std::uint64_t offset) { position = static_cast<std::size_t>(offset); }
};

/// Collects what is written, as a stream does: it insists that blocks come
/// in file order and that a hole is handed over as the zeros it holds.
struct MemorySink {
    Bytes bytes;

    void Write(std::span<const std::byte> block, std::uint64_t offset)
    {
        if (offset != bytes.size()) {
            throw std::logic_error("block written out of order");
        }
        bytes.insert(bytes.end(), block.begin(), block.end());
    }

    void LeaveHole(std::uint64_t offset, std::uint64_t count)
    {
        if (offset != bytes.size()) {
            throw std::logic_error("hole left out of order");
        }
        bytes.resize(bytes.size() + static_cast<std::size_t>(count));
    }
};

/// A file written at offsets, which may start as a copy of the input (a
/// clone, or the input itself). A hole left in it holds zeros, so it must be
/// one that the file never had other bytes in. Records what is written.
struct MemoryFileSink {
    Bytes bytes;
    std::vector<Range> writes;
    std::vector<Range> holes;

    void Write(std::span<const std::byte> block, std::uint64_t offset)
    {
        const auto at = static_cast<std::size_t>(offset);
        bytes.resize(std::max(bytes.size(), at + block.size()));
        std::copy(block.begin(), block.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        writes.push_back({offset, offset + block.size()});
    }

    void LeaveHole(std::uint64_t offset, std::uint64_t count) { holes.push_back({offset, offset + count}); }

    /// Cuts or extends the file to length, as the commit does.
    void SetLength(std::uint64_t length) { bytes.resize(static_cast<std::size_t>(length)); }
};

}  // namespace cellnudge::testing
