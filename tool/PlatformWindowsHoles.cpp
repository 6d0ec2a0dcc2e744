// SPDX-License-Identifier: MIT
// The calls of the platform seam for holes and shared blocks, on Windows: not
// offered. Every byte of INPUT counts as data and no block is shared, so a run
// reads and writes the whole map.

#include "Platform.hpp"

#include <system_error>

namespace cellnudge::platform {

std::optional<ByteRange> InputFile::DataFrom(std::uint64_t /*offset*/)
{
    return std::nullopt;
}

void InputFile::SkipTo(std::uint64_t /*offset*/)
{
    // Never asked for: no hole is ever told.
    throw std::system_error(std::make_error_code(std::errc::function_not_supported), "skip in the input");
}

void OutputFile::LeaveHole(std::uint64_t offset, std::uint64_t count)
{
    static const std::byte kZeros[4096] = {};
    while (count > 0) {
        const std::size_t size = count < sizeof kZeros ? static_cast<std::size_t>(count) : sizeof kZeros;
        Write(std::span{kZeros, size}, offset);
        offset += size;
        count -= size;
    }
}

std::uint64_t OutputFile::ShareBlocksOf(InputFile& /*input*/)
{
    return 0;
}

}  // namespace cellnudge::platform
