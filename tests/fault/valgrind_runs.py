#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""valgrind memcheck over a handful of end-to-end runs, the failing ones too.

Any memcheck error (an invalid read or write, a use of an uninitialised
value, a definite leak) makes valgrind end the run with status 99, which is
neither of the tools' own statuses.
"""

import os
import sys
import tempfile

from files import read, write
from outcome import report
from programs import FAILURE, TOOLS, parse_programs
from runner import run

MEMCHECK_ERROR = 99
MAP = bytes(range(256)) * (10 * 1024 + 3)  # several blocks, and an odd length


def main():
    parse_programs(strict=True)
    # (tool, arguments, standard input, expected status, expected standard output or None for any)
    runs = [
        ("cellnudge", ["-i", "in", "new", "1"], None, 0, b""),
        ("cellnudge", ["-m", "in", "old", "5", "7"], None, 0, b""),
        ("cellnudge8", ["-iw", "same", "same", "255"], None, 0, b""),
        ("cellnudge", ["-mw", "in", "link", "1", "H201"], None, 0, b""),
        ("cellnudge8", ["-x", "in", "copy", "1"], None, 0, b""),
        ("cellnudge", ["-iw", "/dev/stdin", "/dev/stdout", "1"], MAP, 0, None),
        ("cellnudge", ["-i", "missing", "out", "1"], None, 1, FAILURE),
        ("cellnudge8", ["-iw", "in", "/dev/full", "1"], None, 1, FAILURE),
        ("cellnudge", ["-iw", "in", "nowhere/out", "1"], None, 1, FAILURE),
        ("cellnudge", ["-i", "in"], None, 2, None),
        ("cellnudge8", ["--version"], None, 0, b"cellnudge8 1.0.0\r\n"),
    ]
    problems = []
    with tempfile.TemporaryDirectory(prefix="cellnudge-valgrind-") as scratch:
        for name in ("in", "old", "same"):
            write(os.path.join(scratch, name), MAP)
        os.mkdir(os.path.join(scratch, "real"))
        write(os.path.join(scratch, "real", "target"), b"old")
        os.symlink("real/target", os.path.join(scratch, "link"))
        for tool, args, stdin, status, stdout in runs:
            command = ["valgrind", "-q", "--tool=memcheck", f"--error-exitcode={MEMCHECK_ERROR}", "--leak-check=full",
                       "--errors-for-leak-kinds=definite", "--track-origins=yes", TOOLS[tool], *args]
            result = run(command, cwd=scratch, input=stdin, timeout=300)
            label = f"{tool} {' '.join(args)}"
            if result.returncode != status or (stdout is not None and result.stdout != stdout):
                problems.append(f"{label}: status {result.returncode}, stdout {result.stdout[:80]!r}\n"
                                f"{result.stderr.decode(errors='replace')}")
            elif result.stderr:
                problems.append(f"{label}: valgrind said\n{result.stderr.decode(errors='replace')}")
            else:
                print(f"clean under memcheck: {label} (status {status})", flush=True)
        # The runs did their work under valgrind, too.
        for name in ("new", "old", "same", "real/target", "copy"):
            if os.path.getsize(os.path.join(scratch, name)) != len(MAP):
                problems.append(f"{name} does not have the length of the map")
        if read(os.path.join(scratch, "copy")) != MAP:
            problems.append("the copy differs from the map")
    print(f"{len(runs) - len(problems)} of {len(runs)} runs clean under valgrind memcheck")
    return report(problems)


if __name__ == "__main__":
    sys.exit(main())
