#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Maps past 4 GiB, where every offset and count needs more than 32 bits.

- A sparse headerless map a little over 4 GiB (and of odd length) through
  "cellnudge -iw".
- A headered map of 65535 x 65535 16-bit cells (about 8 GiB) through
  "cellnudge -m".

Each input is sparse, with a few cells set at chosen offsets; the output is
checked by its length and at sampled offsets: the chosen ones, the block and
4 GiB boundaries, and a spread of random ones. Skipped (status 77) when the
disk has too little room. Slow: it writes about 12 GiB.
"""

import os
import random
import shutil
import sys
import time

from cells import cell_pass, cells16
from files import make_sparse
from programs import RUNNER, SKIPPED, TOOLS, parse_programs
from runner import run

GIB = 1 << 30
BLOCK = 1 << 20
SAMPLES = 2000


def cell_at(handle, offset):
    handle.seek(offset)
    return int.from_bytes(handle.read(2), "little")


def cells_at(cells):
    """{offset: the bytes of a 16-bit cell} for {offset: value}."""
    return {offset: cells16(value) for offset, value in cells.items()}


def check(output, length, expected, offsets, what):
    actual_length = os.path.getsize(output)
    if actual_length != length:
        sys.exit(f"{what}: OUTPUT has {actual_length} bytes, not {length}")
    wrong = []
    with open(output, "rb") as handle:
        for offset in offsets:
            if offset + 2 <= length:
                value = cell_at(handle, offset)
            else:
                handle.seek(offset)
                value = handle.read(1)[0]
            want = expected(offset)
            if value != want:
                wrong.append(f"offset {offset}: {value} instead of {want}")
    if wrong:
        sys.exit(f"{what}: {len(wrong)} of {len(offsets)} sampled cells wrong, e.g. {wrong[:5]}")
    print(f"{what}: length {length} bytes and {len(offsets)} sampled cells right", flush=True)


def run_tool(tool, *args):
    begun = time.monotonic()
    result = run([*RUNNER, tool, *args], timeout=3600)
    if (result.returncode, result.stdout) != (0, b""):
        sys.exit(f"{args}: status {result.returncode}, stdout {result.stdout!r}")
    print(f"  cellnudge {' '.join(args)}: status 0 in {time.monotonic() - begun:.1f} s", flush=True)


def headerless_past_4_gib(tool, scratch, generator):
    length = 4 * GIB + 4097  # odd: a trailing partial cell
    chosen = {0: 41, BLOCK - 2: 65535, 4 * GIB - 2: 1234, 4 * GIB: 4321, 4 * GIB + 2: 65534, length - 3: 7}
    source = os.path.join(scratch, "sparse.raw")
    output = os.path.join(scratch, "sparse.out")
    make_sparse(source, length, {**cells_at(chosen), length - 1: b"\xee"})
    run_tool(tool, "-iw", source, output, "1")
    os.remove(source)
    nudge = cell_pass(2, "-iw", 1)

    def expected(offset):
        if offset == length - 1:
            return 0xEE
        return nudge(chosen.get(offset, 0))

    offsets = sorted(set(chosen) | {length - 1, 2 * GIB, 4 * GIB - BLOCK, 4 * GIB + 2048} |
                     {generator.randrange(0, (length - 1) // 2) * 2 for _ in range(SAMPLES)})
    check(output, length, expected, offsets, "-iw over 4 GiB + 4097 bytes")
    os.remove(output)


def headered_65535_squared(tool, scratch, generator):
    side = 65535
    cells_end = 4 + side * side * 2
    length = cells_end + 3  # three trailing bytes, carried through
    # Cells holding 0 gain 5; the 7s and the trailing bytes stay as they are.
    chosen = {4: 7, 4 + 2 * side: 7, 4 * GIB: 7, cells_end - 2: 7, 4 * GIB + 2: 3}
    source = os.path.join(scratch, "headered.map")
    output = os.path.join(scratch, "headered.out")
    make_sparse(source, length, {**cells_at({0: side, 2: side, **chosen}), cells_end: b"\x00\x00\x00"})
    run_tool(tool, "-m", source, output, "5", "0")
    os.remove(source)
    nudge = cell_pass(2, "-m", 5, 0)

    def expected(offset):
        if offset in (0, 2):
            return side
        if offset >= cells_end:
            return 0
        return nudge(chosen.get(offset, 0))

    offsets = sorted(set(chosen) | {0, 2, cells_end - 4, cells_end, cells_end + 1, cells_end + 2, 4 * GIB - 2} |
                     {4 + generator.randrange(0, side * side) * 2 for _ in range(SAMPLES)})
    check(output, length, expected, offsets, "-m over a headered 65535 x 65535 map")
    os.remove(output)


def main():
    options, _ = parse_programs(lambda parser: parser.add_argument("--scratch", required=True), programs=["cellnudge"],
                                strict=True)
    scratch = os.path.join(os.path.abspath(options.scratch), "bigmap-scratch")
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    # The largest output, plus room for the sparse input and to spare.
    needed = 8 * GIB + 2 * GIB
    free = shutil.disk_usage(scratch).free
    if free < needed:
        print(f"skipped: {free / GIB:.1f} GiB free in {scratch}, these maps need {needed / GIB:.0f} GiB")
        return SKIPPED
    generator = random.Random(4)
    try:
        headerless_past_4_gib(TOOLS["cellnudge"], scratch, generator)
        headered_65535_squared(TOOLS["cellnudge"], scratch, generator)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
