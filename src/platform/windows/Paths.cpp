// SPDX-License-Identifier: MIT
// Paths: carried in WTF-8 and widened to UTF-16 exactly, split into
// directory and name, made full, and resolved through an open handle.

#include "Windows.hpp"

#include <string_view>

namespace cellnudge::platform {
namespace {

bool IsSeparator(wchar_t character)
{
    return character == L'\\' || character == L'/';
}

// Whether a full path starts with \\.\ or \\?\: it names an object of the
// system's namespace, a device or a file on a file system alike.
bool InDeviceNamespace(std::wstring_view fullPath)
{
    return fullPath.size() >= 4 && IsSeparator(fullPath[0]) && IsSeparator(fullPath[1]) &&
           (fullPath[2] == L'.' || fullPath[2] == L'?') && IsSeparator(fullPath[3]);
}

// The final path of the directory that prefix names, where what it opens is
// a directory on a file system: a disk's handle (GetFileType), a directory's
// attributes (GetFileInformationByHandleEx) and a volume that answers
// (GetVolumeInformationByHandleW). Empty where it is none (\\.\pipe\, a
// device, nothing there).
std::wstring DirectoryOnFileSystem(const std::wstring& prefix)
{
    const HANDLE handle = OpenForQuery(prefix);
    if (handle == INVALID_HANDLE_VALUE) {
        return {};
    }
    FILE_BASIC_INFO basic{};
    const bool directory =
        GetFileType(handle) == FILE_TYPE_DISK &&
        GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) != 0 &&
        (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0) != 0;
    std::wstring final = directory ? FinalPathOf(handle) : std::wstring{};
    CloseHandle(handle);
    return final;
}

// Where a full path in the system's namespace reaches a file on a file
// system: the final path of the directory it names the file in, and the
// file's name. Only that directory is opened, never the name itself, which
// may be a pipe that an open would connect to. Empty where the name is no
// file's: NUL, CON, COM1, \\.\pipe\..., a volume itself
// (\\.\GLOBALROOT\Device\HarddiskVolume1\dir\out and \\.\unix\tmp\out reach files).
std::wstring ReachedOnFileSystem(const std::wstring& fullPath)
{
    const std::wstring prefix = DirectoryPrefixOf(fullPath);
    if (prefix.size() <= 4) {
        return {};
    }
    std::wstring reached = DirectoryOnFileSystem(prefix);
    if (reached.empty()) {
        return {};
    }
    if (!IsSeparator(reached.back())) {
        reached += L'\\';
    }
    return reached + fullPath.substr(prefix.size());
}

}  // namespace

std::optional<std::size_t> WidenInto(std::string_view text, std::span<wchar_t> wide) noexcept
{
    constexpr unsigned kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    std::size_t units = 0;
    bool afterLead = false;
    for (std::size_t index = 0; index < text.size();) {
        const auto first = static_cast<unsigned char>(text[index]);
        const std::size_t length = first < 0x80                     ? 1
                                   : first >= 0xc2 && first <= 0xdf ? 2
                                   : first >= 0xe0 && first <= 0xef ? 3
                                   : first >= 0xf0 && first <= 0xf4 ? 4
                                                                    : 0;
        if (length == 0 || index + length > text.size()) {
            return std::nullopt;
        }
        unsigned point = length == 1 ? first : first & (0x7fU >> length);
        for (std::size_t next = 1; next < length; ++next) {
            const auto continuation = static_cast<unsigned char>(text[index + next]);
            if ((continuation & 0xc0U) != 0x80U) {
                return std::nullopt;
            }
            point = (point << 6) | (continuation & 0x3fU);
        }
        // A lead surrogate and a trail one spelt apart are a pair, which
        // WTF-8 writes as one character of four bytes.
        const bool trail = point >= 0xdc00 && point <= 0xdfff;
        if (point < kLeast[length] || point > 0x10ffff || (trail && afterLead)) {
            return std::nullopt;
        }
        afterLead = point >= 0xd800 && point <= 0xdbff;
        const std::size_t needed = point >= 0x10000 ? 2 : 1;
        if (units + needed > wide.size()) {
            return std::nullopt;
        }
        if (needed == 2) {
            wide[units++] = static_cast<wchar_t>(0xd800 + ((point - 0x10000) >> 10));
            wide[units++] = static_cast<wchar_t>(0xdc00 + ((point - 0x10000) & 0x3ff));
        } else {
            wide[units++] = static_cast<wchar_t>(point);
        }
        index += length;
    }
    return units;
}

