// SPDX-License-Identifier: MIT
// What a replacement carries beyond owner and mode: the ACL and extended
// attributes (libacl, libattr) and the inode flags its owner may set.

#include "PlatformFeatures.hpp"
#include "platform/posix/Extras.hpp"
#include "platform/posix/Posix.hpp"

#include <sys/ioctl.h>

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

// Refusals that say the new file cannot carry what the old one has, as
// opposed to a run that cannot go on (no memory, an input/output error).
[[maybe_unused]] Carried CarryRefusal(int error)
{
    // ENOTSUP is EOPNOTSUPP on Linux.
    const bool refused = error == EPERM || error == EACCES || error == EOPNOTSUPP || error == EINVAL ||
                         error == ENOSPC || error == E2BIG || error == ERANGE;
    return refused ? Carried::Refused : Carried::Failed;
}

}  // namespace

#if CELLNUDGE_HAVE_LIBACL || CELLNUDGE_HAVE_LIBATTR
Carried CarryAccessLists(int old, int fresh, const std::string& path)
{
    [[maybe_unused]] const char* name = path.c_str();
#if CELLNUDGE_HAVE_LIBACL
    if (perm_copy_fd(name, old, name, fresh, nullptr) != 0) {
        return CarryRefusal(errno);
    }
#endif
#if CELLNUDGE_HAVE_LIBATTR
    if (attr_copy_fd(name, old, name, fresh, nullptr, nullptr) != 0) {
        return CarryRefusal(errno);
    }
#endif
    return Carried::Done;
}
#endif

#if CELLNUDGE_HAVE_LIBACL
namespace {

// An ACL as it reads, or nothing where the file system keeps none.
struct AclHandle {
    explicit AclHandle(int descriptor) : acl(acl_get_fd(descriptor)) {}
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

bool SameAccessLists(int old, int fresh)
{
    const AclHandle oldAcl(old);
    const AclHandle freshAcl(fresh);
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
