// SPDX-License-Identifier: MIT
// Paths: widened from the command line's code page, split into directory and
// name, made full, and resolved through an open handle.

#include "Windows.hpp"

#include <string_view>

namespace cellnudge::platform {
namespace {

bool IsSeparator(wchar_t character)
{
    return character == L'\\' || character == L'/';
}

// Whether a full path in the device namespace (\\.\) goes on to a file
// system: a drive and a path on it, a volume by its name and a path, or a
// share. Windows then reaches the file as it reaches the plain spelling.
bool ReachesFileSystem(const std::wstring& fullPath)
{
    const std::wstring_view rest = std::wstring_view(fullPath).substr(4);
    const auto startsWith = [&rest](std::wstring_view start) {
        return rest.size() > start.size() &&
               CompareStringOrdinal(rest.data(), static_cast<int>(start.size()), start.data(),
                                    static_cast<int>(start.size()), TRUE) == CSTR_EQUAL;
    };
    const bool drive = rest.size() > 3 && rest[1] == L':' && IsSeparator(rest[2]) &&
                       ((rest[0] >= L'A' && rest[0] <= L'Z') || (rest[0] >= L'a' && rest[0] <= L'z'));
    const std::size_t afterVolume = startsWith(L"Volume{") ? rest.find(L'\\') : std::wstring_view::npos;
    return drive || startsWith(L"UNC\\") || (afterVolume != std::wstring_view::npos && afterVolume + 1 < rest.size());
}

}  // namespace

// The command line reaches the program in the ANSI code page, so that is what
// the narrow path is in; the programs' manifest makes that code page UTF-8
// where Windows allows it (1903 and later), so that no name loses a character.
std::wstring Widen(const std::string& path)
{
    if (path.empty()) {
        return {};
    }
    const int length =
        MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), nullptr, 0);
    if (length <= 0) {
        Fail(Action::Convert, path);
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), wide.data(), length);
    return wide;
}

std::wstring DirectoryPrefixOf(const std::wstring& path)
{
    for (std::size_t position = path.size(); position > 0; --position) {
        if (IsSeparator(path[position - 1])) {
            return path.substr(0, position);
        }
    }
    return path.size() >= 2 && path[1] == L':' ? path.substr(0, 2) : std::wstring{};
}

std::wstring FullPathOf(const std::wstring& path)
{
    const DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (length == 0) {
        return {};
    }
    std::wstring full(length, L'\0');
    const DWORD written = GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
    if (written == 0 || written >= length) {
        return {};
    }
    full.resize(written);
    return full;
}

std::wstring LongPathOf(const std::wstring& path)
{
    if (path.compare(0, 4, L"\\\\?\\") == 0) {
        return path;
    }
    const std::wstring full = FullPathOf(path);
    if (full.empty() || NamesDevice(full)) {
        return path;
    }
    // A file named through the device namespace, in the form that takes it
    // as it is.
    if (full.compare(0, 4, L"\\\\.\\") == 0) {
        return L"\\\\?\\" + full.substr(4);
    }
    // A share (\\server\share) has a long form of its own.
    if (full.compare(0, 2, L"\\\\") == 0) {
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return L"\\\\?\\" + full;
}

bool NamesDevice(const std::wstring& fullPath)
{
    return fullPath.compare(0, 4, L"\\\\.\\") == 0 && !ReachesFileSystem(fullPath);
}

std::wstring StreamOf(const std::wstring& path)
{
    std::wstring name = path.substr(DirectoryPrefixOf(path).size());
    const std::size_t colon = name.find(L':');
    if (colon == std::wstring::npos) {
        return {};
    }
    name.erase(0, colon + 1);
    // NAME::$DATA is the file's own data, NAME:S:$DATA the stream S.
    constexpr std::wstring_view kData = L":$DATA";
    if (name.size() >= kData.size() &&
        CompareStringOrdinal(name.data() + name.size() - kData.size(), static_cast<int>(kData.size()), kData.data(),
                             static_cast<int>(kData.size()), TRUE) == CSTR_EQUAL) {
        name.resize(name.size() - kData.size());
    }
    CharUpperBuffW(name.data(), static_cast<DWORD>(name.size()));
    return name;
}

std::wstring FinalPathOf(HANDLE handle)
{
    const DWORD length = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) {
        return {};
    }
    std::wstring path(length, L'\0');
    const DWORD written =
        GetFinalPathNameByHandleW(handle, path.data(), length, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (written == 0 || written >= length) {
        return {};
    }
    path.resize(written);
    return path;
}

HANDLE OpenForQuery(const std::wstring& path)
{
    return CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace cellnudge::platform
