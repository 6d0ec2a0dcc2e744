// SPDX-License-Identifier: MIT
// The one seam between the tools and the operating system: the process,
// INPUT, what OUTPUT is, the writing of OUTPUT in the way a plan says,
// standard output and standard error. Each system implements it in a folder
// of its own (linux/, windows/); the state behind each object is that
// system's own and opaque here.
//
// The seam answers questions and carries out the plan it is given; it never
// chooses between ways of writing and never prints a note. Every failure is
// raised as a Failure (failure/Failure.hpp) at the call that failed.
#pragma once

#include "failure/Failure.hpp"
#include "output/OutputPolicy.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace cellnudge::platform {

/// Sets the process up before it opens anything: a standard descriptor that
/// was closed is opened on the null device, so that no file the tool opens
/// takes its number (it still counts as closed); a file-size limit makes a
/// write fail instead of killing the process; and every signal that would end
/// the process removes a named temporary file first. Call it once, first.
void PrepareProcess();

/// Writes text to standard output as it stands. False where it could not be
/// written whole, or standard output was closed when the run started.
bool WriteStandardOutput(std::string_view text) noexcept;

/// Removes the temporary file that a run has named, if any, without
/// allocating: for a run that ends without unwinding.
void RemovePendingTemporary() noexcept;

/// Which of the standard streams are open onto one file.
struct StandardStreams {
    bool output = false;
    bool error = false;
};

/// Which of standard output and standard error are open onto the file that
/// path reaches, where it names one (the same device and inode) and the
/// stream is no terminal. A path that reaches nothing, or cannot be looked
/// at, reaches neither.
StandardStreams StandardStreamsOnto(const std::string& path) noexcept;

/// From now on, writes nothing to the streams named: WriteStandardOutput
/// gives false for standard output, and standard error takes nothing.
void SilenceStandardStreams(StandardStreams streams) noexcept;

/// How many processors the process may run on (where it is pinned to some,
/// only those); at least 1.
unsigned ProcessorsAvailable() noexcept;

/// Starts a thread that runs body, to which no signal that ends the process
/// is delivered unless the thread itself causes it: those land on the thread
/// that removes the temporary file and restores the terminal. Raises
/// std::system_error where the system gives no new thread.
std::thread StartThread(std::function<void()> body);

/// Bytes that every signal ending the process (on Windows, every console
/// interrupt) writes to standard error first: the first *length of bytes,
/// read at that moment, none where it is 0. The notes keep there what clears
/// the progress line they drew. Null bytes writes nothing again.
void SetLineToClearOnSignal(const char* bytes, const std::atomic<std::size_t>* length) noexcept;

/// Whether path names something that exists (a link is not followed), for
/// a note; any error reads as no.
bool NameExists(const char* path) noexcept;

/// The bytes free for this process on the file system that holds path (a
/// file or a directory), or, where path names nothing, its directory.
/// Nothing where the system cannot tell.
std::optional<std::uint64_t> FreeBytesAt(const std::string& path) noexcept;

/// A run of bytes of a file, from begin up to (not including) end.
struct ByteRange {
    std::uint64_t begin;
    std::uint64_t end;
};

/// An input file, open for reading from its start to its end. It may be a
/// pipe or a device.
class InputFile {
public:
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    /// Reads at most bytes.size() bytes; 0 means the end of the file.
    std::size_t ReadSome(std::span<std::byte> bytes);

    /// Reads at most bytes.size() bytes from offset of a regular file,
    /// without moving the read position; 0 means the end of the file. Safe
    /// to call from several threads at once.
    std::size_t ReadAt(std::span<std::byte> bytes, std::uint64_t offset);

    /// The file's length, where the system knows it before reading (a regular
    /// file); nothing for a pipe or a device.
    std::optional<std::uint64_t> Length() const;

    /// The first bytes of data at or after offset, up to the hole that
    /// follows them: where the system tells which parts of the file hold no
    /// data (holes read as zeros and take no room on the disk). An empty
    /// range at the file's end where only a hole is left. Nothing where the
    /// system does not tell, as for a pipe, or where the file has blocks for
    /// its whole length: then every byte counts as data.
    /// The read position stays where it was.
    std::optional<ByteRange> DataFrom(std::uint64_t offset);

    /// Moves the read position of a regular file to offset, past bytes that
    /// need not be read.
    void SkipTo(std::uint64_t offset);

