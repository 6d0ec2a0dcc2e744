// SPDX-License-Identifier: MIT
// The POSIX answer of every extra the system lacks (Extras.hpp): "not
// supported" where the caller then takes the safe path, or what POSIX
// alone can tell.

#include "Extras.hpp"
#include "PlatformFeatures.hpp"
#include "Posix.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace cellnudge::platform::extras {

#if !CELLNUDGE_HAVE_NAMELESS_FILES
Result MakeNameless(int /*directory*/, const char* /*path*/, mode_t /*permissions*/)
{
    return Without(Outcome::NotSupported, std::make_error_code(std::errc::operation_not_supported));
}

Result LinkNameless(int /*file*/, int /*directory*/, const char* /*name*/)
{
    return Without(Outcome::NotSupported, std::make_error_code(std::errc::operation_not_supported));
}
#endif

#if !CELLNUDGE_HAVE_PROC_DESCRIPTOR_PATHS
std::optional<std::string> PathThroughDescriptor(int /*descriptor*/)
{
    return std::nullopt;
}
#endif

#if !CELLNUDGE_HAVE_FICLONERANGE
std::uint64_t ShareBlocks(int /*file*/, int /*input*/, std::uint64_t /*length*/, const std::string& /*path*/)
{
    return 0;
}
#endif

#if !CELLNUDGE_HAVE_FIEMAP
std::optional<bool> SharesBlocks(int /*file*/)
{
    return std::nullopt;
}
#endif

#if !CELLNUDGE_HAVE_COPY_FILE_RANGE
std::optional<std::uint64_t> CopyRange(int /*from*/, int /*to*/, bool /*stream*/, ByteRange /*range*/,
                                       const std::string& /*path*/)
{
    return std::nullopt;
}
#endif

#if !CELLNUDGE_HAVE_FALLOCATE
Result ReserveBlocks(int /*file*/, std::uint64_t /*length*/)
{
    return Without(Outcome::NotSupported, std::make_error_code(std::errc::operation_not_supported));
}

Result PunchHole(int /*file*/, std::uint64_t /*offset*/, std::uint64_t /*count*/) noexcept
{
    return Without(Outcome::NotSupported, std::make_error_code(std::errc::operation_not_supported));
}
#endif

#if !CELLNUDGE_HAVE_SYNC_FILE_RANGE
bool StartWriting(int /*file*/, const ByteRange& /*range*/)
{
    // The flush at the end writes it all.
    return true;
}
#endif

#if !CELLNUDGE_HAVE_FILE_SYSTEM_MAGIC
OutputFacts::FileSystem FileSystemOf(int /*descriptor*/) noexcept
{
    return OutputFacts::FileSystem::Other;
}

void SettleFreeRoom(int /*descriptor*/) noexcept {}

OutputFacts::FileSystem FileSystemAt(int /*descriptor*/, const std::string& /*path*/)
{
    return OutputFacts::FileSystem::Other;
}

bool PassesThrough(int /*descriptor*/, View /*view*/) noexcept
{
    return false;
}
#endif

#if !CELLNUDGE_HAVE_STATX_MOUNT_ROOT
std::optional<bool> IsMountRoot(int /*directory*/, const char* /*name*/)
{
    return std::nullopt;
}
#endif

#if !CELLNUDGE_HAVE_CAPABILITIES
bool MayOverrideOwner()
{
    return geteuid() == 0;
}
#endif

#if !CELLNUDGE_HAVE_INODE_FLAGS
bool DirectoryAppendOnly(int /*directory*/)
{
    return false;
}

Carried CarryInodeFlags(int /*old*/, int /*fresh*/)
{
    return Carried::Done;
}
#endif

#if !CELLNUDGE_HAVE_O_PATH
int OpenSearchOnly(const char* path)
{
    // O_SEARCH, where the system has it, opens a directory for lookups alone.
#ifdef O_SEARCH
    return open(path, O_SEARCH | O_DIRECTORY | O_CLOEXEC);
#else
    static_cast<void>(path);
    errno = EACCES;
    return -1;
#endif
}
#endif

#if !CELLNUDGE_HAVE_LIBACL && !CELLNUDGE_HAVE_LIBATTR
Carried CarryAccessLists(int /*old*/, int /*fresh*/, const std::string& /*path*/)
{
    // Owner and mode alone are carried.
    return Carried::Done;
}
#endif

#if !CELLNUDGE_HAVE_LIBACL
bool SameAccessLists(int /*old*/, int /*fresh*/, const std::string& /*path*/)
{
    return true;
}
#endif

#if !CELLNUDGE_HAVE_GETRANDOM
std::optional<std::uint64_t> RandomBits() noexcept
{
    // The system's random device, where it has one.
    const int device = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (device < 0) {
        return std::nullopt;
    }
    std::uint64_t bits = 0;
    const ssize_t count = read(device, &bits, sizeof bits);
    close(device);
    if (count != static_cast<ssize_t>(sizeof bits)) {
        return std::nullopt;
    }
    return bits;
}
#endif

#if !CELLNUDGE_HAVE_SCHED_GETAFFINITY
std::optional<unsigned> ProcessorsPinned() noexcept
{
    return std::nullopt;
}
#endif

#if !CELLNUDGE_HAVE_FLOCK
bool LockWholeFile(int /*file*/, const std::string& /*path*/)
{
    return false;
}
#endif

}  // namespace cellnudge::platform::extras
