// SPDX-License-Identifier: MIT
#include "TemporaryName.hpp"

#include <algorithm>

namespace cellnudge {

std::size_t FormatTemporaryName(std::span<char> name, std::string_view outputName, std::string_view program,
                                std::uint64_t randomBits) noexcept
{
    static constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const std::string_view kept = outputName.substr(0, kLongestKeptName);
    const std::size_t length = 1 + kept.size() + 1 + program.size() + 1 + kTemporarySuffixLength;
    if (length + 1 > name.size()) {
        return 0;
    }
    char* at = name.data();
    *at++ = '.';
    at = std::copy(kept.begin(), kept.end(), at);
    *at++ = '.';
    at = std::copy(program.begin(), program.end(), at);
    *at++ = '-';
    for (std::size_t place = 0; place < kTemporarySuffixLength; ++place) {
        *at++ = kDigits[randomBits % kDigits.size()];
        randomBits /= kDigits.size();
    }
    *at = '\0';
    return length;
}

}  // namespace cellnudge
