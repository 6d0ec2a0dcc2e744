// SPDX-License-Identifier: MIT
// How a run writes OUTPUT: the one decision, taken from what the system says
// about the file before a byte of it is written and from what the job does.
// It touches no disk, so the same rules hold on every system and are tested
// as a table.
#pragma once

#include <cstdint>

namespace cellnudge {

/// What the system says about OUTPUT.
struct OutputFacts {
    enum class Kind {
        /// Nothing is there yet.
        Missing,
        /// An existing regular file.
        Regular,
        /// A device, a FIFO or anything else that is not a regular file.
        Special,
        /// One of the process's own descriptors, open when the run started
        /// (standard output, /dev/fd/N).
        Descriptor,
        /// A descriptor that was not open when the run started.
        ClosedDescriptor,
    };

    Kind kind = Kind::Missing;
    /// OUTPUT is INPUT's very file (through links, too).
    bool isInput = false;
    /// The system lets this user open the existing file for writing.
    bool mayWrite = false;
    /// This user may make a new file in OUTPUT's directory.
    bool directoryTakesNewFile = false;
    /// The directory lets this user rename a file over OUTPUT, and OUTPUT is
    /// no mount point.
    bool renameAllowed = false;
    /// The directory is append-only: names may be added to it, none renamed
    /// or removed, whoever asks.
    bool directoryAppendOnly = false;

    /// The kind of file system that OUTPUT's directory lies on, where it
    /// decides how a new file is best written.
    enum class FileSystem {
        Other,
        Ext4,
        Xfs,
        Btrfs,
        /// Memory alone (tmpfs).
        Memory,
    };
    FileSystem fileSystem = FileSystem::Other;
    /// The kind of file system that the existing OUTPUT lies on: a file
    /// bound onto OUTPUT's name may lie on another than its directory.
    /// Other where there is none.
    FileSystem existingFileSystem = FileSystem::Other;
    /// The existing OUTPUT shares blocks with another file (a clone, a
    /// reflink copy), or the system cannot tell that it does not: on XFS
    /// only such blocks take new room when written over.
    bool existingSharesBlocks = true;
    /// INPUT has fewer blocks on the disk than its length needs: it may have
    /// holes, which a reservation of the new file would fill.
    bool inputMayHaveHoles = false;
    /// A new file can be given the permissions of the existing one exactly.
    /// Not where the system keeps them in a form of which its calls for a
    /// file's security read and set only a part (Wine's Unix mode bits,
    /// whose group bits no security descriptor holds).
    bool newFileTakesPermissions = true;
};

/// What the job does to the map, as far as writing it matters.
struct JobTraits {
    /// Every cell stays as it is: OUTPUT is a byte copy of INPUT.
    bool changesNoCell = false;
    /// Only some blocks may change (cells that match a value): the others
    /// need no writing where OUTPUT already holds them.
    bool someBlocksChange = false;
    /// No zero cell changes, so INPUT's holes stay holes.
    bool keepsHoles = false;
};

enum class WriteMode {
    /// The run fails and writes nothing.
    Refuse,
    /// OUTPUT is INPUT and no cell changes: nothing on disk needs to change.
    Untouched,
    /// A new file, put in OUTPUT's place only once it is whole.
    Replace,
    /// OUTPUT itself, reserved first and cut to length at the end.
    Direct,
    /// INPUT itself, each block written back where it was read.
    InPlace,
    /// A descriptor or a special file, written in order as it is.
    Stream,
};

/// What OUTPUT holds of INPUT before the first block is written.
enum class HeldBlocks {
    /// Nothing: every block is written.
    None,
    /// As many of INPUT's blocks as the system will share with a new file.
    SharedWithInput,
    /// All of them: OUTPUT is INPUT.
    AllOfInput,
};

/// What OUTPUT gets where INPUT has a hole that the job leaves as it is.
enum class HoleWriting {
    /// Nothing: the file holds nothing there yet, or the same hole.
    Nothing,
    /// A hole made over the file's old bytes, or zeros where none can be.
    Punched,
    /// The zeros, written in order.
    Zeros,
};

/// The room made sure of before the first byte of an existing file changes.
enum class Reservation {
    None,
    /// The whole new length. For a new file also the faster way to write it
    /// where the file system then skips its work block by block.
    Whole,
    /// Blocks written back over themselves: room only where the file system
    /// writes every block anew.
    Rewrite,
};

/// The room on the disk that the reservation makes sure of first.
enum class RoomCheck {
    None,
    /// Room for what the new length needs beyond the blocks the file holds.
    BeyondHeldBlocks,
    /// Room for the whole new length: the file system writes every block in
    /// new room, even over the file's own blocks (copy on write).
    WholeLength,
};

/// How a replacement takes OUTPUT's place.
enum class Placement {
    /// Renamed over OUTPUT from a temporary name.
    RenameOver,
    /// Made without a name and linked to OUTPUT's name only once whole, in
    /// a directory where a temporary name could never be removed again.
    LinkWhenWhole,
};

/// Where a file written itself gets the new map first: a file without a
/// name, where there is room for it, copied into OUTPUT once the map is
/// whole and INPUT is checked. Where no such file can be had, OUTPUT is
/// written as the map is read.
enum class StagePlace {
    /// Nowhere: OUTPUT is written as the map is read.
    None,
    /// In OUTPUT's file system where one can be made there, else in the
    /// temporary directory.
    Anywhere,
    /// Only in OUTPUT's file system (in its directory, or in the temporary
    /// directory where that lies there), where OUTPUT then takes its blocks
    /// and needs no room of its own.
    OutputsFileSystem,
};

/// When a regular INPUT is checked for a change made by someone else.
enum class InputCheck {
    /// Once every byte has been read, before OUTPUT is committed.
    AfterLastRead,
    /// Before the first byte is written back into it: INPUT is OUTPUT, and
    /// its own writes change its times.
    BeforeFirstWrite,
};

/// How a flush that the system refuses counts.
enum class FlushRule {
    /// Always a failure.
    Strict,
    /// No failure where the file is one that cannot be flushed (a pipe, a
    /// terminal, a device).
    UnlessUnflushable,
};

/// Why an existing OUTPUT is written itself rather than replaced.
enum class DirectReason {
    None,
    /// A new file could not keep the owner, group, permissions or attributes.
    CannotCarry,
    /// The directory takes no new file.
    DirectoryTakesNoNewFile,
    /// The directory or a mount refuses a rename over it.
    RenameRefused,
    /// A new OUTPUT in an append-only directory, where no file can be made
    /// without a name: a name once made there stays.
    DirectoryKeepsNames,
};

/// Where a staged direct write wrote the new map first, as the system found
/// when it was asked for a file.
enum class Stage {
    /// The plan stages nothing.
    None,
    /// A file without a name, copied into OUTPUT once the map is whole.
    Staged,
    /// INPUT's length is not known ahead, so no room could be made sure of.
    LengthUnknown,
    /// The system made no file without a name, in OUTPUT's file system or
    /// in the temporary directory.
    NoFile,
    /// Neither has room for the map beside what it keeps free.
    NoRoom,
};

/// Why a replacement could not be made, as the system found when it tried.
enum class ReplaceRefusal {
    /// The new file cannot carry all that the old one has.
    CannotCarry,
    /// The directory refused the new file.
    DirectoryTakesNoNewFile,
    /// The plan asked for a file without a name, and the file system makes none.
    NoNamelessFile,
};

/// The way OUTPUT is written, whole.
struct OutputPlan {
    WriteMode mode = WriteMode::Refuse;
    HeldBlocks held = HeldBlocks::None;
    /// The system may copy the whole of INPUT into OUTPUT itself, the bytes
    /// never passing through the process.
    bool copyWhole = false;
    HoleWriting holes = HoleWriting::Nothing;
    Reservation reserve = Reservation::None;
    FlushRule flush = FlushRule::Strict;
    DirectReason why = DirectReason::None;
    Placement placement = Placement::RenameOver;
    InputCheck inputCheck = InputCheck::AfterLastRead;
    /// The bytes written are handed to the disk as they come, so that the
    /// flush at the end waits only for the last of them rather than for the
    /// whole map.
    bool writeBehind = false;
    RoomCheck room = RoomCheck::None;
    /// Where the new map is written first, to be copied into OUTPUT once it
    /// is whole and INPUT is checked.
    StagePlace staging = StagePlace::None;

