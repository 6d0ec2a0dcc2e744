// SPDX-License-Identifier: MIT
// What a replacement carries over from the file it replaces: its security
// (owner, group, DACL), its attributes and its creation time, each read back
// from the new file, so that a replacement that cannot keep them is not made.

#include "Windows.hpp"

#include <aclapi.h>

#include <cstring>

namespace cellnudge::platform {
namespace {

// The attributes a replacement keeps. Read-only is never among them: a
// read-only OUTPUT is refused before anything is made.
constexpr DWORD kCarriedAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

constexpr SECURITY_INFORMATION kSecurityParts =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// A file's security, as GetSecurityInfo gives it; the parts point into the
// descriptor, which goes with it.
class Security {
public:
    explicit Security(HANDLE handle)
    {
        known_ = GetSecurityInfo(handle, SE_FILE_OBJECT, kSecurityParts, &owner_, &group_, &dacl_, nullptr,
                                 &descriptor_) == ERROR_SUCCESS;
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        if (known_ && GetSecurityDescriptorControl(descriptor_, &control, &revision) != 0) {
            protected_ = (control & SE_DACL_PROTECTED) != 0;
        }
    }
    ~Security()
    {
        if (descriptor_ != nullptr) {
            LocalFree(descriptor_);
        }
    }
    Security(const Security&) = delete;
    Security& operator=(const Security&) = delete;

    bool Known() const { return known_; }
    PSID Owner() const { return owner_; }
    PSID Group() const { return group_; }
    PACL Dacl() const { return dacl_; }
    bool Protected() const { return protected_; }

private:
    bool known_ = false;
    bool protected_ = false;
    PSID owner_ = nullptr;
    PSID group_ = nullptr;
    PACL dacl_ = nullptr;
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

bool SameSid(PSID first, PSID second)
{
    if (first == nullptr || second == nullptr) {
        return first == second;
    }
    return EqualSid(first, second) != 0;
}

bool SameAcl(PACL first, PACL second)
{
    if (first == nullptr || second == nullptr) {
        return first == second;
    }
    return first->AclSize == second->AclSize && std::memcmp(first, second, first->AclSize) == 0;
}

// Gives fresh the owner and group of old, where they differ. Setting them
// takes a handle with the right to change the owner, opened beside the one
// that writes the file.
bool CarryOwnership(const Security& old, const Security& fresh, HANDLE handle)
{
    SECURITY_INFORMATION parts = 0;
    if (!SameSid(old.Owner(), fresh.Owner())) {
        parts |= OWNER_SECURITY_INFORMATION;
    }
    if (!SameSid(old.Group(), fresh.Group())) {
        parts |= GROUP_SECURITY_INFORMATION;
    }
    if (parts == 0) {
        return true;
    }
    const HANDLE owning = ReOpenFile(handle, WRITE_OWNER, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (owning == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool set =
        SetSecurityInfo(owning, SE_FILE_OBJECT, parts, old.Owner(), old.Group(), nullptr, nullptr) == ERROR_SUCCESS;
    CloseHandle(owning);
    return set;
}

bool SetBasicInformation(HANDLE fresh, DWORD attributes, const FILETIME& created)
{
    FILE_BASIC_INFO basic{};
    basic.CreationTime.LowPart = created.dwLowDateTime;
    basic.CreationTime.HighPart = static_cast<LONG>(created.dwHighDateTime);
    // No attribute at all is said so; 0 would leave them as they are.
    basic.FileAttributes =
        (attributes & kCarriedAttributes) != 0 ? attributes & kCarriedAttributes : FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(fresh, FileBasicInfo, &basic, sizeof basic) != 0;
}

// Gives the new file fresh the security of the old file old (its owner and
// group where they differ and this user may set them, its DACL), and
// attributes and created, then reads them back.
bool CarryFrom(HANDLE old, HANDLE fresh, DWORD attributes, const FILETIME& created)
{
    // The handle that writes OUTPUT may not read its security: one that only
    // reads it is opened beside it.
    const HANDLE reading = ReOpenFile(old, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (reading == INVALID_HANDLE_VALUE) {
        return false;
    }
    const Security wanted(reading);
    CloseHandle(reading);
    if (!wanted.Known()) {
        return false;
    }
    {
        const Security made(fresh);
        if (!made.Known() || !CarryOwnership(wanted, made, fresh)) {
            return false;
        }
    }
    // Under the tests' switch, Wine is given no DACL, which it would turn
    // into another mode, and is not asked for the creation time it does not
    // keep: the rest is carried and read back as on Windows.
    const bool wine = ReplacingUnderWine();
    const SECURITY_INFORMATION dacl =
        DACL_SECURITY_INFORMATION |
        (wanted.Protected() ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
    if (!wine &&
        SetSecurityInfo(fresh, SE_FILE_OBJECT, dacl, nullptr, nullptr, wanted.Dacl(), nullptr) != ERROR_SUCCESS) {
        return false;
    }
    if (!SetBasicInformation(fresh, attributes, created)) {
        return false;
    }
    const Security carried(fresh);
    BY_HANDLE_FILE_INFORMATION information{};
    if (!carried.Known() || !SameSid(carried.Owner(), wanted.Owner()) || !SameSid(carried.Group(), wanted.Group()) ||
        (!wine && !SameAcl(carried.Dacl(), wanted.Dacl())) || GetFileInformationByHandle(fresh, &information) == 0) {
        return false;
    }
    // A file system may add an attribute of its own to the new file's
    // temporary name (Wine hides a name that starts with a dot); each that
    // was given must be there.
    const DWORD given = attributes & kCarriedAttributes;
    return (information.dwFileAttributes & given) == given &&
           (wine || CompareFileTime(&information.ftCreationTime, &created) == 0);
}

}  // namespace

bool CarryOver(OutputTarget& target, const Handle& fresh)
{
    OutputTarget::State& state = target.Internals();
    if (!CarryFrom(state.fileHandle, fresh.Native(), state.attributes, state.created)) {
        return false;
    }
    // Windows renames over no file that is still open without delete
    // sharing, as this one is.
    CloseHandle(state.fileHandle);
    state.fileHandle = INVALID_HANDLE_VALUE;
    return true;
}

void RestoreCarried(const OutputTarget& target, const Handle& fresh)
{
    // Writing sets the archive attribute.
    const OutputTarget::State& state = target.Internals();
    if (!SetBasicInformation(fresh.Native(), state.attributes, state.created)) {
        Fail(Action::SetPermissions, state.path);
    }
}

}  // namespace cellnudge::platform
