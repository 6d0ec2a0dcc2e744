// SPDX-License-Identifier: MIT
// In-memory stand-ins for the input and output files, so that the block
// engine can be driven exactly as the tools drive it.
#pragma once

#include "failure/Failure.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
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

/// A file in memory that may also be read at offsets from several threads
/// at once, as a regular file is. A read that reaches a byte of a failing
/// range fails with that range's code, as a disk may; where slowFirst is set
/// and several fail, the first failing read waits (up to a few seconds) until a read of a later
/// offset has failed, so that a later failure comes first in time. Counts the
/// bytes read, the reads that found nothing and the looks for data.
struct SharedSource {
    struct Failing {
        std::uint64_t at;
        std::errc code;
    };

    std::span<const std::byte> bytes;
    std::optional<std::vector<Range>> data = std::nullopt;
    std::vector<Failing> failing = {};
    std::size_t readLimit = SIZE_MAX;
    bool slowFirst = false;
    std::size_t position = 0;
    std::atomic<std::size_t> bytesRead{0};
    std::atomic<std::size_t> emptyReads{0};
    mutable std::atomic<std::size_t> looks{0};
    std::atomic<std::uint64_t> lastFailed{0};

    std::size_t Copy(std::span<std::byte> into, std::size_t from)
    {
        std::uint64_t firstFailing = UINT64_MAX;
        for (const Failing& fail : failing) {
            firstFailing = std::min(firstFailing, fail.at);
        }
        for (const Failing& fail : failing) {
            if (from <= fail.at && fail.at < from + into.size() && fail.at < bytes.size()) {
                if (slowFirst && failing.size() > 1 && fail.at == firstFailing) {
                    for (int tries = 0; tries < 5000 && lastFailed <= fail.at; ++tries) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                }
                lastFailed = std::max<std::uint64_t>(lastFailed, fail.at);
                throw Failure(Action::Read, "map", std::make_error_code(fail.code));
            }
        }
        const std::size_t count = std::min({into.size(), bytes.size() - std::min(from, bytes.size()), readLimit});
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(from), count, into.begin());
        bytesRead += count;
        emptyReads += count == 0 ? 1 : 0;
        return count;
    }

    std::size_t ReadSome(std::span<std::byte> into)
    {
        const std::size_t count = Copy(into, position);
        position += count;
        return count;
    }

    std::size_t ReadAt(std::span<std::byte> into, std::uint64_t offset)
    {
        return Copy(into, static_cast<std::size_t>(offset));
    }

    std::optional<Range> DataFrom(std::uint64_t offset) const
    {
        ++looks;
        return DataOf(data, bytes.size(), offset);
    }

    // A source that tells no holes is never moved past one: a system that
    // tells none may not seek either.
    void SkipTo(std::uint64_t offset)
    {
        if (!data) {
            throw Failure(Action::Seek, "map", std::make_error_code(std::errc::not_supported));
        }
        position = static_cast<std::size_t>(offset);
    }
};

/// As MemoryFileSink, taking blocks from several threads at once; a write
/// that reaches failAt fails, as a full disk's does, and so does a hole.
struct SharedFileSink {
    Bytes bytes;
    std::vector<Range> writes;
    std::vector<Range> holes;
    std::uint64_t failAt = UINT64_MAX;
    std::mutex lock;
    /// A hole left while another is (LeaveHole is called by one thread at a
    /// time).
    std::atomic<int> leaving{0};
    std::atomic<bool> holesOverlapped{false};

    void Write(std::span<const std::byte> block, std::uint64_t offset)
    {
        if (offset <= failAt && failAt < offset + block.size()) {
            throw Failure(Action::Write, "out", std::make_error_code(std::errc::no_space_on_device));
        }
        const std::lock_guard held(lock);
        const auto at = static_cast<std::size_t>(offset);
        bytes.resize(std::max(bytes.size(), at + block.size()));
        std::copy(block.begin(), block.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        writes.push_back({offset, offset + block.size()});
    }

    void LeaveHole(std::uint64_t offset, std::uint64_t count)
    {
        if (offset <= failAt && failAt < offset + count) {
            throw Failure(Action::MakeHole, "out", std::make_error_code(std::errc::io_error));
        }
        if (++leaving > 1) {
            holesOverlapped = true;
        }
        {
            const std::lock_guard held(lock);
            holes.push_back({offset, offset + count});
        }
        --leaving;
    }

    void SetLength(std::uint64_t length) { bytes.resize(static_cast<std::size_t>(length)); }
};

}  // namespace cellnudge::testing
