// SPDX-License-Identifier: MIT
// Files without a name (O_TMPFILE), named through /proc/self/fd, and the
// paths that /proc/self/fd gives to open directories.

#include "PlatformFeatures.hpp"
#include "platform/posix/Extras.hpp"
#include "platform/posix/Posix.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace cellnudge::platform::extras {

#if CELLNUDGE_HAVE_NAMELESS_FILES
Result MakeNameless(int directory, const char* path, mode_t permissions)
{
    // Without /proc the file could never be given a name.
    if (access("/proc/self/fd", X_OK) != 0) {
        return Failed(Outcome::NotSupported, ENOENT);
    }
    const int descriptor = openat(directory, path, O_TMPFILE | O_RDWR | O_CLOEXEC, permissions);
    if (descriptor >= 0) {
        Result made;
        made.file = Handle(descriptor);
        return made;
    }
    // The refusals that say a file system cannot make a file without a name.
    const bool refused = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
    return Failed(refused ? Outcome::NotSupported : Outcome::Failed);
}

Result LinkNameless(int file, int directory, const char* name)
{
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", file);
    if (linkat(AT_FDCWD, self, directory, name, AT_SYMLINK_FOLLOW) == 0) {
        return {};
    }
    return Failed(errno == EEXIST ? Outcome::NameTaken : Outcome::Failed);
}
#endif

#if CELLNUDGE_HAVE_PROC_DESCRIPTOR_PATHS
std::optional<std::string> PathThroughDescriptor(int descriptor)
{
    return "/proc/self/fd/" + std::to_string(descriptor);
}
#endif

}  // namespace cellnudge::platform::extras
