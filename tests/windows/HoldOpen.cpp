// SPDX-License-Identifier: MIT
// A stand-in for another program that has a file open: opens the file named
// on its command line, sharing reading only (and writing too, where the
// second argument is "write": then only a rename over it is refused; or, for
// "lock", opened for writing too and locked whole as a run writing it
// directly locks it), says "open", and keeps it open until its standard
// input ends.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char* argv[])
{
    if (argc != 2 && argc != 3) {
        return 2;
    }
    const bool lock = argc == 3 && std::strcmp(argv[2], "lock") == 0;
    const bool write = lock || (argc == 3 && std::strcmp(argv[2], "write") == 0);
    const DWORD sharing = FILE_SHARE_READ | (write ? FILE_SHARE_WRITE : 0);
    const DWORD access = GENERIC_READ | (lock ? GENERIC_WRITE : 0);
    const HANDLE file = CreateFileA(argv[1], access, sharing, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 1;
    }
    OVERLAPPED from{};
    if (lock && LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &from) == 0) {
        return 1;
    }
    std::puts("open");
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    CloseHandle(file);
    return 0;
}
