// SPDX-License-Identifier: MIT
// The block engine run by several workers, the calling thread among them:
// each takes the next block from a shared counter, reads it at its offset,
// adjusts it and writes it at its offset. Each block stays in one core's
// cache from its read to its write, and the workers take turns on the file's
// lock while the others read and adjust.
#pragma once

#include "BlockEngine.hpp"
#include "Job.hpp"
#include "MapBuffer.hpp"
#include "Passes.hpp"
#include "WorkerCount.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

namespace cellnudge {

/// A source that can also be read at any offset, from several threads at
/// once, without moving its read position: ReadAt(bytes, offset) fills at
/// most bytes.size() of them and gives how many, 0 at the end.
template <class Source>
concept PositionalSource = MapSource<Source> &&
    requires(Source& source, std::span<std::byte> bytes, std::uint64_t offset)
{
    {
        source.ReadAt(bytes, offset)
        } -> std::convertible_to<std::size_t>;
};

/// Starts a thread that runs the function given: a callable that takes a
/// std::function<void()> and gives the std::thread, or raises
/// std::system_error where the system gives none.
template <class Start>
concept ThreadStarter = requires(Start& start, std::function<void()> body)
{
    {
        start(std::move(body))
        } -> std::same_as<std::thread>;
};

namespace workers {

/// A block that a worker has taken: wanted bytes from offset.
struct Taken {
    std::uint64_t offset;
    std::size_t wanted;
};

/// What the workers share, under one lock: the next block to take, where the
/// source is next asked for its data, the end of the map and the first
/// failure in file order.
struct Shared {
    std::mutex lock;
    std::uint64_t next = 0;
    std::uint64_t nextLook = 0;
    /// The source has been asked for its data at next already.
    bool passedAtNext = false;
    bool stopped = false;
    std::uint64_t endAt = kToEndOfFile;
    std::uint64_t failedAt = kToEndOfFile;
    std::exception_ptr failure;
    /// Bytes done, holes passed over included; read by the calling thread
    /// for the progress line.
    std::atomic<std::uint64_t> done{0};

    /// The block at offset failed: the first failure in file order is kept,
    /// and no worker takes another block. The lock is held.
    void FailHeld(std::uint64_t offset, std::exception_ptr error)
    {
        if (offset < failedAt) {
            failedAt = offset;
            failure = std::move(error);
        }
        stopped = true;
    }

    void Fail(std::uint64_t offset, std::exception_ptr error)
    {
        const std::lock_guard held(lock);
        FailHeld(offset, std::move(error));
    }

    /// The source ended at offset: no block after it is taken.
    void End(std::uint64_t offset)
    {
        const std::lock_guard held(lock);
        endAt = std::min(endAt, offset);
        stopped = true;
    }
};

/// The workers started, stopped and joined however the calling thread
/// leaves.
class Started {
public:
    explicit Started(Shared& shared) : shared_(shared) {}
    ~Started()
    {
        if (count_ > 0) {
            const std::lock_guard held(shared_.lock);
            shared_.stopped = true;
        }
        JoinAll();
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    /// Takes a worker whose block was given, in a slot of its own.
    void Add(std::thread thread) { threads_[count_++] = std::move(thread); }
    unsigned Count() const { return count_; }

    void JoinAll() noexcept
    {
        for (unsigned index = 0; index < count_; ++index) {
            threads_[index].join();
        }
        count_ = 0;
    }

private:
    Shared& shared_;
    std::array<std::thread, kMostWorkers> threads_{};
    unsigned count_ = 0;
};

/// The source read on in order from an offset, through ReadAt: its own read
/// position is left where it was.
template <class Source>
struct ReadOnFrom {
    Source& source;
    std::uint64_t offset;

