// SPDX-License-Identifier: MIT
// Paths: widened from the command line's code page, split into directory and
// name, made full, and resolved through an open handle.

#include "Windows.hpp"

namespace cellnudge::platform {
namespace {

bool IsSeparator(wchar_t character)
{
    return character == L'\\' || character == L'/';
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
    // A share (\\server\share) has a long form of its own.
    if (full.compare(0, 2, L"\\\\") == 0) {
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return L"\\\\?\\" + full;
}

bool NamesDevice(const std::wstring& fullPath)
{
    return fullPath.compare(0, 4, L"\\\\.\\") == 0;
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
