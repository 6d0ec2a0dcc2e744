// SPDX-License-Identifier: MIT
// An open file: looked at, written, cut to length and closed.

#include "PlatformFeatures.hpp"
#include "Posix.hpp"

#include <unistd.h>

namespace cellnudge::platform {

bool SameFile(const struct stat& first, const struct stat& second)
{
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool SameTime(const struct timespec& first, const struct timespec& second)
{
    return first.tv_sec == second.tv_sec && first.tv_nsec == second.tv_nsec;
}

// POSIX.1-2008 names them st_mtim and st_ctim; older Apple headers
// st_mtimespec and st_ctimespec.
const struct timespec& ModifiedAt(const struct stat& status)
{
#if CELLNUDGE_HAVE_STAT_MTIMESPEC
    return status.st_mtimespec;
#else
    return status.st_mtim;
#endif
}

const struct timespec& ChangedAt(const struct stat& status)
{
#if CELLNUDGE_HAVE_STAT_MTIMESPEC
    return status.st_ctimespec;
#else
    return status.st_ctim;
#endif
}

struct stat StatusOf(int descriptor, const std::string& path)
{
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        Fail(Action::Look, path);
    }
    return status;
}

std::error_code CloseNative(NativeHandle native) noexcept
{
    return close(native) == 0 ? std::error_code{} : LastError();
}

namespace {

// Writes all of bytes by write, called again for what it did not take: an
// interrupted call is made again; one that takes nothing and says no reason
// would be made again for ever, so the file takes no more.
template <typename WriteSome>
void WriteAll(std::span<const std::byte> bytes, const std::string& path, WriteSome write)
{
    std::uint64_t done = 0;
    while (!bytes.empty()) {
        const ssize_t written = write(bytes, done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail(Action::Write, path);
        }
        if (written == 0) {
            throw Failure(Action::Write, path, MakeErrorCode(ToolError::NoBytesTaken));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
        done += static_cast<std::uint64_t>(written);
    }
}

}  // namespace

void WriteInOrder(const Handle& file, std::span<const std::byte> bytes, const std::string& path)
{
    WriteAll(bytes, path, [&file](std::span<const std::byte> rest, std::uint64_t /*done*/) {
        return write(file.Native(), rest.data(), rest.size());
    });
}

void WriteAt(const Handle& file, std::span<const std::byte> bytes, std::uint64_t offset, const std::string& path)
{
    WriteAll(bytes, path, [&file, offset](std::span<const std::byte> rest, std::uint64_t done) {
        return pwrite(file.Native(), rest.data(), rest.size(), static_cast<off_t>(offset + done));
    });
}

std::uint64_t LengthOf(const Handle& file, const std::string& path)
{
    return static_cast<std::uint64_t>(StatusOf(file.Native(), path).st_size);
}

void SetLength(const Handle& file, std::uint64_t length, const std::string& path)
{
    if (LengthOf(file, path) != length && ftruncate(file.Native(), static_cast<off_t>(length)) != 0) {
        Fail(Action::Truncate, path);
    }
}

void GiveBack(const Handle& file, std::uint64_t length) noexcept
{
    // A truncate frees the blocks past the new end, those a reservation that
    // kept the length made too.
    static_cast<void>(ftruncate(file.Native(), static_cast<off_t>(length)));
}

}  // namespace cellnudge::platform
