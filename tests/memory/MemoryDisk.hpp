// SPDX-License-Identifier: MIT
// A disk in memory behind the seam's primitives (MemoryPlatform.cpp), for
// the commit order's tests: writing/ is linked against it in place of the
// system's seam. One directory holds INPUT, OUTPUT and the run's temporary
// names; the temporary directory holds only files without a name. A step
// is the name of a primitive; a fault makes its nth call fail, or ends the
// process there as a fatal signal would.
#pragma once

#include "platform/Primitives.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace cellnudge::memory {

using Bytes = std::vector<std::byte>;

/// The names the tests use: the directory's, and the temporary directory.
inline const std::string kInput = "in.map";
inline const std::string kOutput = "out.map";
inline const std::string kScratch = "/scratch";

struct Node {
    Bytes bytes;
    std::uint64_t id = 0;
    /// Written since it was last flushed.
    bool dirty = false;
    /// Lies in the temporary directory.
    bool scratch = false;
};

struct Fault {
    enum class Kind {
        None,
        /// The call fails: a Result gives outcome, any other raises code.
        Fails,
        /// A fatal signal arrives at the call, before it acts.
        Signal,
    };
    Kind kind = Kind::None;
    std::string step;
    int nth = 1;
    platform::Outcome outcome = platform::Outcome::Failed;
    std::errc code = std::errc::io_error;
};

/// What a fatal signal left: the directory as the process ended.
struct Ending {
    std::map<std::string, Bytes> names;
};

/// Raised at the first step after a fatal signal ended the process: the
/// test reads what it left from the Ending, not from what unwinding does.
struct Killed {};

struct Disk {
    // What the system does.
    bool namelessFiles = true;
    bool directoryTakesNewFile = true;
    /// The rename over OUTPUT is refused although the look could not tell.
    bool renameRefused = false;
    bool carries = true;
    bool scratchTakesFiles = true;
    std::uint64_t freeBytes = std::uint64_t{1} << 30;
    std::uint64_t scratchFreeBytes = std::uint64_t{1} << 30;
    /// OUTPUT is a device, written in order.
    bool outputIsStream = false;
    /// Another process changes INPUT before its check.
    bool inputChanges = false;
    Fault fault;

    // What the run did.
    std::map<std::string, std::shared_ptr<Node>> names;
    std::vector<std::string> steps;
    /// A file took OUTPUT's name with bytes not yet flushed.
    bool namedUnflushed = false;
    /// A name was changed and the directory not flushed after.
    bool directoryDirty = false;
    /// OUTPUT's old file changed while no fatal signal waited, or unlocked.
    int outputChanges = 0;
    int outputChangesUndeferred = 0;
    int outputChangesUnlocked = 0;
    bool signalled = false;
    std::optional<Ending> ending;
};

/// The one disk, fresh: INPUT holds input, OUTPUT old where it is given.
Disk& Fresh(const Bytes& input, const std::optional<Bytes>& old);
Disk& TheDisk();

/// Counts the changes of the file named as OUTPUT's old file's (INPUT's,
/// for INPUT written back in place).
void Watch(const std::string& name);

/// The names of the directory and the bytes each holds.
std::map<std::string, Bytes> Names();

/// Files of the temporary directory, or nameless ones, still open.
std::size_t OpenFiles();

}  // namespace cellnudge::memory
