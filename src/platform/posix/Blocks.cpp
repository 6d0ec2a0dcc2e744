// SPDX-License-Identifier: MIT
// Holes and shared blocks: where INPUT's data lies (SEEK_DATA, SEEK_HOLE
// where the system has them), holes made in OUTPUT, blocks shared with
// INPUT and the copies the kernel makes (Extras.hpp).

#include "Extras.hpp"
#include "Posix.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace cellnudge::platform {
std::optional<ByteRange> SeekData(int descriptor, std::uint64_t offset, const std::string& path)
{
#if !defined(SEEK_DATA) || !defined(SEEK_HOLE)
    // The system does not tell where a file's holes are.
    static_cast<void>(descriptor);
    static_cast<void>(offset);
    static_cast<void>(path);
    return std::nullopt;
#else
    const off_t begin = lseek(descriptor, static_cast<off_t>(offset), SEEK_DATA);
    if (begin < 0) {
        // Only a hole is left from offset to the end.
        if (errno == ENXIO) {
            const auto length = static_cast<std::uint64_t>(StatusOf(descriptor, path).st_size);
            const std::uint64_t end = std::max(length, offset);
            return ByteRange{end, end};
        }
        // A pipe, a device, or a system that does not tell.
        if (errno == ESPIPE || errno == EINVAL || errno == EOPNOTSUPP) {
            return std::nullopt;
        }
        Fail(Action::Seek, path);
    }
    const off_t end = lseek(descriptor, begin, SEEK_HOLE);
    if (end < 0) {
        // The file has been cut short meanwhile.
        if (errno == ENXIO) {
            return ByteRange{static_cast<std::uint64_t>(begin), static_cast<std::uint64_t>(begin)};
        }
        Fail(Action::Seek, path);
    }
    return ByteRange{static_cast<std::uint64_t>(begin), static_cast<std::uint64_t>(end)};
#endif
}

// Asking where the holes are may take time in proportion to the file (a
// tmpfs looks at every page), which a file without one is spared.
bool MayHaveHoles(int descriptor, const std::string& path)
{
    const struct stat status = StatusOf(descriptor, path);
    constexpr std::uint64_t kBlockUnit = 512;
    return S_ISREG(status.st_mode) &&
           static_cast<std::uint64_t>(status.st_blocks) * kBlockUnit < static_cast<std::uint64_t>(status.st_size);
}

void MoveTo(int descriptor, std::uint64_t offset, const std::string& path)
{
    if (lseek(descriptor, static_cast<off_t>(offset), SEEK_SET) < 0) {
        Fail(Action::Seek, path);
    }
}

Result PunchHole(const Handle& file, std::uint64_t offset, std::uint64_t count) noexcept
{
    return extras::PunchHole(file.Native(), offset, count);
}

std::uint64_t ShareBlocks(const Handle& file, InputFile& input)
{
    const std::optional<std::uint64_t> length = input.Length();
    if (!length) {
        return 0;
    }
    const InputFile::State& from = input.Internals();
    return extras::ShareBlocks(file.Native(), from.descriptor, *length, from.path);
}

std::optional<std::uint64_t> CopyRange(InputFile& input, const Handle& file, bool stream, ByteRange range,
                                       const std::string& path)
{
    return extras::CopyRange(input.Internals().descriptor, file.Native(), stream, range, path);
}

}  // namespace cellnudge::platform
