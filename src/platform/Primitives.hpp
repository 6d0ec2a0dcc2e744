// SPDX-License-Identifier: MIT
// The seam's primitives on an open file and on OUTPUT's directory: each one
// system call, or the few that one step needs on that system. Which of them
// run, and in what order, is decided above the seam (writing/), once for
// every system.
//
// A primitive that the system may refuse in a way the caller chooses around
// gives the refusal back as a Result; any other failure is raised as a
// Failure at the call that failed.
#pragma once

#include "Platform.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace cellnudge::platform {

/// What a call the system may refuse gave.
enum class Outcome {
    Done,
    /// The name asked for is taken: another may be tried.
    NameTaken,
    /// This system or file system cannot do it at all.
    NotSupported,
    /// The directory refuses it in a way another way of writing may get round.
    Refused,
    /// Anything else: the run cannot go on.
    Failed,
};

struct Result {
    Outcome outcome = Outcome::Done;
    std::error_code code;
    /// The file made, where the call makes one.
    Handle file;
};

/// A Result that is no file: outcome, for code.
inline Result Without(Outcome outcome, std::error_code code)
{
    Result result;
    result.outcome = outcome;
    result.code = code;
    return result;
}

/// Whom a new file is for, which decides what it may be read by before it
/// is whole.
enum class Purpose {
    /// It replaces a file: readable by nobody else until it has the old
    /// file's permissions.
    Replacement,
    /// It is OUTPUT's first file: made as creating OUTPUT would make it.
    NewOutput,
};

// OUTPUT's files, as the look at it left them.

/// The existing OUTPUT, opened for writing when it was looked at.
Handle TakeExistingFile(OutputTarget& target);

/// A new OUTPUT made under its own name (it must not be there yet).
Handle OpenNewOutput(const OutputTarget& target);

/// OUTPUT as a stream: the descriptor it names (which stays the caller's),
/// or the special file opened as a shell's ">" opens it.
Handle OpenStream(OutputTarget& target);

// Names in OUTPUT's directory. The temporary names are given in the bytes
// that the portable code formats them in (UTF-8 on Windows).

/// OUTPUT's name as a temporary name keeps it: where the directory's names
/// are counted in characters, cut so that rest more bytes still fit, never
/// inside a character.
std::string TemporaryStem(const OutputTarget& target, std::size_t rest);

/// A new file in OUTPUT's directory without a name, where the file system
/// makes one (NotSupported where it does not; Refused where this user may
/// make no file there).
Result CreateNameless(const OutputTarget& target, Purpose purpose);

/// The temporary directory: $TMPDIR where it names a directory by an
/// absolute path, else the system's.
std::string ScratchDirectory();

/// A new file in the temporary directory, which only its owner may read,
/// that goes with its last handle: made without a name where the file
/// system there makes one, else under name (NameTaken where that is taken)
/// and unnamed again at once. Refused where this user may make no file
/// there or it is no directory. Call it with the handlers held, so that no
/// signal finds the name there.
Result CreateScratch(const char* name);

/// A new file in OUTPUT's directory under name, which must not be taken.
Result CreateNamed(const OutputTarget& target, const char* name, Purpose purpose);

/// Gives a nameless file the name in OUTPUT's directory; a null name is
/// OUTPUT's own.
Result LinkName(const Handle& file, const OutputTarget& target, const char* name);

/// Renames the file name in OUTPUT's directory over OUTPUT, in one step:
/// Refused where the system refuses this user the rename although the look
/// could not tell (a directory's flags that FUSE or a network file system
/// does not show), Failed for any other reason.
Result RenameOverOutput(const OutputTarget& target, const char* name);

/// Removes name from OUTPUT's directory, and gives what the system said
/// (empty where it worked). Allocates nothing and is safe in a signal
/// handler, but not alongside another call of it: call it only with the
/// handlers held (HandlersHeld).
std::error_code RemoveName(const OutputTarget& target, const char* name) noexcept;

/// The file name in OUTPUT's directory, one the run made there, opened
/// again for reading; a link there is not followed.
Handle OpenName(const OutputTarget& target, const char* name);

/// What tells an open file from every other file on the system.
struct FileId {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;

