// SPDX-License-Identifier: MIT
// The one seam between the tools and the operating system: the process,
// INPUT, what OUTPUT is, standard output and standard error; the primitives
// that write a file are in Primitives.hpp. Each system implements it in a
// folder of its own (linux/, windows/); the state behind each object is
// that system's own and opaque here.
//
// The seam answers questions and acts when told; it never chooses between
// ways of writing and never prints a note. Every failure is raised as a
// Failure (failure/Failure.hpp) at the call that failed.
#pragma once

#include "Handle.hpp"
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
/// takes its number (it still counts as closed); and a file-size limit makes
/// a write fail instead of killing the process. The signals that end the
/// process are caught only once there is something to clean up
/// (CatchFatalSignals in Primitives.hpp). Call it once, first.
void PrepareProcess();

#ifdef _WIN32
/// An argument as Windows holds it (UTF-16, from wmain), in the WTF-8 that
/// the seam takes every name in: no unit is lost, an unpaired surrogate
/// neither.
std::string ArgumentText(const wchar_t* argument);
#endif

/// Writes text to standard output as it stands. False where it could not be
/// written whole, or standard output was closed when the run started.
bool WriteStandardOutput(std::string_view text) noexcept;

/// Removes the temporary file that a run has made, if any, without
/// allocating: for a run that ends without unwinding. Calls what
/// SetFatalCleanup (Primitives.hpp) named.
void RemovePendingTemporary() noexcept;

/// Which of the standard streams are open onto one file.
struct StandardStreams {
    bool output = false;
    bool error = false;
};

/// Which of standard output and standard error are open onto the file that
/// path reaches, looked at without opening it, for INPUT before it is
/// opened: an INPUT that cannot be opened may still be a stream's file. A
/// system that cannot look at a name without opening it answers nothing
/// here; it is asked again through the opened file.
StandardStreams StandardStreamsOntoUnopened(const std::string& path) noexcept;

class InputFile;

/// Which of standard output and standard error are, or may be, open onto
/// the file that input reads, learned through the handle that reads it and
/// never by opening its name again (a second reader of a pipe that comes and
/// goes would end the writer's data). A stream whose identity the system
/// will not give counts as onto it.
StandardStreams StandardStreamsOnto(const InputFile& input) noexcept;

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
/// the progress line they drew; bytes given catch the signals
/// (CatchFatalSignals). Null bytes writes nothing again.
void SetLineToClearOnSignal(const char* bytes, const std::atomic<std::size_t>* length) noexcept;

/// Whether path names something that exists (a link is not followed), for
/// a note; any error reads as no.
bool NameExists(const char* path) noexcept;

/// The bytes free for this process on the file system that holds path (a
/// file or a directory), or, where path names nothing, its directory.
/// Nothing where path names something else (a device, a FIFO: it has no
/// room of a file system to tell of) or the system cannot tell.
std::optional<std::uint64_t> FreeBytesAt(const std::string& path) noexcept;

/// Whether code says that a file system had no room for what was written:
/// it is full, or the user's quota is used up.
bool MeansNoRoom(const std::error_code& code) noexcept;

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
    /// A file the run wrote itself, read back from its start; path names it
    /// in a failure.
    InputFile(Handle written, const std::string& path);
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

    /// The system's own state behind the file, for the seam's primitives;
    /// opaque above the seam.
    struct State;
    State& Internals() const noexcept { return *state_; }

private:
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

    /// OUTPUT as the caller named it, for a failure.
    const std::string& Path() const;

    /// Raises the failure of a run that may not write OUTPUT, with the
    /// system's reason where it gave one.
    [[noreturn]] void Refuse() const;

    /// Keeps code as the reason Refuse gives: the system refused a new file
    /// in OUTPUT's directory when asked.
    void KeepRefusal(const std::error_code& code);

    /// Another process put a file in OUTPUT's place while it was looked at
    /// (another run committing its own OUTPUT): the facts are of neither
    /// file, and OUTPUT is to be looked at again. Refuse gives the system's
    /// word for it.
    bool Moved() const { return moved_; }

    /// The system's own state behind OUTPUT, for the seam's primitives;
    /// opaque above the seam.
    struct State;
    State& Internals() const noexcept { return *state_; }

private:
    OutputFacts facts_;
    bool moved_ = false;
    std::unique_ptr<State> state_;
};

// Standard error, the clock and the environment, for the notes and the
// progress line that a run shows a person. None of these raises an
// exception or allocates: the notes are also written on the way out of a
// failed run, which may have failed for want of memory.

/// Whether standard error is a terminal (on Windows, a console).
bool StandardErrorIsTerminal() noexcept;

/// How many columns the terminal that standard error is shows, where the
/// system says; nothing where it is no terminal or does not say.
std::optional<std::size_t> StandardErrorColumns() noexcept;

/// What OUTPUT's name leads to before the run opens anything, for the notes
/// and the streams to silence.
struct OutputName {
    /// NameExists.
    bool exists = false;
    /// DiscardsWrites.
    bool discardsWrites = false;
    /// StandardStreamsOnto.
    StandardStreams streams;
};

/// The three answers above for path, from one look at it where the system
/// can (lstat, and stat where it is a link).
OutputName LookAtOutputName(const std::string& path) noexcept;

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
