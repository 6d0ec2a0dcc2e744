// SPDX-License-Identifier: MIT
// What a replacement carries over from the file it replaces: owner and
// group, permissions, the set-id bits; and, where the system has them
// (Extras.hpp), the ACL, the extended attributes and the inode flags the
// owner may set.

#include "Extras.hpp"
#include "Posix.hpp"

#include <unistd.h>

namespace cellnudge::platform {
namespace {

// The set-id and sticky bits, which an ACL does not carry.
constexpr mode_t kSpecialBits = S_ISUID | S_ISGID | S_ISVTX;

// Refusals that say the new file cannot carry what the old one has, as
// opposed to a run that cannot go on (no memory, an input/output error).
bool CannotCarry(int error)
{
    return error == EPERM || error == EACCES || error == EOPNOTSUPP || error == EINVAL || error == E2BIG ||
           error == ERANGE;
}

// Whether the ACLs are still to be read back, or the carry left neither
// file one.
enum class AclsReadBack {
    Compared,
    NoneLeft,
};

// Whether the new file reads back with the old one's owner, group,
// permission bits and ACL: only then may it take the old one's place.
bool ReadsBackTheSame(int old, int fresh, const struct stat& was, AclsReadBack acls, const std::string& path)
{
    const struct stat now = StatusOf(fresh, path);
    if (now.st_uid != was.st_uid || now.st_gid != was.st_gid || (now.st_mode & 0777) != (was.st_mode & 0777)) {
        return false;
    }
    return acls == AclsReadBack::NoneLeft || extras::SameAccessLists(old, fresh, path);
}

}  // namespace

bool CarryOver(OutputTarget& target, const Handle& file)
{
    OutputTarget::State& state = target.Internals();
    const int old = state.fileHandle;
    const int fresh = file.Native();
    const std::string& path = state.path;
    // OUTPUT as the look's fstat saw it when it opened the file.
    const struct stat was = state.opened ? *state.opened : StatusOf(old, path);
    const struct stat now = StatusOf(fresh, path);
    // The owner first: a change of owner clears the set-id bits, which the
    // permissions then bring back.
    if ((now.st_uid != was.st_uid || now.st_gid != was.st_gid) && fchown(fresh, was.st_uid, was.st_gid) != 0) {
        if (errno == EPERM) {
            return false;
        }
        Fail(Action::SetOwner, path);
    }
    AclsReadBack acls = AclsReadBack::Compared;
    switch (extras::CarryAccessLists(old, fresh, path)) {
    case extras::Carried::Done:
        break;
    case extras::Carried::DoneWithoutAcl:
        acls = AclsReadBack::NoneLeft;
        break;
    case extras::Carried::Refused:
        return false;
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
    if (extras::CarryInodeFlags(old, fresh) != extras::Carried::Done ||
        !ReadsBackTheSame(old, fresh, was, acls, path)) {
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
