// SPDX-License-Identifier: MIT
// Starts a program with a UTF-16 command line (CreateProcessW), as a Windows
// shell does, so that an argument may hold what no UTF-8 can: each \uXXXX in
// an argument after the program's name becomes that UTF-16 unit. The
// program's standard streams are this one's; its exit status is this one's.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

// The argument with each \uXXXX turned into its unit.
std::wstring Units(const wchar_t* argument)
{
    std::wstring units;
    for (const wchar_t* at = argument; *at != L'\0'; ++at) {
        if (at[0] == L'\\' && at[1] == L'u' && std::wcslen(at) >= 6) {
            units += static_cast<wchar_t>(std::wcstoul(std::wstring(at + 2, 4).c_str(), nullptr, 16));
            at += 5;
        } else {
            units += *at;
        }
    }
    return units;
}

// The argument quoted as the C runtime splits a command line: backslashes
// doubled before a quote and before the closing quote.
std::wstring Quoted(const std::wstring& argument)
{
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t character : argument) {
        if (character == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(character == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += character;
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L"\"";
}

}  // namespace

int wmain(int argc, wchar_t* argv[])
{
    if (argc < 2) {
        return 2;
    }
    std::wstring commandLine = Quoted(argv[1]);
    for (int index = 2; index < argc; ++index) {
        commandLine += L" " + Quoted(Units(argv[index]));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    for (const HANDLE stream : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
        SetHandleInformation(stream, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    PROCESS_INFORMATION started{};
    if (CreateProcessW(argv[1], commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started) ==
        0) {
        return 3;
    }
    WaitForSingleObject(started.hProcess, INFINITE);
    DWORD status = 3;
    GetExitCodeProcess(started.hProcess, &status);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return static_cast<int>(status);
}
