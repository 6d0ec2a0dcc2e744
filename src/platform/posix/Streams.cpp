// SPDX-License-Identifier: MIT
// Which standard streams are open onto INPUT or OUTPUT, whose bytes no
// message may touch: each stream as fstat told it when the run started.

#include "Posix.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string_view>

namespace cellnudge::platform {
namespace {

// Which streams are onto file; a stream whose file fstat could not tell
// counts as onto it where unknown says so.
enum class Unknown {
    NotOnto,
    Onto,
};

StandardStreams StreamsOnto(const struct stat& file, Unknown unknown) noexcept
{
    // A terminal is a person's screen, not a map: what the run says still
    // belongs there, even where OUTPUT is that terminal too.
    const auto onto = [&](int descriptor) {
        const StandardStream& stream = StandardStreamAtStart(descriptor);
        if (ClosedAtStart(descriptor) || stream.terminal) {
            return false;
        }
        return stream.known ? SameFile(stream.status, file) : unknown == Unknown::Onto;
    };
    return {onto(STDOUT_FILENO), onto(STDERR_FILENO)};
}

// Which standard streams path names without reaching a file.
StandardStreams StandardStreamsNamed(const std::string& path) noexcept
{
    // Without /proc the names of the standard streams lead nowhere, but they
    // still mean the streams themselves.
    static constexpr std::string_view kNames[3][3] = {
        {},
        {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"},
        {"/dev/stderr", "/dev/fd/2", "/proc/self/fd/2"},
    };
    const auto named = [&](int descriptor) {
        return !ClosedAtStart(descriptor) && !StandardStreamAtStart(descriptor).terminal &&
               std::find(std::begin(kNames[descriptor]), std::end(kNames[descriptor]), path) !=
                   std::end(kNames[descriptor]);
    };
    return {named(STDOUT_FILENO), named(STDERR_FILENO)};
}

}  // namespace

OutputName LookAtOutputName(const std::string& path) noexcept
{
    // What lstat says of a name that is no link is what stat would say: one
    // call where the name is a file, two where it is a link.
    OutputName name;
    struct stat status {};
    name.exists = !path.empty() && lstat(path.c_str(), &status) == 0;
    const bool reached = name.exists && (!S_ISLNK(status.st_mode) || stat(path.c_str(), &status) == 0);
    if (!reached) {
        name.streams = StandardStreamsNamed(path);
        return name;
    }
    name.discardsWrites = IsDiscardingDevice(status);
    name.streams = StreamsOnto(status, Unknown::NotOnto);
    return name;
}

StandardStreams StandardStreamsOntoUnopened(const std::string& path) noexcept
{
    // A name is looked at here without opening it (stat).
    struct stat file {};
    if (!path.empty() && stat(path.c_str(), &file) == 0) {
        return StreamsOnto(file, Unknown::NotOnto);
    }
    return StandardStreamsNamed(path);
}

StandardStreams StandardStreamsOnto(const InputFile& input) noexcept
{
    // What fstat said of the descriptor that reads INPUT when it was opened,
    // never its name again; a stream that fstat could not tell counts as
    // onto it.
    return StreamsOnto(input.Internals().status, Unknown::Onto);
}

}  // namespace cellnudge::platform
