// SPDX-License-Identifier: MIT
// Reading ahead while writing: a small fixed ring of blocks that reader
// threads fill while the thread that runs the job adjusts and writes the
// blocks before them, in file order. Memory stays the ring's whatever the
// map's size.
#pragma once

#include "BlockEngine.hpp"
#include "Job.hpp"
#include "MapBuffer.hpp"
#include "Passes.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace cellnudge {

/// A source that can also be read at any offset, from several threads at
/// once, without moving its read position: ReadAt(bytes, offset) fills at
/// most bytes.size() of them and gives how many, 0 at the end.
template <class Source>
concept PositionalSource = requires(Source& source, std::span<std::byte> bytes, std::uint64_t offset)
{
    {
        source.ReadAt(bytes, offset)
        } -> std::convertible_to<std::size_t>;
};

/// Starts a thread that runs the function given: a callable that takes a
/// std::function<void()> and gives the std::thread.
template <class Start>
concept ThreadStarter = requires(Start& start, std::function<void()> body)
{
    {
        start(std::move(body))
        } -> std::same_as<std::thread>;
};

/// The environment variable that sets the number of reader threads: a
/// decimal number, at most the processors the run may use; 0 reads each
/// block on the thread that writes it, as it comes.
inline constexpr const char* kReadersVariable = "CELLNUDGE_READERS";

/// The most reader threads that a run starts unless told otherwise: more
/// gained nothing measurable on a fast disk (docs/performance.md).
inline constexpr unsigned kMostDefaultReaders = 3;

/// How many reader threads read ahead, given the processors the process may
/// run on and the number a person asked for (nothing where none was, or the
/// text was no number): never more than the processors, and none on one
/// processor, where a thread only takes turns with the one that writes. 0
/// means that the thread that writes reads each block itself, as it comes.
unsigned ReadersFor(unsigned processors, std::optional<unsigned> asked);

/// The number in text, where it is wholly a decimal number that fits.
std::optional<unsigned> ReadersAsked(const char* text);

/// How a run reads ahead.
struct ReadAheadOptions {
    /// Reader threads; 0 reads each block on the calling thread, as it comes.
    unsigned readers = 0;
    /// Whether the source may be read at offsets (a regular file) rather
    /// than only in order (a pipe, which one reader reads).
    bool positional = false;
    /// The source's length where it is known ahead: blocks are read ahead up
    /// to it, and past it only once it has been reached, so that a file that
    /// grows meanwhile is still read to its end and no read is made for
    /// nothing.
    std::uint64_t lengthHint = kToEndOfFile;
};

namespace ahead {

/// One block of the ring and what its reader found.
struct Slot {
    explicit Slot(unsigned cellWidth, std::size_t blockBytes) : block(cellWidth, blockBytes) {}

    MapBuffer block;
    std::uint64_t offset = 0;
    std::size_t wanted = 0;
    /// Whether the reader looks for a cell the job matches, so that a block
    /// that holds none need not be looked at again.
    bool scan = false;
    bool mayChange = true;
    bool ready = false;
    std::exception_ptr error;
    /// How many bytes of the block its reader has so far: a slow pipe takes
    /// long to fill one.
    std::atomic<std::uint64_t> arrived{0};
};

/// How often a run waiting for a block says how far its reader has come.
inline constexpr std::chrono::milliseconds kWaitingTick{250};

/// The ring, the requests that wait for a reader, and the readers. Stopping
/// it (as its destructor does, on the way out of a failed run too) waits for
/// every reader to finish the block it reads.
class Ring {
public:
    Ring(unsigned cellWidth, std::size_t blockBytes, std::size_t slots)
    {
        slots_.reserve(slots);
        for (std::size_t index = 0; index < slots; ++index) {
            slots_.push_back(std::make_unique<Slot>(cellWidth, blockBytes));
        }
    }
    ~Ring() { Stop(); }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    std::size_t Size() const { return slots_.size(); }
    Slot& At(std::size_t index) { return *slots_[index]; }
    std::size_t Readers() const { return readers_.size(); }

