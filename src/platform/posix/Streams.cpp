// SPDX-License-Identifier: MIT
// Which standard streams are open onto INPUT or OUTPUT, whose bytes no
// message may touch.

#include "Posix.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string_view>

namespace cellnudge::platform {

StandardStreams StandardStreamsOnto(const std::string& path) noexcept
{
    // Without /proc the names of the standard streams lead nowhere, but they
    // still mean the streams themselves.
    static constexpr std::string_view kNames[3][3] = {
        {},
        {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"},
        {"/dev/stderr", "/dev/fd/2", "/proc/self/fd/2"},
    };
    struct stat file {};
    const bool reached = !path.empty() && stat(path.c_str(), &file) == 0;
    // A terminal is a person's screen, not a map: what the run says still
    // belongs there, even where OUTPUT is that terminal too.
    const auto onto = [&](int descriptor) {
        if (ClosedAtStart(descriptor) || isatty(descriptor) == 1) {
            return false;
        }
        if (!reached) {
            return std::find(std::begin(kNames[descriptor]), std::end(kNames[descriptor]), path) !=
                   std::end(kNames[descriptor]);
        }
        struct stat stream {};
        return fstat(descriptor, &stream) == 0 && SameFile(stream, file);
    };
    return {onto(STDOUT_FILENO), onto(STDERR_FILENO)};
}

StandardStreams StandardStreamsOntoUnopened(const std::string& path) noexcept
{
    // A name is looked at here without opening it (stat).
    return StandardStreamsOnto(path);
}

StandardStreams StandardStreamsOnto(const InputFile& input) noexcept
{
    // fstat of the descriptor that reads INPUT, never its name again; a
    // stream that fstat cannot tell counts as onto it.
    struct stat file {};
    const bool known = fstat(input.Internals().descriptor, &file) == 0;
    const auto onto = [&](int descriptor) {
        if (ClosedAtStart(descriptor) || isatty(descriptor) == 1) {
            return false;
        }
        struct stat stream {};
        return !known || fstat(descriptor, &stream) != 0 || SameFile(stream, file);
    };
    return {onto(STDOUT_FILENO), onto(STDERR_FILENO)};
}

}  // namespace cellnudge::platform
