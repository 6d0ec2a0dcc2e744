// SPDX-License-Identifier: MIT
#include "Text.hpp"

#include <algorithm>
#include <iterator>

namespace cellnudge {

ProgramName::ProgramName(std::string_view name) noexcept : length_(std::min(name.size(), name_.size()))
{
    std::transform(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(length_), name_.begin(), LowerCaseLetter);
}

LineText& LineText::operator<<(Grouped number) noexcept
{
    std::array<char, 24> digits{};
    const char* end = std::to_chars(digits.data(), digits.data() + digits.size(), number.value).ptr;
    const auto count = static_cast<std::size_t>(end - digits.data());
    for (std::size_t index = 0; index < count; ++index) {
        if (index > 0 && (count - index) % 3 == 0) {
            *this << ',';
        }
        *this << digits[index];
    }
    return *this;
}

LineText& LineText::operator<<(BinarySize size) noexcept
{
    constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    const std::uint64_t bytes = size.bytes;
    if (bytes < 1024) {
        return *this << bytes << " B";
    }
    // Tenths of unit, rounded to the nearest; the next unit up where they
    // round to 1024 of this one. (bytes % unit) * 10 stays below 2^64.
    const auto tenthsOf = [bytes](std::uint64_t unit) {
        return bytes / unit * 10 + ((bytes % unit) * 10 + unit / 2) / unit;
    };
    std::uint64_t unit = 1024;
    std::size_t index = 0;
    while (index + 1 < std::size(kUnits) && tenthsOf(unit) >= std::uint64_t{1024} * 10) {
        unit *= 1024;
        ++index;
    }
    const std::uint64_t tenths = tenthsOf(unit);
    return *this << tenths / 10 << "." << tenths % 10 << " " << kUnits[index];
}

}  // namespace cellnudge