    bool operator==(const FileId&) const = default;
};

/// The identity of an open file; path names it in a failure.
FileId IdOf(const Handle& file, const std::string& path);

/// Removes OUTPUT's own name where it still names the new OUTPUT that the
/// run made under that name: file, where it is still open, else the file
/// of identity made (nothing where there is neither). Gives what the system
/// said: empty where it worked, or where the name is gone or names another
/// file by now.
std::error_code RemoveMadeOutput(const OutputTarget& target, const Handle& file,
                                 const std::optional<FileId>& made) noexcept;

/// The path of name in OUTPUT's directory as a note shows it (UTF-8), into
/// path: its length, or 0 where it does not fit. Allocates nothing.
std::size_t PathOfName(const OutputTarget& target, const char* name, std::span<char> path) noexcept;

/// Flushes OUTPUT's directory, so that a name put there reaches the disk.
void FlushDirectory(const OutputTarget& target);

/// Clears the mark that a file made under a name of its own (CreateNamed)
/// may carry to go with its last handle, so that the close before its
/// rename over OUTPUT leaves it there. Nothing where the system set none.
void KeepAfterClose(const Handle& file, const std::string& path);

// What a replacement carries over.

/// Gives fresh all that the existing OUTPUT has that a replacement keeps
/// (owner, group, permissions, ACL, attributes). False where it cannot
/// have them all. What writing clears is kept with target for
/// RestoreCarried.
bool CarryOver(OutputTarget& target, const Handle& fresh);

/// Gives fresh again what writing it cleared of what CarryOver gave it.
void RestoreCarried(const OutputTarget& target, const Handle& fresh);

// Writing a file. path names it in a failure.

/// Writes all of bytes at offset. Safe to call from several threads at once
/// for distinct offsets.
void WriteAt(const Handle& file, std::span<const std::byte> bytes, std::uint64_t offset, const std::string& path);

/// Locks the whole of a file written directly against other runs of the
/// tools, for as long as it stays open, waiting while another run holds it:
/// two maps copied in at once would leave it a mix of both.
void LockWhole(const Handle& file, const std::string& path);

/// Writes all of bytes at the file's position (a stream).
void WriteInOrder(const Handle& file, std::span<const std::byte> bytes, const std::string& path);

/// The file's length as it stands.
std::uint64_t LengthOf(const Handle& file, const std::string& path);

/// Makes the file length bytes long, where it is not already.
void SetLength(const Handle& file, std::uint64_t length, const std::string& path);

/// Cuts the file back to length and lets go of the room reserved past it,
/// as far as the system will: for a file written directly whose run failed,
/// which raises nothing more.
void GiveBack(const Handle& file, std::uint64_t length) noexcept;

/// Makes count bytes from offset a hole, keeping the length: Done, or
/// NotSupported where the file system cannot, or Failed.
Result PunchHole(const Handle& file, std::uint64_t offset, std::uint64_t count) noexcept;

/// Fails where the file-size limit, or the room that room asks for, would
/// stop the file from reaching length; changes nothing. Nothing without a
/// length.
void CheckRoom(const Handle& file, const OutputTarget& target, RoomCheck room, std::optional<std::uint64_t> length);

/// Makes sure of the room that room asks for, within the file-size limit,
/// before a byte of the file changes; a whole reservation also reserves
/// length where the file system can. Nothing without a length.
void Reserve(const Handle& file, const OutputTarget& target, Reservation reservation, RoomCheck room,
             std::optional<std::uint64_t> length);

/// The bytes free on the file system that holds file for every user: the
/// room the system keeps for the privileged is not counted. Raises where
/// the system cannot tell; path names the place in the failure.
std::uint64_t FreeForEveryone(const Handle& file, const std::string& path);

/// The bytes that the file needs beyond the blocks it holds to be length
/// bytes long, as room counts them (all of length where the file system
/// copies on write); 0 where room is None.
std::uint64_t RoomToGrow(const Handle& file, RoomCheck room, std::uint64_t length, const std::string& path);

/// The kind of file system that file lies on, where it decides how a new
/// file is best written.
OutputFacts::FileSystem FileSystemOfFile(const Handle& file) noexcept;

