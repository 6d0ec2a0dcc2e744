// SPDX-License-Identifier: MIT
// How a run writes OUTPUT: the one decision, taken from what the system says
// about the file before a byte of it is written. It touches no disk, so the
// same rules hold on every system and are tested as a table.
#pragma once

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

/// The way to write OUTPUT. changesNoCell: the job leaves every cell as it is.
WriteMode ChooseWriteMode(const OutputFacts& facts, bool changesNoCell);

/// The way to write OUTPUT once a replacement turned out unable to carry all
/// that the old file has (its owner, its ACL, an attribute).
WriteMode WithoutReplacement(const OutputFacts& facts);

}  // namespace cellnudge