    std::size_t ReadSome(std::span<std::byte> bytes)
    {
        const auto count = static_cast<std::size_t>(source.ReadAt(bytes, offset));
        offset += count;
        return count;
    }
    auto DataFrom(std::uint64_t at) { return source.DataFrom(at); }
    void SkipTo(std::uint64_t at) { offset = at; }
};

}  // namespace workers

/// How a run shares out its blocks.
struct WorkerOptions {
    /// Workers, the calling thread among them; 1 runs StreamCells.
    unsigned workers = 1;
    /// The source's length where it is known ahead. The workers take blocks
    /// up to it; past it the calling thread reads in order, so that a file
    /// that grew meanwhile is still read to its end and no read is made for
    /// nothing.
    std::uint64_t lengthHint = kToEndOfFile;
};

/// As StreamCells, with the blocks after the one held taken by
/// options.workers workers (fewer where the system gives fewer threads or
/// blocks, down to the calling thread alone). The sink gets the same bytes at
/// the same offsets and the same holes, but not in file order: its Write must
/// take blocks at distinct offsets from several threads at once (LeaveHole is
/// called by one at a time). A failure is raised on the calling thread once
/// every worker has stopped: the first in file order. blockDone is called on
/// the calling thread only, with the bytes every worker has done, and last
/// with where the map ends. Gives where the map ends.
template <PositionalSource Source, MapSink Sink, ThreadStarter Start, std::invocable<std::uint64_t> BlockDone>
std::uint64_t StreamCellsWithWorkers(const Job& job, MapBuffer& buffer, Source& source, Sink& sink,
                                     const Shortcuts& shortcuts, const WorkerOptions& options, Start&& start,
                                     BlockDone&& blockDone)
{
    if (options.workers <= 1) {
        StreamCells(job, buffer, source, sink, shortcuts, blockDone);
        blockDone(buffer.Offset());
        return buffer.Offset();
    }
    const unsigned width = buffer.CellWidth();
    // The first block, held already, goes as StreamCells takes it.
    const std::uint64_t firstEnd = FinishBlock(job, buffer, sink, shortcuts.heldUpTo);
    blockDone(firstEnd);
    if (buffer.SourceEnded()) {
        return firstEnd;
    }

    workers::Shared shared;
    shared.next = firstEnd;
    shared.nextLook = FirstLook(job, width, shortcuts);
    shared.done = firstEnd;
    const std::uint64_t hint = options.lengthHint;
    // The next block, past a hole that the job leaves, up to the length known
    // ahead.
    const auto take = [&]() -> std::optional<workers::Taken> {
        const std::lock_guard held(shared.lock);
        if (shared.stopped || shared.next >= hint) {
            return std::nullopt;
        }
        const std::uint64_t at = shared.next;
        try {
            shared.next = PassHole(source, sink, at, width, shared.nextLook);
        } catch (...) {
            shared.FailHeld(at, std::current_exception());
            return std::nullopt;
        }
        shared.done += shared.next - at;
        shared.passedAtNext = true;
        if (shared.next >= hint) {
            return std::nullopt;
        }
        const workers::Taken taken{shared.next, buffer.LaterBlockBytes(shared.next, shared.nextLook)};
        shared.next += taken.wanted;
        shared.passedAtNext = false;
        return taken;
    };
    const auto work = [&](MapBuffer& block, CellCounts& counts, bool calling) {
        Job own = job;
        own.counts = job.counts != nullptr ? &counts : nullptr;
        while (const std::optional<workers::Taken> taken = take()) {
            try {
                const std::size_t got =
                    block.LoadAt(taken->offset, taken->wanted, [&source](std::span<std::byte> bytes, std::uint64_t at) {
                        return static_cast<std::size_t>(source.ReadAt(bytes, at));
                    });
                if (got > 0) {
                    FinishBlock(own, block, sink, shortcuts.heldUpTo);
                }
                shared.done += got;
                if (got < taken->wanted) {
                    shared.End(taken->offset + got);
                }
            } catch (...) {
                shared.Fail(taken->offset, std::current_exception());
            }
            if (calling) {
                blockDone(shared.done.load());
            }
        }
    };

    // Each worker holds a block of its own; one that cannot be had, or a
    // thread the system refuses, leaves fewer workers. There are no more
    // workers than blocks up to the length known ahead.
    const std::uint64_t blocksAhead = hint > firstEnd ? (hint - firstEnd - 1) / buffer.BlockBytes() + 1 : 1;
    const auto wanted = static_cast<unsigned>(std::min<std::uint64_t>({options.workers, kMostWorkers, blocksAhead}));
    std::array<std::unique_ptr<MapBuffer>, kMostWorkers> blocks;
    std::array<CellCounts, kMostWorkers> counts{};
    workers::Started started(shared);
    for (unsigned index = 1; index < wanted; ++index) {
        try {
            blocks[index] = std::make_unique<MapBuffer>(width, buffer.BlockBytes());
            started.Add(start([&work, &blocks, &counts, index] { work(*blocks[index], counts[index], false); }));
        } catch (const std::bad_alloc&) {
            blocks[index].reset();
            break;
        } catch (const std::system_error&) {
            blocks[index].reset();
            break;
        }
    }
    work(buffer, counts[0], true);
    started.JoinAll();

    // A failure past the end is of a read that the engine in order would not
    // have made.
    if (shared.failure && shared.failedAt < shared.endAt) {
        std::rethrow_exception(shared.failure);
    }
    if (job.counts != nullptr) {
        for (const CellCounts& own : counts) {
            job.counts->changed += own.changed;
            job.counts->wrapped += own.wrapped;
        }
    }
    if (shared.endAt != kToEndOfFile) {
        blockDone(shared.endAt);
        return shared.endAt;
    }
    // Past the length known ahead, the file is read on in order here.
    std::uint64_t at = shared.next;
    if (!shared.passedAtNext) {
        at = PassHole(source, sink, at, width, shared.nextLook);
    }
    workers::ReadOnFrom<Source> rest{source, at};
    buffer.MoveTo(at);
    if (!buffer.LoadNext(rest, shared.nextLook)) {
        blockDone(at);
        return at;
    }
    StreamCells(job, buffer, rest, sink, {shortcuts.heldUpTo, shared.nextLook}, blockDone);
    blockDone(buffer.Offset());
    return buffer.Offset();
}

}  // namespace cellnudge
