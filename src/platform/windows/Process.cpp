// SPDX-License-Identifier: MIT
// The process: the console-control handler that removes a temporary file,
// raising a failure, and standard output. Windows has no file-size limit
// and no descriptors that a path can name, so those rules of the seam have
// nothing to do here.

#include "Windows.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace cellnudge::platform {
namespace {

// Standard output and standard error once they turn out to be onto INPUT or
// OUTPUT: the run writes nothing more to them.
bool gOutputSilenced = false;
bool gErrorSilenced = false;

// Whether a standard handle is open onto a file on a disk: only such a file
// can be a map.
bool OnDisk(DWORD which)
{
    const HANDLE stream = GetStdHandle(which);
    return stream != nullptr && stream != INVALID_HANDLE_VALUE && GetFileType(stream) == FILE_TYPE_DISK;
}

// What a handle reports of the file it reaches beyond its identifier: its
// times, its length and its links.
struct FileDetails {
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
};

std::optional<FileDetails> DetailsOf(HANDLE handle)
{
    FileDetails details;
    if (GetFileInformationByHandleEx(handle, FileBasicInfo, &details.basic, sizeof details.basic) == 0 ||
        GetFileInformationByHandleEx(handle, FileStandardInfo, &details.standard, sizeof details.standard) == 0) {
        return std::nullopt;
    }
    return details;
}

bool SameDetails(const FileDetails& first, const FileDetails& second)
{
    return first.basic.CreationTime.QuadPart == second.basic.CreationTime.QuadPart &&
           first.basic.LastWriteTime.QuadPart == second.basic.LastWriteTime.QuadPart &&
           first.basic.ChangeTime.QuadPart == second.basic.ChangeTime.QuadPart &&
           first.standard.EndOfFile.QuadPart == second.standard.EndOfFile.QuadPart &&
           first.standard.NumberOfLinks == second.standard.NumberOfLinks;
}

// Whether a standard handle is, or may be, open onto the file at handle,
// whose identity is file. A handle that will not describe itself counts as
// onto any file. Under Wine a handle inherited from a Unix shell gives no
// volume (0) and, as its identifier, an inode number, which a file on
// another file system may share: there the two are told apart by what both
// handles report of their file, asked of the stream twice so that a file
// changing meanwhile counts as the same.
bool StreamOnto(DWORD which, HANDLE handle, const FILE_ID_INFO& file)
{
    if (!OnDisk(which)) {
        return false;
    }
    const HANDLE stream = GetStdHandle(which);
    const std::optional<FILE_ID_INFO> identity = IdentityOf(stream);
    if (!identity) {
        return true;
    }
    if (std::memcmp(&identity->FileId, &file.FileId, sizeof file.FileId) != 0) {
        return false;
    }
    if (identity->VolumeSerialNumber != 0 && file.VolumeSerialNumber != 0) {
        return identity->VolumeSerialNumber == file.VolumeSerialNumber;
    }
    const std::optional<FileDetails> before = DetailsOf(stream);
    const std::optional<FileDetails> reached = DetailsOf(handle);
    const std::optional<FileDetails> after = DetailsOf(stream);
    return !before || !reached || !after || !SameDetails(*before, *after) || SameDetails(*before, *reached);
}

StandardStreams StreamsOnto(HANDLE handle, const FILE_ID_INFO& file)
{
    return {StreamOnto(STD_OUTPUT_HANDLE, handle, file), StreamOnto(STD_ERROR_HANDLE, handle, file)};
}

// Every stream onto a file on a disk, for a file that is there but that
// cannot be looked at.
StandardStreams DiskStreams()
{
    return {OnDisk(STD_OUTPUT_HANDLE), OnDisk(STD_ERROR_HANDLE)};
}

// The streams onto a file on a disk that will not give their identity
// (FileIdInfo): they may be onto any file.
StandardStreams UndescribedStreams()
{
    const auto undescribed = [](DWORD which) { return OnDisk(which) && !IdentityOf(GetStdHandle(which)); };
    return {undescribed(STD_OUTPUT_HANDLE), undescribed(STD_ERROR_HANDLE)};
}

}  // namespace

bool ErrorSilenced() noexcept
{
    return gErrorSilenced;
}

StandardStreams StandardStreamsOnto(const std::string& path) noexcept
{
    // OUTPUT, before it is looked at: opened for no access, as its look
    // will open it, and only where a stream could be onto it. A device (a
    // pipe, NUL) is never opened here.
    if (!OnDisk(STD_OUTPUT_HANDLE) && !OnDisk(STD_ERROR_HANDLE)) {
        return {};
    }
    try {
        const std::wstring given = Widen(path);
        if (given.empty() || NamesDevice(FullPathOf(given))) {
            return {};
        }
        // A name that opens no file (a link loop, a directory closed to this
        // user, nothing there) has no identity for a stream to share: only a
        // stream without one of its own may be onto it.
        const HANDLE query = OpenForQuery(LongPathOf(given));
        if (query == INVALID_HANDLE_VALUE) {
            return UndescribedStreams();
        }
        const std::optional<FILE_ID_INFO> file =
            GetFileType(query) == FILE_TYPE_DISK ? IdentityOf(query) : std::nullopt;
        const StandardStreams onto = file ? StreamsOnto(query, *file) : StandardStreams{};
        CloseHandle(query);
        return onto;
    } catch (...) {
        // A name that cannot even be converted reaches no stream.
        return {};
    }
}

StandardStreams StandardStreamsOntoUnopened(const std::string& /*path*/) noexcept
{
    // Windows looks at a file only through a handle, and an open of a FIFO
    // or a named pipe is a reader of it: INPUT is asked through its own.
    return {};
}

StandardStreams StandardStreamsOnto(const InputFile& input) noexcept
{
    const HANDLE handle = input.Internals().handle;
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        return {};
    }
    const std::optional<FILE_ID_INFO> file = IdentityOf(handle);
    return file ? StreamsOnto(handle, *file) : DiskStreams();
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
