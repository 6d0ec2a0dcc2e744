// SPDX-License-Identifier: MIT
#include "MapBuffer.hpp"

namespace cellnudge {
namespace {

std::uint32_t ReadHeaderField(MapBuffer& buffer)
{
    const std::span<const std::byte> bytes = buffer.Bytes();
    std::uint32_t value = 0;
    for (unsigned place = 0; place < buffer.CellWidth(); ++place) {
        const std::size_t position = buffer.readPosition + place;
        if (position < bytes.size()) {
            value |= std::to_integer<std::uint32_t>(bytes[position]) << (8 * place);
        }
    }
    buffer.readPosition += buffer.CellWidth();
    return value;
}

}  // namespace

MapBuffer::MapBuffer(unsigned cellWidth, std::size_t blockBytes)
    : cellWidth_(cellWidth),
      blockBytes_(std::max<std::size_t>(blockBytes / cellWidth, 1) * cellWidth),
      firstBlockBytes_(std::max<std::size_t>(blockBytes_, 2 * std::size_t{cellWidth})),
      storage_(std::make_unique_for_overwrite<std::byte[]>(firstBlockBytes_ + kBlockAlignment - 1)),
      block_(storage_.get() +
             (kBlockAlignment - reinterpret_cast<std::uintptr_t>(storage_.get()) % kBlockAlignment) % kBlockAlignment)
{
}

std::size_t MapBuffer::BlockBytesFor(std::optional<std::uint64_t> length)
{
    if (!length || *length >= kDefaultBlockBytes) {
        return kDefaultBlockBytes;
    }
    const auto pages = static_cast<std::size_t>((*length + kBlockAlignment - 1) / kBlockAlignment);
    return std::max<std::size_t>(pages, 1) * kBlockAlignment;
}

MapHeader ReadHeader(MapBuffer& buffer)
{
    const std::uint32_t width = ReadHeaderField(buffer);
    const std::uint32_t height = ReadHeaderField(buffer);
    return {width, height};
}

}  // namespace cellnudge
