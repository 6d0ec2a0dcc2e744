#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Fails when a source file of the project lacks the SPDX line that names its
license, at the top (after a shebang line where there is one).

The files are the ones git tracks, so that a file added later is caught the
moment it is added; outside a git work tree (an unpacked source release) they
are every file under the root but build/.
"""

import argparse
import os
import subprocess
import sys

from outcome import conclude

TAG = "SPDX-License-Identifier: MIT"
# The comment each kind of source file carries the line in.
COMMENTS = {
    ".cpp": "// ", ".hpp": "// ", ".rc": "// ",
    ".c": "/* ", ".h": "/* ",
    ".cmake": "# ", ".py": "# ", ".sh": "# ",
    ".1.in": '.\\" ',
}


def tracked_files(root):
    try:
        listed = subprocess.run(["git", "-C", root, "ls-files", "-z"], capture_output=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        listed = None
    if listed is not None and listed.stdout:
        return [name for name in listed.stdout.decode().split("\0") if name]
    names = []
    for directory, subdirectories, files in os.walk(root):
        subdirectories[:] = [d for d in subdirectories if not (directory == root and d in ("build", ".git"))]
        names += [os.path.relpath(os.path.join(directory, name), root) for name in files]
    return names


def expected_comment(name, first_line):
    for suffix, comment in COMMENTS.items():
        if name.endswith(suffix):
            return comment
    if os.path.basename(name) == "CMakeLists.txt" or first_line.startswith(b"#!"):
        return "# "
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("root")
    root = parser.parse_args().root
    lacking, checked = [], 0
    for name in sorted(tracked_files(root)):
        path = os.path.join(root, name)
        if not os.path.isfile(path) or os.path.islink(path):
            continue
        with open(path, "rb") as handle:
            head = handle.read(4096).splitlines()
        comment = expected_comment(name, head[0] if head else b"")
        if comment is None:
            continue
        checked += 1
        top = head[1:2] if head and head[0].startswith(b"#!") else head[:1]
        if not top or not top[0].decode(errors="replace").startswith(comment + TAG):
            lacking.append(f"{name}: the first line{' after the shebang' if head and head[0].startswith(b'#!') else ''}"
                           f" should be: {comment}{TAG}{' */' if comment == '/* ' else ''}")
    return conclude(lacking, f"{checked} source files carry the SPDX line")


if __name__ == "__main__":
    sys.exit(main())
