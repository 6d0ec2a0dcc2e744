#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Compiles every source of the seam with a 32-bit compiler and the flags of
a native build, which set no 64-bit offsets: the seam must ask for them
itself, or its check of off_t's size stops the compile.

  check_seam_offsets.py BUILD_DIR COMPILER
"""

import json
import os
import shlex
import subprocess
import sys


def main():
    build, compiler = sys.argv[1], sys.argv[2]
    with open(os.path.join(build, "compile_commands.json")) as handle:
        commands = json.load(handle)
    failed = 0
    checked = 0
    for entry in commands:
        if "/src/platform/" not in entry["file"]:
            continue
        arguments = shlex.split(entry["command"])
        arguments[0] = compiler
        output = arguments.index("-o")
        del arguments[output:output + 2]
        arguments = [argument for argument in arguments if argument != "-c"] + ["-fsyntax-only"]
        result = subprocess.run(arguments, cwd=entry["directory"], capture_output=True, text=True)
        checked += 1
        if result.returncode != 0:
            failed += 1
            print(f"{entry['file']}:\n{result.stderr}", flush=True)
    print(f"{checked} sources of the seam compiled with {compiler}: {failed} failed")
    return 1 if failed or not checked else 0


if __name__ == "__main__":
    sys.exit(main())
