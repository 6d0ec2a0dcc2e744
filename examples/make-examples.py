#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes the example maps in this directory, small enough to read in a hex dump.

  terrain.map  headered, 16-bit cells (cellnudge): a 4 x 3 height map and two
               trailing bytes that are not cells
  zones.map    headered, 8-bit cells (cellnudge8): a 6 x 4 map of zone numbers
  mask.raw     headerless, 8-bit cells (cellnudge8 -iw/-mw): 16 cells

With --check, compares the files here with what it would make instead, and
fails if any differs.
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def cells16(*values):
    return b"".join(value.to_bytes(2, "little") for value in values)


def terrain():
    width, height = 4, 3
    rows = [
        [100, 120, 140, 160],
        [110, 130, 150, 65535],  # the top of the range: +1 wraps to 0
        [0, 7, 7, 1000],
    ]
    assert len(rows) == height and all(len(row) == width for row in rows)
    return cells16(width, height, *[value for row in rows for value in row]) + b"\xee\xff"


def zones():
    width, height = 6, 4
    rows = [
        [1, 1, 2, 2, 3, 3],
        [1, 7, 7, 2, 3, 3],
        [4, 7, 7, 5, 5, 255],
        [4, 4, 5, 5, 6, 6],
    ]
    assert len(rows) == height and all(len(row) == width for row in rows)
    return bytes([width, height, *[value for row in rows for value in row]])


def mask():
    return bytes([0, 0, 128, 128, 255, 255, 128, 0, 0, 128, 128, 255, 255, 128, 0, 0])


EXAMPLES = {"terrain.map": terrain, "zones.map": zones, "mask.raw": mask}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true", help="fail if a file here differs from what it would make")
    options = parser.parse_args()
    stale = []
    for name, make in EXAMPLES.items():
        path = os.path.join(HERE, name)
        data = make()
        if options.check:
            with open(path, "rb") as handle:
                if handle.read() != data:
                    stale.append(name)
        else:
            with open(path, "wb") as handle:
                handle.write(data)
            print(f"{name}: {len(data)} bytes")
    if stale:
        print(f"out of date: {', '.join(stale)}; run {os.path.relpath(__file__)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
