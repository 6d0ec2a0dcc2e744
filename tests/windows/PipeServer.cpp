// SPDX-License-Identifier: MIT
// A named pipe's server, as another program would be: makes the pipe named
// on its command line with one instance, says "ready", waits for a client,
// writes it the count of bytes given (each 0x01), flushes, lets the client
// go and ends.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char* argv[])
{
    if (argc != 3) {
        return 2;
    }
    const HANDLE pipe =
        CreateNamedPipeA(argv[1], PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 1 << 16, 1 << 16, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    if (ConnectNamedPipe(pipe, nullptr) == 0 && GetLastError() != ERROR_PIPE_CONNECTED) {
        return 1;
    }
    const std::vector<char> piece(1 << 16, '\x01');
    for (unsigned long left = std::strtoul(argv[2], nullptr, 10); left > 0;) {
        const DWORD count = left < piece.size() ? static_cast<DWORD>(left) : static_cast<DWORD>(piece.size());
        DWORD written = 0;
        if (WriteFile(pipe, piece.data(), count, &written, nullptr) == 0) {
            return 1;
        }
        left -= written;
    }
    FlushFileBuffers(pipe);
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
    return 0;
}
