// SPDX-License-Identifier: MIT
// Standard error, the clock and the system's words for a failure, for the
// notes and the progress line.

#include "Posix.hpp"
#include "platform/ErrorNumber.hpp"

#include <time.h>
#include <unistd.h>

#include <cstring>

namespace cellnudge::platform {

bool StandardErrorIsTerminal() noexcept
{
    return isatty(STDERR_FILENO) == 1;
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
