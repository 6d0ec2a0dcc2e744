// SPDX-License-Identifier: MIT
// The console's width and the null device, for the notes and the progress
// line.

#include "Windows.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace cellnudge::platform {

std::optional<std::size_t> StandardErrorColumns() noexcept
{
    CONSOLE_SCREEN_BUFFER_INFO console{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &console) == 0) {
        return std::nullopt;
    }
    const int columns = console.srWindow.Right - console.srWindow.Left + 1;
    return columns > 0 ? std::optional<std::size_t>(static_cast<std::size_t>(columns)) : std::nullopt;
}

namespace {

// Whether path names a device that takes every write and keeps none of it.
bool DiscardsWrites(const std::string& path) noexcept
{
    // NUL names the null device in every directory, with or without the
    // device namespace's prefix, in any case.
    std::string_view name(path);
    for (const std::string_view prefix : {"\\\\.\\", "//./"}) {
        if (name.substr(0, prefix.size()) == prefix) {
            name.remove_prefix(prefix.size());
        }
    }
    const std::size_t slash = name.find_last_of("\\/:");
    if (slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    constexpr std::string_view kNull = "nul";
    return name.size() == kNull.size() && std::equal(name.begin(), name.end(), kNull.begin(), [](char one, char other) {
               return std::tolower(static_cast<unsigned char>(one)) == other;
           });
}

}  // namespace

OutputName LookAtOutputName(const std::string& path) noexcept
{
    // Each answer asks the name for itself: a device name (NUL) is known by
    // its text, the streams by the file's identity.
    return {NameExists(path.c_str()), DiscardsWrites(path), StandardStreamsOnto(path)};
}

}  // namespace cellnudge::platform
