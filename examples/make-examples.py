#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes the example maps in this directory, and the pictures of the larger one.

  terrain.map  headered, 16-bit cells (cellnudge): a 4 x 3 height map and two
               trailing bytes that are not cells
  zones.map    headered, 8-bit cells (cellnudge8): a 6 x 4 map of zone numbers
  mask.raw     headerless, 8-bit cells (cellnudge8 -iw/-mw): 16 cells
  valley.map   headered, 8-bit cells (cellnudge8): a 240 x 240 valley whose
               cells are land zones, 1 water to 6 snow
  valley.png   a picture of valley.map
  valley-farmed.png
               a picture of what `cellnudge8 -m valley.map farmed.map 5 3`
               makes of it: every meadow cell (3) becomes farmland (8)

The second picture is of what the program itself wrote: the script runs
cellnudge8 (--cellnudge8, else the one on PATH, else build/release/cellnudge8).
The pictures need Pillow (Debian's python3-pil).

With --check, makes all of them in a scratch directory instead and fails if
any differs from the file here, byte for byte. With --render MAP PNG, draws
any headered map of 8-bit cells, such as one made by a run.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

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


# The valley's zones, and the colour each zone number is drawn in. 8 is the
# zone that the README's run makes out of meadow.
WATER, SAND, MEADOW, FOREST, ROCK, SNOW, FARMLAND = 1, 2, 3, 4, 5, 6, 8
COLOURS = {
    WATER: (46, 98, 170),
    SAND: (224, 206, 142),
    MEADOW: (138, 192, 92),
    FOREST: (40, 104, 52),
    ROCK: (128, 118, 108),
    SNOW: (244, 244, 250),
    FARMLAND: (232, 178, 44),
}
VALLEY_SIZE = 240  # A header cell of 8 bits allows 255 at most.


def lattice(ix, iy, seed):
    """A value in [0, 1) for each lattice point, from an integer hash: the same
    on every machine, unlike a library's random numbers may be."""
    h = (ix * 374761393 + iy * 668265263 + seed * 2147483647) & 0xFFFFFFFF
    h = ((h ^ (h >> 13)) * 1274126177) & 0xFFFFFFFF
    return (h ^ (h >> 16)) / 4294967296.0


def value_noise(x, y, seed):
    ix, iy = int(x), int(y)
    fx, fy = x - ix, y - iy
    # Smoothstep: plain arithmetic, so that every machine rounds it alike.
    sx, sy = fx * fx * (3 - 2 * fx), fy * fy * (3 - 2 * fy)
    top = lattice(ix, iy, seed) * (1 - sx) + lattice(ix + 1, iy, seed) * sx
    bottom = lattice(ix, iy + 1, seed) * (1 - sx) + lattice(ix + 1, iy + 1, seed) * sx
    return top * (1 - sy) + bottom * sy


def valley_height(x, y):
    """Heights in about [0, 1]: mountains on two sides of a river valley that
    runs from the top left corner to the bottom right one."""
    u, v = x / VALLEY_SIZE, y / VALLEY_SIZE
    rough = 0.0
    for octave, weight in ((4, 0.45), (8, 0.25), (16, 0.18), (32, 0.12)):
        rough += weight * value_noise(u * octave, v * octave, octave)
    across = abs(u - v + 0.25 * (value_noise(u * 3, v * 3, 99) - 0.5))
    return 0.75 * rough + 1.0 * across - 0.08


def valley():
    thresholds = ((0.36, WATER), (0.40, SAND), (0.62, MEADOW), (0.82, FOREST), (0.97, ROCK))
    cells = bytearray([VALLEY_SIZE, VALLEY_SIZE])
    for y in range(VALLEY_SIZE):
        for x in range(VALLEY_SIZE):
            height = valley_height(x, y)
            cells.append(next((zone for limit, zone in thresholds if height < limit), SNOW))
    return bytes(cells)


def render(map_bytes, scale=2):
    """A PNG of a headered map of 8-bit cells, each cell a SCALE x SCALE square
    in its zone's colour (a grey by value for the others)."""
    try:
        from PIL import Image
    except ImportError:
        # Debian's python3-pil serves /usr/bin/python3, which may not be the
        # python3 that this script was started with.
        sys.exit(f"drawing a map needs Pillow, which {sys.executable} does not have: "
                 "install Debian's python3-pil and run the script with /usr/bin/python3")

    width, height = map_bytes[0], map_bytes[1]
    cells = map_bytes[2:2 + width * height]
    if len(cells) < width * height:
        raise ValueError(f"the header promises {width} x {height} cells, the map holds {len(cells)}")
    palette = []
    for value in range(256):
        palette += COLOURS.get(value, (value, value, value))
    image = Image.frombytes("P", (width, height), bytes(cells))
    image.putpalette(palette)
    image = image.resize((width * scale, height * scale), Image.NEAREST)
    # No text chunks and a fixed compression: the same map gives the same bytes.
    with tempfile.SpooledTemporaryFile() as out:
        image.save(out, "PNG", optimize=False, compress_level=9)
        out.seek(0)
        return out.read()


def find_cellnudge8(given):
    candidates = [given] if given else [shutil.which("cellnudge8"),
                                        os.path.join(HERE, "..", "build", "release", "cellnudge8"),
                                        os.path.join(HERE, "..", "build", "tools", "cellnudge8")]
    for candidate in candidates:
        if candidate and os.access(candidate, os.X_OK):
            return os.path.abspath(candidate)
    sys.exit("no cellnudge8 to make the second picture with: build it (cmake --preset tools && "
             "cmake --build --preset tools) or name it with --cellnudge8")


def make_all(directory, cellnudge8):
    """Writes every example into DIRECTORY; returns the names written."""
    written = {}
    for name, make in (("terrain.map", terrain), ("zones.map", zones), ("mask.raw", mask), ("valley.map", valley)):
        written[name] = make()
    for name, data in written.items():
        with open(os.path.join(directory, name), "wb") as handle:
            handle.write(data)
    with tempfile.TemporaryDirectory() as scratch:
        shutil.copy(os.path.join(directory, "valley.map"), scratch)
        subprocess.run([cellnudge8, "-m", "valley.map", "farmed.map", "5", "3"], cwd=scratch, check=True)
        with open(os.path.join(scratch, "farmed.map"), "rb") as handle:
            farmed = handle.read()
    pictures = {"valley.png": render(written["valley.map"]), "valley-farmed.png": render(farmed)}
    for name, data in pictures.items():
        with open(os.path.join(directory, name), "wb") as handle:
            handle.write(data)
    written.update(pictures)
    return written


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true", help="fail if a file here differs from what it would make")
    parser.add_argument("--cellnudge8", help="the program that makes the second picture")
    parser.add_argument("--render", nargs=2, metavar=("MAP", "PNG"), help="draw MAP into PNG, and nothing else")
    options = parser.parse_args()
    if options.render:
        source, target = options.render
        with open(source, "rb") as handle:
            data = render(handle.read())
        with open(target, "wb") as handle:
            handle.write(data)
        return 0
    cellnudge8 = find_cellnudge8(options.cellnudge8)
    if not options.check:
        for name, data in make_all(HERE, cellnudge8).items():
            print(f"{name}: {len(data)} bytes")
        return 0
    with tempfile.TemporaryDirectory() as scratch:
        stale = []
        for name, data in make_all(scratch, cellnudge8).items():
            try:
                with open(os.path.join(HERE, name), "rb") as handle:
                    if handle.read() != data:
                        stale.append(name)
            except FileNotFoundError:
                stale.append(f"{name} (missing)")
    if stale:
        print(f"out of date: {', '.join(stale)}; run {os.path.relpath(__file__)}", file=sys.stderr)
        return 1
    print("the example maps and pictures here are the ones the script makes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