/// Whether two files lie on one file system; true where the system cannot
/// tell, which counts their room together.
bool OnOneFileSystem(const Handle& first, const Handle& second) noexcept;

/// Starts writing the bytes of range to the disk, without waiting for them.
void StartWriting(const Handle& file, const ByteRange& range, const std::string& path);

/// Flushes what was written to the disk, as rule says.
void Flush(const Handle& file, FlushRule rule, const std::string& path);

/// Makes the output file share every block of input that the system will
/// share. Gives how far from its start it now holds input's bytes.
std::uint64_t ShareBlocks(const Handle& file, InputFile& input);

/// Copies range of input into the file within the system (at the same
/// offsets, or in order for a stream). Gives where the copy ended: sooner
/// where input ended sooner. Nothing, with nothing copied, where the system
/// will not copy between the two.
std::optional<std::uint64_t> CopyRange(InputFile& input, const Handle& file, bool stream, ByteRange range,
                                       const std::string& path);

// The run's temporary file and the handlers that end the process.

/// Bits from the system's random source or, where it has none at hand, from
/// the clock and the process.
std::uint64_t RandomSeed() noexcept;

/// Installs the handlers of every signal that ends the process, once (a
/// second call does nothing): from then on each runs what SetFatalCleanup
/// named and clears the line of SetLineToClearOnSignal before the signal
/// ends the process. Until then such a signal ends it by its default action,
/// which is the same where there is nothing to remove or clear: so it is
/// called from the moment there is. A signal the caller ignored (nohup)
/// stays ignored. Windows watches its console interrupts from the start.
void CatchFatalSignals() noexcept;

/// Keeps every handler that ends the process (a fatal signal; on Windows, a
/// console interrupt) from running for as long as it lives, so that none
/// sees a record of the temporary file half changed. Before
/// CatchFatalSignals there is no handler to keep off: a signal then ends the
/// process at once, as it would. Not to be nested.
void HoldHandlers() noexcept;
void ReleaseHandlers() noexcept;

class HandlersHeld {
public:
    HandlersHeld() noexcept { HoldHandlers(); }
    ~HandlersHeld() { ReleaseHandlers(); }
    HandlersHeld(const HandlersHeld&) = delete;
    HandlersHeld& operator=(const HandlersHeld&) = delete;
};

/// Blocks every signal that ends the process, handled or not, for as long
/// as it lives (on Windows, holds the console interrupts): for a step that
/// makes a name and removes it again, or renames it away, before it ends.
/// One that came meanwhile acts at the end. Holds the handlers too; not to
/// be nested, nor to be taken within HandlersHeld.
void BlockFatalSignals() noexcept;
void UnblockFatalSignals() noexcept;

class FatalSignalsBlocked {
public:
    FatalSignalsBlocked() noexcept { BlockFatalSignals(); }
    ~FatalSignalsBlocked() { UnblockFatalSignals(); }
    FatalSignalsBlocked(const FatalSignalsBlocked&) = delete;
    FatalSignalsBlocked& operator=(const FatalSignalsBlocked&) = delete;
};

/// From DeferFatalSignals until ActOnDeferredSignals, a signal that would
/// end the process (on Windows, a console interrupt) waits, and then ends
/// it as it would have; a second one meanwhile ends the process at once.
/// For a step that must not be cut short part way. It catches the signals
/// first (CatchFatalSignals). Not to be nested; the handlers may be held
/// within it.
void DeferFatalSignals() noexcept;
void ActOnDeferredSignals() noexcept;

class FatalSignalsDeferred {
public:
    FatalSignalsDeferred() noexcept { DeferFatalSignals(); }
    ~FatalSignalsDeferred() { ActOnDeferredSignals(); }
    FatalSignalsDeferred(const FatalSignalsDeferred&) = delete;
    FatalSignalsDeferred& operator=(const FatalSignalsDeferred&) = delete;
};

/// What every handler that ends the process calls first, with the handlers
/// held: it must allocate nothing. RemovePendingTemporary calls it too.
void SetFatalCleanup(void (*cleanup)() noexcept) noexcept;

}  // namespace cellnudge::platform
