// SPDX-License-Identifier: MIT
// Paths: their directory and name, the chain of symbolic links a write
// follows, and the links that stand for the process's own descriptors.

#include "Extras.hpp"
#include "Posix.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace cellnudge::platform {
namespace {

// The number of the descriptor that link stands for, where it is an entry of
// the process's own descriptor directory (/dev/stdout and /dev/fd/N lead
// there too).
std::optional<int> OwnDescriptorLink(const std::string& link)
{
    const std::string name = BaseNameOf(link);
    constexpr std::size_t kLongestNumber = 9;
    if (name.empty() || name.size() > kLongestNumber ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    char directory[PATH_MAX];
    if (realpath(DirectoryOf(link).c_str(), directory) == nullptr) {
        return std::nullopt;
    }
    // /dev/fd where the system has it; on Linux it leads to /proc/self/fd.
    for (const char* const own : {"/dev/fd", "/proc/self/fd", "/proc/thread-self/fd"}) {
        char resolved[PATH_MAX];
        if (realpath(own, resolved) != nullptr && std::strcmp(directory, resolved) == 0) {
            return std::stoi(name);
        }
    }
    return std::nullopt;
}

// Where the target text of the link at reached.path is, as a path: as the
// kernel follows it, from the link's directory.
std::string TargetPath(Reached& reached, const std::string& text)
{
    if (text.front() == '/') {
        return text;
    }
    // A link in the working directory.
    if (reached.path.find('/') == std::string::npos) {
        return text;
    }
    std::string joined = DirectoryOf(reached.path).append("/").append(text);
    if (joined.size() < PATH_MAX) {
        return joined;
    }
    // Longer than a path may be, though the kernel follows it: the link's
    // directory is reached through a descriptor of its own, where the
    // system has a path for one.
    const int directory = extras::OpenSearchOnly(DirectoryOf(reached.path).c_str());
    if (directory < 0) {
        Fail(Action::Follow, reached.path);
    }
    reached.directories.emplace_back(directory);
    const std::optional<std::string> through = extras::PathThroughDescriptor(directory);
    if (!through) {
        Fail(Action::Follow, reached.path, ENAMETOOLONG);
    }
    return *through + "/" + text;
}

}  // namespace

OwnedDescriptor::~OwnedDescriptor()
{
    if (descriptor_ >= 0) {
        close(descriptor_);
    }
}

std::string DirectoryOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

Reached FollowLinks(const std::string& path)
{
    constexpr int kMostLinks = 40;
    Reached reached;
    reached.path = path;
    for (int links = 0; links <= kMostLinks; ++links) {
        if (lstat(reached.path.c_str(), &reached.status) != 0) {
            if (errno != ENOENT) {
                Fail(Action::Look, path);
            }
            return reached;
        }
        if (!S_ISLNK(reached.status.st_mode)) {
            reached.exists = true;
            return reached;
        }
        if ((reached.descriptor = OwnDescriptorLink(reached.path))) {
            return reached;
        }
        char link[PATH_MAX];
        const ssize_t length = readlink(reached.path.c_str(), link, sizeof link);
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof link) {
            Fail(Action::Follow, reached.path, length < 0 ? errno : ENAMETOOLONG);
        }
        reached.path = TargetPath(reached, std::string(link, static_cast<std::size_t>(length)));
    }
    Fail(Action::Follow, path, ELOOP);
}

}  // namespace cellnudge::platform