    /// Raises a failure where a regular file has changed since it was opened
    /// (its length or its modification time, or its change time where no
    /// link was taken away): what was read of it may then be no map it ever
    /// held. A file renamed over it meanwhile leaves its bytes as they were.
    /// Nothing for a pipe or a device.
    void EnsureUnchanged() const;

    /// Closes the file once it has been read to its end. Some systems refuse
    /// to rename over a file that is still open, and the output may be this
    /// very file.
    void Close();

    struct State;

private:
    friend class OutputTarget;
    friend class OutputFile;
    std::unique_ptr<State> state_;
};

/// OUTPUT as the system has it, looked at once before anything is written:
/// the file a write through its path reaches (symbolic links followed), its
/// directory, and what may be done with it.
class OutputTarget {
public:
    OutputTarget(const std::string& path, const InputFile& input);
    ~OutputTarget();
    OutputTarget(const OutputTarget&) = delete;
    OutputTarget& operator=(const OutputTarget&) = delete;

    const OutputFacts& Facts() const { return facts_; }

    /// Raises the failure of a run that may not write OUTPUT, with the
    /// system's reason where it gave one.
    [[noreturn]] void Refuse() const;

    struct State;

private:
    friend class OutputFile;
    OutputFacts facts_;
    std::unique_ptr<State> state_;
};

/// The file that a run writes, in the way the plan says. Blocks come in file
/// order. A failed or abandoned run leaves OUTPUT as it was (Replace; Direct
/// and InPlace up to the first byte written) and no temporary file behind.
class OutputFile {
public:
    /// owner names a temporary file, so that one left by a killed run says
    /// where it came from. length is the map's, where it is known ahead.
    OutputFile(OutputTarget& target, const OutputPlan& plan, std::string_view owner,
               std::optional<std::uint64_t> length);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    /// For a replacement: why it cannot be made, where the system refused it
    /// in a way that another plan may get round (the new file cannot carry
    /// all the old one has, the directory takes no new file). Nothing has
    /// then been written, and the caller plans again.
    std::optional<ReplaceRefusal> Refusal() const { return refusal_; }

    /// Writes all of bytes, which start at offset in the file.
    void Write(std::span<const std::byte> bytes, std::uint64_t offset);

    /// Gives the output a hole of input, count bytes from offset, where
    /// input has one, as the plan's hole rule says.
    void LeaveHole(std::uint64_t offset, std::uint64_t count);

    /// Makes a replacement share every block of input that the system will
    /// share, before anything is written, so that only the blocks in which a
    /// cell changes need writing. Gives how far from its start the output
    /// now holds input's bytes (nothing where the system will not share).
    std::uint64_t ShareBlocksOf(InputFile& input);

    /// Makes the output a copy of the whole of input, from its first byte to
    /// its end, within the system where it can (no bytes pass through the
    /// process), before anything else is written; a file keeps input's
    /// holes. Gives the length copied; nothing, with nothing written, where
    /// the system will not copy between these two files (a pipe, a device,
    /// two file systems that will not, a length it does not know): the
    /// caller then writes the copy block by block.
    std::optional<std::uint64_t> CopyWholeOf(InputFile& input);

    /// Makes the written file the output, length bytes long: flushes it to
    /// the disk and, for a replacement, puts it in OUTPUT's place and flushes
    /// the directory.
    void Commit(std::uint64_t length);

    struct State;

private:
    /// Lets go of a file that is not to become OUTPUT: a replacement is
    /// removed, OUTPUT itself closed as it stands.
    void Abandon() noexcept;

    OutputTarget& target_;
    OutputPlan plan_;
    std::optional<ReplaceRefusal> refusal_;
    bool committed_ = false;
    std::unique_ptr<State> state_;
};

// Standard error, the clock and the environment, for the notes and the
// progress line that a run shows a person. None of these raises an
// exception or allocates: the notes are also written on the way out of a
// failed run, which may have failed for want of memory.

/// Whether standard error is a terminal (on Windows, a console).
bool StandardErrorIsTerminal() noexcept;

/// Writes text to standard error as it stands; a failure is ignored.
void WriteStandardError(std::string_view text) noexcept;

/// Milliseconds from some fixed moment; never goes back.
std::uint64_t MonotonicMilliseconds() noexcept;

/// The value of an environment variable, or null where it is not set.
const char* EnvironmentValue(const char* name) noexcept;

/// The system's text for a failure, in English whatever the locale, put in
/// buffer where it has to be made.
std::string_view DescribeError(const std::error_code& code, std::span<char> buffer) noexcept;

}  // namespace cellnudge::platform