    bool operator==(const OutputPlan&) const = default;
};

/// The free room that bytes more of a file need on its file system: the
/// bytes, what the file system needs to map them, and some leeway. Every
/// check of room counts by this.
constexpr std::uint64_t RoomNeededFor(std::uint64_t bytes)
{
    constexpr std::uint64_t kMappingShare = 256;
    constexpr std::uint64_t kLeeway = std::uint64_t{64} << 10;
    return bytes + bytes / kMappingShare + kLeeway;
}

/// The plan for OUTPUT.
OutputPlan PlanOutput(const OutputFacts& facts, const JobTraits& job);

/// The plan once a replacement turned out impossible for the reason given.
OutputPlan PlanWithout(const OutputFacts& facts, const JobTraits& job, ReplaceRefusal refusal);

/// The plan once the rename of a whole replacement over OUTPUT was refused
/// although the facts did not say it would be (a directory's flags that the
/// system does not show): OUTPUT written itself, from the replacement as a
/// stage, an existing file reserved and its room checked first, a new one
/// made under its own name.
OutputPlan PlanAfterRefusedRename(const OutputFacts& facts);

/// Whether the stage of a staged plan, made on a file system of the kind
/// given, is reserved whole first: not for its safety (OUTPUT is not touched
/// before the stage is whole), where that is the faster way to write it.
bool ReservesStage(const OutputPlan& plan, const OutputFacts& facts, OutputFacts::FileSystem stage);

/// How the workers' writes into one file go.
enum class WriteTurns {
    /// At once, each at its own offsets.
    Together,
    /// One after another, under a turn of the run's own: the file system
    /// holds the file's lock for a whole write, so that a second writer
    /// only waits for it, spinning in the kernel.
    OneAtATime,
};

/// How the workers write a file that lies on a file system of the kind given.
WriteTurns TurnsFor(OutputFacts::FileSystem fileSystem);

}  // namespace cellnudge
