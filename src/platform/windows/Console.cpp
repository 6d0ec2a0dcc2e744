// SPDX-License-Identifier: MIT
// Standard error, the clock and the system's words for a failure, for the
// notes and the progress line.

#include "Windows.hpp"
#include "platform/ErrorNumber.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace cellnudge::platform {

bool StandardErrorIsTerminal() noexcept
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void WriteStandardError(std::string_view text) noexcept
{
    // Straight to the handle: the C runtime's text mode would turn each line
    // end into CR LF, and the progress line is drawn with a lone CR.
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (ErrorSilenced() || handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return;
    }
    while (!text.empty()) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(text.size(), kLargestPiece));
        DWORD written = 0;
        if (WriteFile(handle, text.data(), piece, &written, nullptr) == 0 || written == 0) {
            return;
        }
        text.remove_prefix(written);
    }
}

std::uint64_t MonotonicMilliseconds() noexcept
{
    return GetTickCount64();
}

std::string_view DescribeError(const std::error_code& code, std::span<char> buffer) noexcept
{
    if (code.category() != std::system_category()) {
        // The C runtime's texts are English.
        if (const char* text = std::strerror(code.value())) {
            return text;
        }
    } else if (!buffer.empty()) {
        // English where the system has it, so that a note reads the same on
        // every machine; else the system's own language.
        const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 0xFFFF));
        DWORD length = FormatMessageA(flags, nullptr, static_cast<DWORD>(code.value()),
                                      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer.data(), size, nullptr);
        if (length == 0) {
            length = FormatMessageA(flags, nullptr, static_cast<DWORD>(code.value()), 0, buffer.data(), size, nullptr);
        }
        // The text ends in a full stop and a line end, which a note does not want.
        while (length > 0 && (buffer[length - 1] == '\r' || buffer[length - 1] == '\n' || buffer[length - 1] == ' ' ||
                              buffer[length - 1] == '.')) {
            --length;
        }
        if (length > 0) {
            return {buffer.data(), length};
        }
    }
    return ErrorNumberText(code.value(), buffer);
}

}  // namespace cellnudge::platform
