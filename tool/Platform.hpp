// SPDX-License-Identifier: MIT
// The one seam between the tools and the operating system: opening, reading,
// writing and replacing files, standard output and signal dispositions.
// A port to another system replaces the file that implements this header.
//
// The seam answers questions about OUTPUT and does what it is told; which way
// OUTPUT is written is decided above it (OutputPolicy.hpp).
//
// Every failure is raised as std::system_error at the call that failed.
#pragma once

#include "OutputPolicy.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

/// A run of bytes of a file, from begin up to (not including) end.
struct ByteRange {
    std::uint64_t begin;
    std::uint64_t end;
};

/// Whether a run leaves the holes of INPUT as holes (it changes no zero cell
/// there), or may fill them.
enum class Holes { Kept, Filled };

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

    /// Closes the file once it has been read to its end. Some systems refuse
    /// to rename over a file that is still open, and the output may be this
    /// very file.
    void Close();

private:
    friend class OutputTarget;
    friend class OutputFile;
    std::string path_;
    std::intptr_t handle_;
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

private:
    friend class OutputFile;
    OutputFacts facts_;
    std::string path_;
    /// The reached file's directory and its name there.
    std::string directory_;
    std::string name_;
    std::intptr_t directoryHandle_ = -1;
    /// The existing regular file, open for writing; or the descriptor OUTPUT
    /// names, which stays the caller's.
    std::intptr_t fileHandle_ = -1;
    bool ownsFile_ = true;
    bool directoryFlushable_ = false;
    int refusal_ = 0;
    /// Where the wide-character file functions reach the file (Windows).
    std::wstring reachedPath_;
};

/// The file that a run writes, in the way the policy chose: Replace, Direct,
/// InPlace or Stream. Blocks come in file order. A failed or abandoned run
/// leaves OUTPUT as it was (Replace; Direct and InPlace up to the first byte
/// written) and no temporary file behind.
class OutputFile {
public:
    /// owner names a temporary file, so that one left by a killed run says
    /// where it came from. length is the map's, where it is known ahead.
    /// holes says whether INPUT written in place needs room reserved for its
    /// holes.
    OutputFile(OutputTarget& target, WriteMode mode, std::string_view owner, std::optional<std::uint64_t> length,
               Holes holes);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    /// For a replacement: whether the new file carries all the old one has
    /// (owner, group, permissions, ACL, extended attributes). Where it does
    /// not, nothing has been written and the caller writes another way.
    bool KeepsEverything() const { return keepsEverything_; }

    /// Writes all of bytes, which start at offset in the file.
    void Write(std::span<const std::byte> bytes, std::uint64_t offset);

    /// Gives the output a hole of input, count bytes from offset, where input
    /// has one: a file that already holds input's bytes or nothing there is
    /// left as it is, another file gets a hole made (or zeros written where
    /// it cannot have one), a stream gets the zeros written.
    void LeaveHole(std::uint64_t offset, std::uint64_t count);

    /// Where the system can share blocks between files: makes a replacement
    /// share every block of input, before anything is written, so that only
    /// the blocks in which a cell changes need writing. Gives how far from
    /// its start the output now holds input's bytes: all of it for INPUT
    /// written in place, as far as the system would share for a
    /// replacement (nothing where it will not), nothing otherwise.
    std::uint64_t ShareBlocksOf(InputFile& input);

    /// Makes the output a copy of the whole of input, from its first byte to
    /// its end, within the system where it can (no bytes pass through the
    /// process), before anything else is written; a file keeps input's
    /// holes. Gives the length copied;
    /// nothing, with nothing written, where the system will not copy between
    /// these two files (a pipe, a device, two file systems that will not): the
    /// caller then writes the copy block by block.
    std::optional<std::uint64_t> CopyWholeOf(InputFile& input);

    /// Makes the written file the output, length bytes long: flushes it to
    /// the disk and, for a replacement, puts it in OUTPUT's place and flushes
    /// the directory.
    void Commit(std::uint64_t length);

private:
    bool CarryOver();
    void Reserve(std::optional<std::uint64_t> length);
    bool CopyRange(InputFile& input, ByteRange range);
    void Discard() noexcept;

    OutputTarget& target_;
    WriteMode mode_;
    std::intptr_t handle_ = -1;
    bool ownsHandle_ = true;
    /// A replacement made without a name, which it gets only at Commit.
    bool nameless_ = false;
    /// What a temporary file's name starts with.
    std::string prefix_;
    bool keepsEverything_ = true;
    /// The set-id and sticky bits the replaced file had.
    unsigned specialBits_ = 0;
    bool committed_ = false;
    /// Whether INPUT written in place keeps its holes, and so needs no room
    /// reserved for them.
    Holes holes_ = Holes::Filled;
    /// Holes left past the end of a file written directly, made once it has
    /// its length.
    std::vector<ByteRange> holesPastEnd_;
};

// Standard error, the clock and the environment, for the notes and the
// progress line that a run shows a person (tool/Terminal.hpp). None of these
// raises an exception or allocates: the notes are also written on the way
// out of a failed run, which may have failed for want of memory.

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
