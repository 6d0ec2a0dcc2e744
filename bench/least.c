/* SPDX-License-Identifier: MIT */
/* The least a run needs to do, as a floor for the benchmarks: read INPUT,
 * add AMOUNT to every byte, write the bytes to OUTPUT.new, flush it with
 * fdatasync and rename it over OUTPUT. No header, no checks beyond the
 * calls' results. Built with -DFLUSH_DIRECTORY, it also flushes OUTPUT's
 * directory after the rename (fsync), as a run must for the rename to
 * outlive a power cut.
 *
 *   least INPUT OUTPUT AMOUNT
 */
#define _POSIX_C_SOURCE 200809L

#include <fcntl.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { block_size = 1 << 20 };

static unsigned char block[block_size];

static int fail(const char* what)
{
    perror(what);
    return 1;
}

int main(int argc, char** argv)
{
    if (argc != 4) {
        fputs("usage: least INPUT OUTPUT AMOUNT\n", stderr);
        return 2;
    }
    unsigned char amount = (unsigned char)atoi(argv[3]);
    size_t length = strlen(argv[2]);
    char* temporary = malloc(length + 5);
    if (temporary == NULL) {
        return fail("malloc");
    }
    memcpy(temporary, argv[2], length);
    memcpy(temporary + length, ".new", 5);
    int in = open(argv[1], O_RDONLY);
    if (in < 0) {
        return fail(argv[1]);
    }
    int out = open(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        return fail(temporary);
    }
    for (;;) {
        ssize_t got = read(in, block, block_size);
        if (got < 0) {
            return fail("read");
        }
        if (got == 0) {
            break;
        }
        for (ssize_t i = 0; i < got; ++i) {
            block[i] = (unsigned char)(block[i] + amount);
        }
        for (ssize_t done = 0; done < got;) {
            ssize_t put = write(out, block + done, (size_t)(got - done));
            if (put < 0) {
                return fail("write");
            }
            done += put;
        }
    }
    if (fdatasync(out) != 0) {
        return fail("fdatasync");
    }
    if (close(out) != 0) {
        return fail("close");
    }
    if (rename(temporary, argv[2]) != 0) {
        return fail("rename");
    }
#ifdef FLUSH_DIRECTORY
    /* dirname may change its argument: the name's copy, which is not used again. */
    int directory = open(dirname(temporary), O_RDONLY | O_DIRECTORY);
    if (directory < 0) {
        return fail("open directory");
    }
    if (fsync(directory) != 0) {
        return fail("fsync directory");
    }
#endif
    return 0;
}
