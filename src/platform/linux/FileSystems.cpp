// SPDX-License-Identifier: MIT
// What Linux tells of a file system and a directory beyond POSIX: the kind
// of file system (fstatfs), a mount's root (statx), the directory flags
// (FS_IOC_GETFLAGS), capabilities (capget), and directories that may be
// searched but not listed (O_PATH).

#include "PlatformFeatures.hpp"
#include "platform/posix/Extras.hpp"
#include "platform/posix/Posix.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#if CELLNUDGE_HAVE_FILE_SYSTEM_MAGIC
#include <linux/magic.h>
#include <sys/statfs.h>
#endif
#if CELLNUDGE_HAVE_INODE_FLAGS
#include <linux/fs.h>
#endif
#if CELLNUDGE_HAVE_CAPABILITIES
#include <linux/capability.h>
#include <sys/syscall.h>
#endif

namespace cellnudge::platform::extras {

#if CELLNUDGE_HAVE_FILE_SYSTEM_MAGIC
namespace {

// statfs's f_type, whose width and signedness differ between systems, as
// the magic numbers are written.
std::optional<unsigned long> MagicOf(int descriptor) noexcept
{
    struct statfs system {};
    if (fstatfs(descriptor, &system) != 0) {
        return std::nullopt;
    }
    // The magic numbers are 32 bits; on a 32-bit system f_type is a signed
    // 32-bit value, whose high ones are negative.
    return static_cast<unsigned long>(static_cast<std::uint32_t>(system.f_type));
}

}  // namespace

namespace {

OutputFacts::FileSystem KindOf(unsigned long magic) noexcept
{
    using FileSystem = OutputFacts::FileSystem;
    switch (magic) {
    case EXT4_SUPER_MAGIC:
        return FileSystem::Ext4;
    case XFS_SUPER_MAGIC:
        return FileSystem::Xfs;
    case BTRFS_SUPER_MAGIC:
        return FileSystem::Btrfs;
    case TMPFS_MAGIC:
        return FileSystem::Memory;
    default:
        return FileSystem::Other;
    }
}

}  // namespace

OutputFacts::FileSystem FileSystemOf(int descriptor) noexcept
{
    return KindOf(MagicOf(descriptor).value_or(0));
}

OutputFacts::FileSystem FileSystemAt(int descriptor, const std::string& path)
{
    const std::optional<unsigned long> magic = MagicOf(descriptor);
    if (!magic) {
        Fail(Action::Look, path);
    }
    return KindOf(*magic);
}

bool PassesThrough(int descriptor, View view) noexcept
{
    const std::optional<unsigned long> magic = MagicOf(descriptor);
    if (!magic) {
        return false;
    }
    return *magic == OVERLAYFS_SUPER_MAGIC || (view == View::AnyPassThrough && *magic == FUSE_SUPER_MAGIC);
}

void SettleFreeRoom(int descriptor) noexcept
{
    // syncfs waits for XFS's background freeing of removed inodes and for
    // btrfs's transaction that frees their extents.
    const OutputFacts::FileSystem kind = FileSystemOf(descriptor);
    if (kind == OutputFacts::FileSystem::Xfs || kind == OutputFacts::FileSystem::Btrfs) {
        static_cast<void>(syncfs(descriptor));
    }
}
#endif

#if CELLNUDGE_HAVE_STATX_MOUNT_ROOT
std::optional<bool> IsMountRoot(int directory, const char* name)
{
    struct statx facts {};
    if (statx(directory, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &facts) == 0 &&
        (facts.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        return (facts.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    return std::nullopt;
}
#endif

#if CELLNUDGE_HAVE_CAPABILITIES
bool MayOverrideOwner()
{
    // Whether this process holds CAP_FOWNER, as the kernel counts it.
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return geteuid() == 0;
    }
    constexpr unsigned kCapability = CAP_FOWNER;
    return (data[kCapability / 32].effective & (1U << (kCapability % 32))) != 0;
}
#endif

#if CELLNUDGE_HAVE_INODE_FLAGS
bool DirectoryAppendOnly(int directory)
{
    int flags = 0;
    return ioctl(directory, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
}
#endif

#if CELLNUDGE_HAVE_O_PATH
int OpenSearchOnly(const char* path)
{
    return open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
}
#endif

}  // namespace cellnudge::platform::extras
