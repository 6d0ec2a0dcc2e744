// SPDX-License-Identifier: MIT
#include "WorkerCount.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace cellnudge {

WorkerCount WorkersFor(unsigned processors, const char* setting)
{
    const unsigned byDefault = std::clamp(processors, 1U, kDefaultWorkers);
    if (setting == nullptr || *setting == '\0') {
        return {byDefault, false};
    }
    const char* const end = setting + std::strlen(setting);
    unsigned value = 0;
    const auto [stop, error] = std::from_chars(setting, end, value);
    if (error != std::errc{} || stop != end || value < 1 || value > kMostWorkers) {
        return {byDefault, true};
    }
    return {value, false};
}

}  // namespace cellnudge
