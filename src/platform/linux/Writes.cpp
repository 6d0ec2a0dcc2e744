// SPDX-License-Identifier: MIT
// Looking at an open file and writing all of a run of bytes to it.

#include "Linux.hpp"

#include <unistd.h>

namespace cellnudge::platform {

bool SameFile(const struct stat& first, const struct stat& second)
{
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

struct stat StatusOf(int descriptor, const std::string& path)
{
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        Fail(Action::Look, path);
    }
    return status;
}

void WriteAll(int descriptor, std::span<const std::byte> bytes, const std::string& path)
{
    while (!bytes.empty()) {
        const ssize_t written = write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail(Action::Write, path);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
}

void WriteAllAt(int descriptor, std::span<const std::byte> bytes, std::uint64_t offset, const std::string& path)
{
    while (!bytes.empty()) {
        const ssize_t written = pwrite(descriptor, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail(Action::Write, path);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
        offset += static_cast<std::uint64_t>(written);
    }
}

}  // namespace cellnudge::platform
