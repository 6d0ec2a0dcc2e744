// SPDX-License-Identifier: MIT
// The process: the console-control handler that removes a temporary file,
// raising a failure, and standard output. Windows has no file-size limit
// and no descriptors that a path can name, so those rules of the seam have
// nothing to do here.

#include "Windows.hpp"

#include <algorithm>
#include <system_error>

namespace cellnudge::platform {
namespace {

// Standard output and standard error once they turn out to be onto INPUT or
// OUTPUT: the run writes nothing more to them.
bool gOutputSilenced = false;
bool gErrorSilenced = false;

// A standard handle where it is open onto a file on a disk, the only kind
// of stream that can be onto a map; else null.
HANDLE DiskStream(DWORD which)
{
    const HANDLE stream = GetStdHandle(which);
    return stream != nullptr && stream != INVALID_HANDLE_VALUE && GetFileType(stream) == FILE_TYPE_DISK ? stream
                                                                                                        : nullptr;
}

// Whether a standard handle is open onto the file that path reaches.
bool StreamOnto(DWORD which, const BY_HANDLE_FILE_INFORMATION& file)
{
    const HANDLE stream = DiskStream(which);
    BY_HANDLE_FILE_INFORMATION information{};
    return stream != nullptr && GetFileInformationByHandle(stream, &information) != 0 && SameFile(information, file);
}

}  // namespace

bool ErrorSilenced() noexcept
{
    return gErrorSilenced;
}

StandardStreams StandardStreamsOnto(const std::string& path) noexcept
{
    // Opening the path to look at it would act as a reader of a pipe: it is
    // opened only where a stream could be onto it.
    if (DiskStream(STD_OUTPUT_HANDLE) == nullptr && DiskStream(STD_ERROR_HANDLE) == nullptr) {
        return {};
    }
    try {
        const HANDLE query = path.empty() ? INVALID_HANDLE_VALUE
                                          : CreateFileW(LongPathOf(Widen(path)).c_str(), 0,
                                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (query == INVALID_HANDLE_VALUE) {
            return {};
        }
        BY_HANDLE_FILE_INFORMATION file{};
        const bool known = GetFileType(query) == FILE_TYPE_DISK && GetFileInformationByHandle(query, &file) != 0;
        CloseHandle(query);
        if (!known) {
            return {};
        }
        return {StreamOnto(STD_OUTPUT_HANDLE, file), StreamOnto(STD_ERROR_HANDLE, file)};
    } catch (...) {
        // A name that cannot even be converted reaches no stream.
        return {};
    }
}

void SilenceStandardStreams(StandardStreams streams) noexcept
{
    gOutputSilenced = gOutputSilenced || streams.output;
    gErrorSilenced = gErrorSilenced || streams.error;
}

void Fail(Action action, const std::string& path, DWORD error)
{
    throw Failure(action, path, std::error_code(static_cast<int>(error), std::system_category()));
}

void Fail(Action action, const std::string& path)
{
    Fail(action, path, GetLastError());
}

void PrepareProcess()
{
    WatchConsoleControl();
}

bool WriteStandardOutput(std::string_view text) noexcept
{
    // Straight to the handle: every line already ends in CR LF, which a
    // text-mode stream would give a second CR.
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (gOutputSilenced || output == nullptr || output == INVALID_HANDLE_VALUE) {
        return false;
    }
    while (!text.empty()) {
        const DWORD piece = static_cast<DWORD>(std::min(text.size(), kLargestPiece));
        DWORD written = 0;
        if (WriteFile(output, text.data(), piece, &written, nullptr) == 0 || written == 0) {
            return false;
        }
        text.remove_prefix(written);
    }
    return true;
}

}  // namespace cellnudge::platform
