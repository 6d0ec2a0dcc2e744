// SPDX-License-Identifier: MIT
// What a replacement carries beyond owner and mode: the ACL and extended
// attributes (libacl, libattr) and the inode flags its owner may set.

#include "PlatformFeatures.hpp"
#include "platform/posix/Extras.hpp"
#include "platform/posix/Posix.hpp"

#include <sys/ioctl.h>
#include <sys/xattr.h>

#if CELLNUDGE_HAVE_LIBACL
#include <acl/libacl.h>
#include <sys/acl.h>
#endif
#if CELLNUDGE_HAVE_LIBATTR
#include <attr/libattr.h>
#endif
#if CELLNUDGE_HAVE_INODE_FLAGS
#include <linux/fs.h>
#endif

namespace cellnudge::platform::extras {
namespace {

// Refusals that say the new file cannot carry what the old one has; any
// other error (no memory, an input/output error) fails the run, with the
// error of the call that met it.
[[maybe_unused]] Carried CarryRefusal(int error, const std::string& path)
{
    // ENOTSUP is EOPNOTSUPP on Linux.
    const bool refused = error == EPERM || error == EACCES || error == EOPNOTSUPP || error == EINVAL ||
                         error == E2BIG || error == ERANGE;
    if (!refused) {
        Fail(Action::SetPermissions, path, error);
    }
    return Carried::Refused;
}

}  // namespace

#if CELLNUDGE_HAVE_LIBACL
namespace {

// Where the kernel keeps a file's access ACL.
constexpr const char* kAccessAcl = "system.posix_acl_access";

enum class Acl {
    /// The mode alone: the file has no ACL of its own.
    None,
    Held,
    Failed,
};

// Whether a file has an access ACL, and the error where the ask failed.
struct AclAsked {
    Acl held;
    int error;
};

// Whether the file has an access ACL beyond its mode, asked of the extended
// attribute itself (fgetxattr): libacl makes one up from a stat of its own
// build's where there is none, which on a 32-bit system fails for a file
// dated past 2038.
AclAsked AccessAclOf(int descriptor)
{
    if (fgetxattr(descriptor, kAccessAcl, nullptr, 0) >= 0) {
        return {Acl::Held, 0};
    }
    const int error = errno;
    return {error == ENODATA || error == EOPNOTSUPP ? Acl::None : Acl::Failed, error};
}

}  // namespace
#endif

#if CELLNUDGE_HAVE_LIBACL || CELLNUDGE_HAVE_LIBATTR
Carried CarryAccessLists(int old, int fresh, const std::string& path)
{
    [[maybe_unused]] const char* name = path.c_str();
    [[maybe_unused]] Carried done = Carried::Done;
#if CELLNUDGE_HAVE_LIBACL
    const AclAsked oldAcl = AccessAclOf(old);
    switch (oldAcl.held) {
    case Acl::None: {
        // The mode, set for itself after this, is all there is; one the new
        // file took from its directory's default ACL goes.
        const AclAsked freshAcl = AccessAclOf(fresh);
        if (freshAcl.held == Acl::Failed) {
            return CarryRefusal(freshAcl.error, path);
        }
        if (freshAcl.held == Acl::Held && fremovexattr(fresh, kAccessAcl) != 0) {
            return CarryRefusal(errno, path);
        }
        done = Carried::DoneWithoutAcl;
        break;
    }
    case Acl::Held:
        if (acl_t acl = acl_get_fd(old)) {
            const int set = acl_set_fd(fresh, acl);
            const int error = errno;
            acl_free(acl);
            if (set != 0) {
                return CarryRefusal(error, path);
            }
            break;
        }
        return CarryRefusal(errno, path);
    case Acl::Failed:
        return CarryRefusal(oldAcl.error, path);
    }
#endif
#if CELLNUDGE_HAVE_LIBATTR
    // A file that lists no extended attribute (flistxattr) has none to copy:
    // attr_copy_fd would ask twice to learn so.
    if (flistxattr(old, nullptr, 0) != 0 && attr_copy_fd(name, old, name, fresh, nullptr, nullptr) != 0) {
        return CarryRefusal(errno, path);
    }
#endif
    return done;
}
#endif

#if CELLNUDGE_HAVE_LIBACL
namespace {

// An ACL as it reads, or nothing where the file system keeps none; any
// other failure to read it fails the run.
struct AclHandle {
    AclHandle(int descriptor, const std::string& path) : acl(acl_get_fd(descriptor))
    {
        if (acl == nullptr && errno != EOPNOTSUPP) {
            Fail(Action::Look, path);
        }
    }
    ~AclHandle()
    {
        if (acl != nullptr) {
            acl_free(acl);
        }
    }
    AclHandle(const AclHandle&) = delete;
    AclHandle& operator=(const AclHandle&) = delete;
    acl_t acl;
};

}  // namespace

bool SameAccessLists(int old, int fresh, const std::string& path)
{
    // Each failed ask raised with its own error, before the next call.
    const AclAsked oldHeld = AccessAclOf(old);
    if (oldHeld.held == Acl::Failed) {
        Fail(Action::Look, path, oldHeld.error);
    }
    const AclAsked freshHeld = AccessAclOf(fresh);
    if (freshHeld.held == Acl::Failed) {
        Fail(Action::Look, path, freshHeld.error);
    }
    if (oldHeld.held == Acl::None || freshHeld.held == Acl::None) {
        return oldHeld.held == freshHeld.held;
    }
    const AclHandle oldAcl(old, path);
    const AclHandle freshAcl(fresh, path);
    if (oldAcl.acl == nullptr || freshAcl.acl == nullptr) {
        // Neither has one where the file system keeps none.
        return oldAcl.acl == freshAcl.acl;
    }
    return acl_cmp(oldAcl.acl, freshAcl.acl) == 0;
}
#endif

#if CELLNUDGE_HAVE_INODE_FLAGS
Carried CarryInodeFlags(int old, int fresh)
{
    // The inode flags (chattr) that the owner of a file may set and that say
    // how it is to be kept: not dumped, no access times, synchronous writes,
    // secure deletion, undeletable, compressed or not, no copy on write. The
    // immutable and append-only flags never reach here: such a file may not
    // be written.
    constexpr int kCarried = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL |
                             FS_NOTAIL_FL | FS_NOCOW_FL | FS_NOCOMP_FL;
    int flags = 0;
    // A file system without such flags has none to carry.
    if (ioctl(old, FS_IOC_GETFLAGS, &flags) != 0 || (flags & kCarried) == 0) {
        return Carried::Done;
    }
    int freshFlags = 0;
    if (ioctl(fresh, FS_IOC_GETFLAGS, &freshFlags) != 0) {
        return Carried::Refused;
    }
    const int wanted = freshFlags | (flags & kCarried);
    return wanted == freshFlags || ioctl(fresh, FS_IOC_SETFLAGS, &wanted) == 0 ? Carried::Done : Carried::Refused;
}
#endif

}  // namespace cellnudge::platform::extras