    /// Starts a reader that runs fill(slot) for each request, in the order
    /// asked. False where the system gives no new thread: the readers that
    /// were started carry on.
    template <ThreadStarter Start, class Fill>
    bool StartReader(Start& start, Fill& fill)
    {
        try {
            readers_.push_back(start([this, &fill] { Serve(fill); }));
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    /// Hands the slot to the next free reader.
    void Ask(std::size_t index)
    {
        {
            const std::lock_guard lock(mutex_);
            slots_[index]->ready = false;
            slots_[index]->error = nullptr;
            slots_[index]->arrived = 0;
            requests_.push_back(index);
        }
        asked_.notify_one();
    }

    /// Waits until the slot has been read, telling waiting how many of its
    /// bytes have arrived every kWaitingTick meanwhile; where no reader runs,
    /// it is read here.
    template <class Fill, std::invocable<std::uint64_t> Waiting>
    Slot& Await(std::size_t index, Fill& fill, Waiting&& waiting)
    {
        Slot& slot = *slots_[index];
        std::unique_lock lock(mutex_);
        if (readers_.empty() && !requests_.empty() && requests_.front() == index) {
            requests_.pop_front();
            lock.unlock();
            fill(slot);
            return slot;
        }
        while (!read_.wait_for(lock, kWaitingTick, [&slot] { return slot.ready; })) {
            lock.unlock();
            waiting(slot.arrived.load());
            lock.lock();
        }
        return slot;
    }

    void Stop() noexcept
    {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        asked_.notify_all();
        for (std::thread& reader : readers_) {
            reader.join();
        }
        readers_.clear();
    }

private:
    template <class Fill>
    void Serve(Fill& fill)
    {
        for (;;) {
            std::unique_lock lock(mutex_);
            asked_.wait(lock, [this] { return stopping_ || !requests_.empty(); });
            if (stopping_) {
                return;
            }
            const std::size_t index = requests_.front();
            requests_.pop_front();
            lock.unlock();
            fill(*slots_[index]);
            lock.lock();
            slots_[index]->ready = true;
            lock.unlock();
            read_.notify_all();
        }
    }

    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<std::thread> readers_;
    std::mutex mutex_;
    std::condition_variable asked_;
    std::condition_variable read_;
    std::deque<std::size_t> requests_;
    bool stopping_ = false;
};

/// What comes next in file order: a block that is read into a slot, or a
/// hole of the source that the job leaves as it is.
struct Step {
    bool hole = false;
    std::uint64_t offset = 0;
    std::uint64_t count = 0;
    std::size_t slot = 0;
    /// A block asked for past the length known ahead.
    bool pastHint = false;
};

}  // namespace ahead

/// As StreamCells, with the blocks after the one held read ahead by
/// options.readers threads that start reading as soon as the first block has
/// been written. The same bytes go to the sink at the same offsets, and the
/// same holes are left. A reader's failure is raised here, when its block's
/// turn comes. Gives where the map ends, as buffer.Offset() does after
/// StreamCells.
template <MapSource Source, MapSink Sink, ThreadStarter Start, std::invocable<std::uint64_t> BlockDone>
requires PositionalSource<Source> std::uint64_t StreamCellsAhead(const Job& job, MapBuffer& buffer, Source& source,
                                                                 Sink& sink, const Shortcuts& shortcuts,
                                                                 const ReadAheadOptions& options, Start&& start,
                                                                 BlockDone&& blockDone)
{
    if (options.readers == 0) {
        StreamCells(job, buffer, source, sink, shortcuts, blockDone);
        return buffer.Offset();
    }
    const std::uint64_t width = buffer.CellWidth();
    std::uint64_t nextLook = std::max(KeepsZerosFrom(job, buffer.CellWidth()), shortcuts.dataUpTo);
    // The first block, held already, goes as StreamCells takes it.
    const bool changed = ApplyJob(job, buffer);
    std::uint64_t done = buffer.Offset() + buffer.Bytes().size();
    if (changed || done > shortcuts.heldUpTo) {
        sink.Write(buffer.Bytes(), buffer.Offset());
    }
    blockDone(done);
    if (buffer.SourceEnded()) {
        return done;
    }

    // The blocks to come, planned in file order as far ahead as the ring
    // reaches: each is asked for as soon as its slot is free.
    std::deque<ahead::Step> steps;
    std::uint64_t planned = done;
    std::uint64_t hint = options.positional ? options.lengthHint : kToEndOfFile;
    std::size_t asked = 0;
    std::size_t finished = 0;
    // After a block that ends at planned: where the data that follows starts,
    // as StreamCells looks for it.
    const auto lookPast = [&] {
        if (!options.positional || planned < nextLook) {
            return;
        }
        const auto data = source.DataFrom(planned);
        if (!data) {
            nextLook = kToEndOfFile;
            return;
        }
        nextLook = data->end;
        const bool atFileEnd = data->begin == data->end;
        if (data->begin > planned && (data->begin % width == 0 || atFileEnd)) {
            steps.push_back({true, planned, data->begin - planned, 0, false});
            planned = data->begin;
        }
    };
    lookPast();

    const bool matching = job.pass == Job::Pass::AddMatching;
    auto fill = [&source, &job, positional = options.positional](ahead::Slot& slot) {
        try {
            if (positional) {
                slot.block.LoadAt(slot.offset, slot.wanted,
                                  [&source, &slot](std::span<std::byte> bytes, std::uint64_t at) {
                                      const auto count = static_cast<std::size_t>(source.ReadAt(bytes, at));
                                      slot.arrived += count;
                                      return count;
                                  });
            } else {
                slot.block.LoadAt(slot.offset, slot.wanted,
                                  [&source, &slot](std::span<std::byte> bytes, std::uint64_t) {
                                      const auto count = static_cast<std::size_t>(source.ReadSome(bytes));
                                      slot.arrived += count;
                                      return count;
                                  });
            }
            slot.mayChange = !slot.scan || HoldsMatchingCell(slot.block, job.firstCell, job.cellCount, job.matchValue);
        } catch (...) {
            slot.error = std::current_exception();
        }
    };

    const unsigned readers = options.positional ? options.readers : 1;
    // Two blocks a reader: one it reads while the other waits its turn.
    ahead::Ring ring(buffer.CellWidth(), buffer.BlockBytes(), std::size_t{2} * readers + 1);
    for (unsigned index = 0; index < readers && ring.StartReader(start, fill); ++index) {
    }

    const auto plan = [&] {
        // Past the length known ahead, one block at a time, once every block
        // before it is done.
        while (asked - finished < ring.Size() && (planned < hint || asked == finished)) {
            ahead::Slot& slot = ring.At(asked % ring.Size());
            slot.offset = planned;
            slot.wanted = slot.block.LaterBlockBytes(planned, nextLook);
            slot.scan = matching && planned + slot.wanted <= shortcuts.heldUpTo;
            steps.push_back({false, planned, slot.wanted, asked % ring.Size(), planned >= hint});
            ring.Ask(asked % ring.Size());
            ++asked;
            planned += slot.wanted;
            lookPast();
        }
    };

    for (;;) {
        plan();
        const ahead::Step step = steps.front();
        steps.pop_front();
        if (step.hole) {
            sink.LeaveHole(step.offset, step.count);
            done = step.offset + step.count;
            continue;
        }
        ahead::Slot& slot = ring.Await(step.slot, fill, [&blockDone, &step](std::uint64_t arrived) {
            if (arrived > 0) {
                blockDone(step.offset + arrived);
            }
        });
        if (slot.error) {
            std::rethrow_exception(slot.error);
        }
        MapBuffer& block = slot.block;
        done = block.Offset() + block.Bytes().size();
        if (!block.Bytes().empty()) {
            const bool blockChanged = slot.mayChange && ApplyJob(job, block);
            if (blockChanged || done > shortcuts.heldUpTo) {
                sink.Write(block.Bytes(), block.Offset());
            }
            blockDone(done);
        }
        ++finished;
        if (block.SourceEnded()) {
            return done;
        }
        // The file has grown past its length known ahead.
        if (step.pastHint) {
            hint = kToEndOfFile;
        }
    }
}

}  // namespace cellnudge
