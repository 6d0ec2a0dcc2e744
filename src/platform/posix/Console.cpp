// SPDX-License-Identifier: MIT
// Standard error, the clock and the system's words for a failure, for the
// notes and the progress line.

#include "Posix.hpp"
#include "platform/ErrorNumber.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace cellnudge::platform {

bool StandardErrorIsTerminal() noexcept
{
    return StandardStreamIsTerminal(STDERR_FILENO);
}

std::optional<std::size_t> StandardErrorColumns() noexcept
{
    // TIOCGWINSZ, which every Unix terminal answers, though POSIX names none.
#ifdef TIOCGWINSZ
    struct winsize size {};
    if (StandardStreamIsTerminal(STDERR_FILENO) && ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
#endif
    return std::nullopt;
}

bool IsDiscardingDevice(const struct stat& reached) noexcept
{
    // The devices /dev/null and /dev/zero name, however path reaches them
    // (a link, /dev/fd/N).
    if (!S_ISCHR(reached.st_mode)) {
        return false;
    }
    for (const char* const device : {"/dev/null", "/dev/zero"}) {
        struct stat discarding {};
        if (stat(device, &discarding) == 0 && S_ISCHR(discarding.st_mode) && reached.st_rdev == discarding.st_rdev) {
            return true;
        }
    }
    return false;
}

void WriteStandardError(std::string_view text) noexcept
{
    if (Silenced(STDERR_FILENO)) {
        return;
    }
    while (!text.empty()) {
        const ssize_t written = write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::uint64_t MonotonicMilliseconds() noexcept
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

std::string_view DescribeError(const std::error_code& code, std::span<char> buffer) noexcept
{
    // The untranslated text: the tools never set a locale, and this one
    // neither allocates nor depends on one.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 32)
    if (const char* text = strerrordesc_np(code.value())) {
        return text;
    }
#else
    if (const char* text = std::strerror(code.value())) {
        return text;
    }
#endif
    return ErrorNumberText(code.value(), buffer);
}

}  // namespace cellnudge::platform
