// SPDX-License-Identifier: MIT
#include "ReadAhead.hpp"

#include <charconv>
#include <cstring>

namespace cellnudge {

unsigned ReadersFor(unsigned processors, std::optional<unsigned> asked)
{
    if (asked) {
        return std::min(*asked, std::max(processors, 1U));
    }
    // One processor is left to the thread that adjusts and writes.
    return processors <= 1 ? 0 : std::min(processors - 1, kMostDefaultReaders);
}

std::optional<unsigned> ReadersAsked(const char* text)
{
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    const char* const end = text + std::strlen(text);
    unsigned value = 0;
    const auto [stop, error] = std::from_chars(text, end, value);
    if (error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return value;
}

}  // namespace cellnudge
