// SPDX-License-Identifier: MIT
// What a replacement carries over from the file it replaces: owner and
// group, permissions and ACL, extended attributes, the inode flags the owner
// may set, and the set-id bits.

#include "Linux.hpp"

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace cellnudge::platform {
namespace {

// The set-id and sticky bits, which an ACL does not carry.
constexpr mode_t kSpecialBits = S_ISUID | S_ISGID | S_ISVTX;

// The inode flags (chattr) that the owner of a file may set and that say how
// it is to be kept: not dumped, no access times, synchronous writes, secure
// deletion, undeletable, compressed or not, no copy on write. The immutable
// and append-only flags never reach here: such a file may not be written.
constexpr int kCarriedInodeFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL | FS_NOATIME_FL |
                                   FS_NOTAIL_FL | FS_NOCOW_FL | FS_NOCOMP_FL;

// Gives fresh the inode flags of old. False where it cannot have them.
bool CarryInodeFlags(int old, int fresh)
{
    int flags = 0;
    // A file system without such flags has none to carry.
    if (ioctl(old, FS_IOC_GETFLAGS, &flags) != 0 || (flags & kCarriedInodeFlags) == 0) {
        return true;
    }
    int freshFlags = 0;
    if (ioctl(fresh, FS_IOC_GETFLAGS, &freshFlags) != 0) {
        return false;
    }
    const int wanted = freshFlags | (flags & kCarriedInodeFlags);
    return wanted == freshFlags || ioctl(fresh, FS_IOC_SETFLAGS, &wanted) == 0;
}

// Refusals that say the new file cannot carry what the old one has, as
// opposed to a run that cannot go on (no memory, an input/output error).
bool CannotCarry(int error)
{
    // ENOTSUP is EOPNOTSUPP on Linux.
    return error == EPERM || error == EACCES || error == EOPNOTSUPP || error == EINVAL || error == ENOSPC ||
           error == E2BIG || error == ERANGE;
}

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

// Whether the new file reads back with the old one's owner, group,
// permission bits and ACL: only then may it take the old one's place.
bool ReadsBackTheSame(int old, int fresh, const struct stat& was, const std::string& path)
{
    const struct stat now = StatusOf(fresh, path);
    if (now.st_uid != was.st_uid || now.st_gid != was.st_gid || (now.st_mode & 0777) != (was.st_mode & 0777)) {
        return false;
    }
    const AclHandle oldAcl(old);
    const AclHandle freshAcl(fresh);
    if (oldAcl.acl == nullptr || freshAcl.acl == nullptr) {
        // Neither has one where the file system keeps none.
        return oldAcl.acl == freshAcl.acl;
    }
    return acl_cmp(oldAcl.acl, freshAcl.acl) == 0;
}

}  // namespace

bool CarryOver(OutputTarget& target, const Handle& file)
{
    OutputTarget::State& state = target.Internals();
    const int old = state.fileHandle;
    const int fresh = file.Native();
    const std::string& path = state.path;
    const struct stat was = StatusOf(old, path);
    const struct stat now = StatusOf(fresh, path);
    // The owner first: a change of owner clears the set-id bits, which the
    // permissions then bring back.
    if ((now.st_uid != was.st_uid || now.st_gid != was.st_gid) && fchown(fresh, was.st_uid, was.st_gid) != 0) {
        if (errno == EPERM) {
            return false;
        }
        Fail(Action::SetOwner, path);
    }
    const char* name = path.c_str();
    if (perm_copy_fd(name, old, name, fresh, nullptr) != 0 ||
        attr_copy_fd(name, old, name, fresh, nullptr, nullptr) != 0) {
        if (CannotCarry(errno)) {
            return false;
        }
        Fail(Action::SetPermissions, path);
    }
    // The permission bits themselves too: a file system may store the ACL
    // without deriving the mode from it. With an ACL, the group bits are its
    // mask, which the mode sets to the same.
    if (fchmod(fresh, was.st_mode & 0777) != 0) {
        if (CannotCarry(errno)) {
            return false;
        }
        Fail(Action::SetPermissions, path);
    }
    if (!CarryInodeFlags(old, fresh) || !ReadsBackTheSame(old, fresh, was, path)) {
        return false;
    }
    // The set-id bits are put back at the end: a write clears them.
    state.specialBits = was.st_mode & kSpecialBits;
    return true;
}

void RestoreCarried(const OutputTarget& target, const Handle& fresh)
{
    // An ACL carries no set-id or sticky bits, and writing clears the set-id
    // bits: they come back last, beside the bits the ACL set.
    const OutputTarget::State& state = target.Internals();
    if (state.specialBits == 0) {
        return;
    }
    const mode_t permissions = StatusOf(fresh.Native(), state.path).st_mode & 0777;
    if (fchmod(fresh.Native(), permissions | state.specialBits) != 0) {
        Fail(Action::SetPermissions, state.path);
    }
}

}  // namespace cellnudge::platform
