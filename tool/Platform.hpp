// The one seam between the tools and the operating system: opening, reading,
// writing and replacing files, standard output and signal dispositions.
// A port to another system replaces the file that implements this header.
//
// Every failure is raised as std::system_error at the call that failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace cellnudge::platform {

/// Sets the process up for a run that writes files: a file-size limit makes a
/// write fail instead of killing the process, and an interrupting signal
/// removes a half-written temporary file before the process ends by it.
void PrepareProcess();

/// Writes text to standard output as it stands.
void WriteStandardOutput(std::string_view text);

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

    /// Whether path names this very file (through links, too).
    bool IsSameFileAs(const std::string& path) const;

    /// Closes the file once it has been read to its end. Some systems refuse
    /// to rename over a file that is still open, and the output may be this
    /// very file.
    void Close();

private:
    friend class OutputFile;
    std::intptr_t handle_;
};

/// The file that a run writes. Where the output path is, or will be, a
/// regular file, the bytes go to a new temporary file beside it that replaces
/// it only on Commit, so a failed run leaves the old file exactly as it was
/// and no temporary file behind. Anything else (a device, a FIFO, a directory
/// where no temporary file can be made) is written directly; when that
/// direct target is the input itself, it is rewritten in place.
class OutputFile {
public:
    /// owner names the temporary file, so that one left by a killed run says
    /// where it came from.
    OutputFile(const std::string& path, const InputFile& input, std::string_view owner);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    /// Writes all of bytes; offset is where they start in the file, and
    /// blocks come in file order.
    void Write(std::span<const std::byte> bytes, std::uint64_t offset);

    /// Makes the output a copy of the whole of input, from its first byte to
    /// its end, within the system where it can (no bytes pass through the
    /// process), before anything is written. False, with nothing written,
    /// where the system will not copy between these two files (a pipe, a
    /// device, two file systems that will not): the caller then writes the
    /// copy block by block.
    bool CopyWholeOf(InputFile& input);

    /// Makes the written file the output: closes it and, for a replacement,
    /// renames it over the output path.
    void Commit();

    /// How the output is being written.
    enum class Mode { Replace, Direct, InPlace };

private:
    Mode mode_ = Mode::Direct;
    std::intptr_t handle_ = -1;
    std::string target_;
    bool committed_ = false;
};

}  // namespace cellnudge::platform

// ---------------------------------------------------------------------------
// Standard error, the clock and the environment, for the notes and the
// progress line that a run shows a person (tool/Terminal.hpp). None of these
// raises an exception or allocates: the notes are also written on the way
// out of a failed run, which may have failed for want of memory.

#include <system_error>

namespace cellnudge::platform {

/// Whether standard error is a terminal (on Windows, a console).
bool StandardErrorIsTerminal() noexcept;

/// Writes text to standard error as it stands; a failure is ignored.
void WriteStandardError(std::string_view text) noexcept;

/// Milliseconds from some fixed moment; never goes back.
std::uint64_t MonotonicMilliseconds() noexcept;

/// The value of an environment variable, or null where it is not set.
const char* EnvironmentValue(const char* name) noexcept;

/// The size of the file at path when it is a regular file, else -1.
std::int64_t RegularFileSize(const std::string& path) noexcept;

/// The system's text for a failure, in English whatever the locale, put in
/// buffer where it has to be made.
std::string_view DescribeError(const std::error_code& code, std::span<char> buffer) noexcept;

}  // namespace cellnudge::platform
