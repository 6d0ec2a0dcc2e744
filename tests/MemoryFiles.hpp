// SPDX-License-Identifier: MIT
// In-memory stand-ins for the input and output files, so that the block
// engine can be driven exactly as the tools drive it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace cellnudge::testing {

using Bytes = std::vector<std::byte>;

inline Bytes MakeBytes(std::initializer_list<unsigned> values)
{
    Bytes bytes;
    for (const unsigned value : values) {
        bytes.push_back(static_cast<std::byte>(value));
    }
    return bytes;
}

/// Hands out its bytes at most readLimit at a time, as a pipe may.
struct MemorySource {
    std::span<const std::byte> bytes;
    std::size_t readLimit = SIZE_MAX;
    std::size_t position = 0;

    std::size_t ReadSome(std::span<std::byte> into)
    {
        const std::size_t count = std::min({into.size(), bytes.size() - position, readLimit});
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(position), count, into.begin());
        position += count;
        return count;
    }
};

/// Collects what is written, and insists that it comes in file order.
struct MemorySink {
    Bytes bytes;

    void Write(std::span<const std::byte> block, std::uint64_t offset)
    {
        if (offset != bytes.size()) {
            throw std::logic_error("block written out of order");
        }
        bytes.insert(bytes.end(), block.begin(), block.end());
    }
};

}  // namespace cellnudge::testing