std::optional<std::size_t> NarrowInto(std::wstring_view wide, std::span<char> text) noexcept
{
    std::size_t bytes = 0;
    for (std::size_t index = 0; index < wide.size(); ++index) {
        unsigned point = static_cast<unsigned>(wide[index]) & 0xffffU;
        const bool lead = point >= 0xd800 && point <= 0xdbff;
        if (lead && index + 1 < wide.size()) {
            const unsigned next = static_cast<unsigned>(wide[index + 1]) & 0xffffU;
            if (next >= 0xdc00 && next <= 0xdfff) {
                point = 0x10000 + ((point - 0xd800) << 10) + (next - 0xdc00);
                ++index;
            }
        }
        const std::size_t length = point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4;
        if (bytes + length > text.size()) {
            return std::nullopt;
        }
        if (length == 1) {
            text[bytes++] = static_cast<char>(point);
            continue;
        }
        constexpr unsigned char kFirst[] = {0, 0, 0xc0, 0xe0, 0xf0};
        text[bytes++] = static_cast<char>(kFirst[length] | (point >> (6 * (length - 1))));
        for (std::size_t next = length - 1; next > 0; --next) {
            text[bytes++] = static_cast<char>(0x80U | ((point >> (6 * (next - 1))) & 0x3fU));
        }
    }
    return bytes;
}

std::wstring Widen(const std::string& path)
{
    // Never more UTF-16 units than bytes.
    std::wstring wide(path.size(), L'\0');
    const std::optional<std::size_t> length = WidenInto(path, wide);
    if (!length) {
        Fail(Action::Convert, path, ERROR_NO_UNICODE_TRANSLATION);
    }
    wide.resize(*length);
    return wide;
}

std::string Narrow(std::wstring_view wide)
{
    // Never more than three bytes a UTF-16 unit.
    std::string text(wide.size() * 3, '\0');
    text.resize(NarrowInto(wide, text).value_or(0));
    return text;
}

std::string ArgumentText(const wchar_t* argument)
{
    return Narrow(argument);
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
    // \\?\ exactly, with backslashes: Windows takes the rest as it stands.
    if (path.compare(0, 4, L"\\\\?\\") == 0) {
        return path;
    }
    std::wstring full = FullPathOf(path);
    if (full.empty()) {
        return path;
    }
    // //?/ and the like: Windows has made them \\?\ with the rest normalised.
    if (full.compare(0, 4, L"\\\\?\\") == 0) {
        return full;
    }
    // A file named through the device namespace, by the directory that
    // holds it; a device stays as it was named.
    if (InDeviceNamespace(full)) {
        const std::wstring reached = ReachedOnFileSystem(full);
        return reached.empty() ? path : reached;
    }
    // A share (\\server\share) has a long form of its own.
    if (full.compare(0, 2, L"\\\\") == 0) {
        return L"\\\\?\\UNC\\" + full.substr(2);
    }
    return L"\\\\?\\" + full;
}

bool NamesDevice(const std::wstring& fullPath)
{
    return InDeviceNamespace(fullPath) && ReachedOnFileSystem(fullPath).empty();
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
    // By the volume's drive letter, else by its GUID (\\?\Volume{...}\),
    // which names a volume that has no letter.
    for (const DWORD volumeName : {VOLUME_NAME_DOS, VOLUME_NAME_GUID}) {
        const DWORD length = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED | volumeName);
        if (length == 0) {
            continue;
        }
        std::wstring path(length, L'\0');
        const DWORD written = GetFinalPathNameByHandleW(handle, path.data(), length, FILE_NAME_NORMALIZED | volumeName);
        if (written != 0 && written < length) {
            path.resize(written);
            return path;
        }
    }
    return {};
}

HANDLE OpenForQuery(const std::wstring& path)
{
    return CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace cellnudge::platform
