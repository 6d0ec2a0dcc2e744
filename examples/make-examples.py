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
  elevation.map
               headered, 16-bit cells (cellnudge): the same valley's heights
               in metres, 0 at the river
  elevation.png, elevation-raised.png
               pictures of it before and after
               `cellnudge -i elevation.map raised.map 600`, with a legend of
               the heights' colours

The pictures after a run are of what the programs themselves wrote: the
script runs cellnudge and cellnudge8 (--cellnudge, --cellnudge8, else the ones
on PATH, else those in build/release). The pictures need Pillow (Debian's
python3-pil).

With --check, makes all of them in a scratch directory instead and fails if
any differs from the file here, byte for byte. With --render MAP PNG, draws
any headered map, such as one made by a run: 8-bit cells as zones, 16-bit
cells as heights in metres (--cells 8 or 16; else the cell width whose
header fits the file best).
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


def elevation():
    """The valley's heights in metres, 0 (the river) to about 3900, as a
    headered map of 16-bit cells."""
    cells = [VALLEY_SIZE, VALLEY_SIZE]
    for y in range(VALLEY_SIZE):
        for x in range(VALLEY_SIZE):
            cells.append(max(0, int((valley_height(x, y) - 0.36) * 4000)))
    return cells16(*cells)


def valley():
    thresholds = ((0.36, WATER), (0.40, SAND), (0.62, MEADOW), (0.82, FOREST), (0.97, ROCK))
    cells = bytearray([VALLEY_SIZE, VALLEY_SIZE])
    for y in range(VALLEY_SIZE):
        for x in range(VALLEY_SIZE):
            height = valley_height(x, y)
            cells.append(next((zone for limit, zone in thresholds if height < limit), SNOW))
    return bytes(cells)


def pillow_image():
    try:
        from PIL import Image
    except ImportError:
        # Debian's python3-pil serves /usr/bin/python3, which may not be the
        # python3 that this script was started with.
        sys.exit(f"drawing a map needs Pillow, which {sys.executable} does not have: "
                 "install Debian's python3-pil and run the script with /usr/bin/python3")
    return Image


def png_bytes(image):
    # No text chunks and a fixed compression: the same map gives the same bytes.
    with tempfile.SpooledTemporaryFile() as out:
        image.save(out, "PNG", optimize=False, compress_level=9)
        out.seek(0)
        return out.read()


def header_cells(map_bytes, cell_bytes):
    """Width, height and the cells of a headered map of CELL_BYTES-wide cells."""
    width = int.from_bytes(map_bytes[0:cell_bytes], "little")
    height = int.from_bytes(map_bytes[cell_bytes:2 * cell_bytes], "little")
    start = 2 * cell_bytes
    cells = map_bytes[start:start + width * height * cell_bytes]
    if len(cells) < width * height * cell_bytes:
        raise SystemExit(f"the header promises {width} x {height} cells of {8 * cell_bytes} bits, "
                         f"the map holds {len(map_bytes[start:]) // cell_bytes}: is it a map of the other cell width?")
    if width * height == 0:
        raise SystemExit(f"the header ({width} x {height}) leaves no cell to draw")
    return width, height, cells


def guess_cell_bits(map_bytes):
    """The cell width whose header covers the most of the file without
    promising more than it holds: 8 or 16."""
    best, covered = 8, -1
    for bits in (8, 16):
        size = bits // 8
        if len(map_bytes) < 2 * size:
            continue
        width = int.from_bytes(map_bytes[0:size], "little")
        height = int.from_bytes(map_bytes[size:2 * size], "little")
        length = (2 + width * height) * size
        if length <= len(map_bytes) and length > covered:
            best, covered = bits, length
    return best


def render(map_bytes, scale=2):
    """A PNG of a headered map of 8-bit cells, each cell a SCALE x SCALE square
    in its zone's colour (a grey by value for the others)."""
    Image = pillow_image()
    width, height, cells = header_cells(map_bytes, 1)
    palette = []
    for value in range(256):
        palette += COLOURS.get(value, (value, value, value))
    image = Image.frombytes("P", (width, height), bytes(cells))
    image.putpalette(palette)
    return png_bytes(image.resize((width * scale, height * scale), Image.NEAREST))


# The colours of heights in metres, between these stops, for 16-bit maps;
# 0 is water, and every height from the last stop up is its colour.
HEIGHT_STOPS = ((1, (64, 128, 72)), (600, (150, 196, 106)), (1400, (226, 206, 136)),
                (2200, (164, 116, 76)), (3200, (150, 146, 142)), (4000, (246, 246, 250)))
HEIGHT_WATER = (46, 98, 170)
LEGEND_TOP = 4000


def height_colour(metres):
    if metres == 0:
        return HEIGHT_WATER
    if metres <= HEIGHT_STOPS[0][0]:
        return HEIGHT_STOPS[0][1]
    for (low, low_colour), (high, high_colour) in zip(HEIGHT_STOPS, HEIGHT_STOPS[1:]):
        if metres < high:
            # Integer arithmetic, so that every machine draws the same bytes.
            return tuple(a + (b - a) * (metres - low) // (high - low) for a, b in zip(low_colour, high_colour))
    return HEIGHT_STOPS[-1][1]


# Digits and "m" for the legend, 3 x 5 pixels each: no font needed.
GLYPHS = {
    "0": ("111", "101", "101", "101", "111"), "1": ("010", "110", "010", "010", "111"),
    "2": ("111", "001", "111", "100", "111"), "3": ("111", "001", "111", "001", "111"),
    "4": ("101", "101", "111", "001", "001"), "5": ("111", "100", "111", "001", "111"),
    "6": ("111", "100", "111", "101", "111"), "7": ("111", "001", "001", "001", "001"),
    "8": ("111", "101", "111", "101", "111"), "9": ("111", "101", "111", "001", "111"),
    "m": ("000", "000", "111", "111", "101"), " ": ("000", "000", "000", "000", "000"),
}


def draw_text(pixels, left, top, text, pixel=2, colour=(0, 0, 0)):
    for index, character in enumerate(text):
        for row, bits in enumerate(GLYPHS[character]):
            for column, bit in enumerate(bits):
                if bit == "1":
                    x, y = left + (index * 4 + column) * pixel, top + row * pixel
                    for dy in range(pixel):
                        for dx in range(pixel):
                            pixels[x + dx, y + dy] = colour


def render16(map_bytes, scale=2):
    """A PNG of a headered map of 16-bit heights in metres, each cell a
    SCALE x SCALE square in the colour of its height, with a legend of the
    colours from 0 (water) to 4000 m below it."""
    Image = pillow_image()
    width, height, cells = header_cells(map_bytes, 2)
    colours = bytearray()
    for index in range(width * height):
        colours += bytes(height_colour(int.from_bytes(cells[2 * index:2 * index + 2], "little")))
    drawn = Image.frombytes("RGB", (width, height), bytes(colours)).resize((width * scale, height * scale),
                                                                           Image.NEAREST)
    legend_height, bar_left, bar_width = 36, 16, max(width * scale - 48, 100)
    image = Image.new("RGB", (max(width * scale, bar_width + 48), height * scale + legend_height), (255, 255, 255))
    image.paste(drawn, (0, 0))
    pixels = image.load()
    top = height * scale + 6
    for x in range(bar_width):
        colour = height_colour(x * LEGEND_TOP // (bar_width - 1))
        for y in range(top, top + 10):
            pixels[bar_left + x, y] = colour
    for metres in range(0, LEGEND_TOP + 1, 1000):
        x = bar_left + metres * (bar_width - 1) // LEGEND_TOP
        for y in range(top + 10, top + 14):
            pixels[x, y] = (0, 0, 0)
        label = f"{metres} m" if metres == LEGEND_TOP else str(metres)
        draw_text(pixels, max(0, x - len(label) * 4), top + 16, label)
    return png_bytes(image)


def find_program(name, given):
    candidates = [given] if given else [shutil.which(name),
                                        os.path.join(HERE, "..", "build", "release", name),
                                        os.path.join(HERE, "..", "build", "tools", name)]
    for candidate in candidates:
        if candidate and os.access(candidate, os.X_OK):
            return os.path.abspath(candidate)
    sys.exit(f"no {name} to make the pictures after a run with: build it (cmake --preset tools && "
             f"cmake --build --preset tools) or name it with --{name}")


def run_on_copy(program, directory, source, arguments):
    """What PROGRAM writes from DIRECTORY/SOURCE with ARGUMENTS after the two paths."""
    with tempfile.TemporaryDirectory() as scratch:
        shutil.copy(os.path.join(directory, source), scratch)
        subprocess.run([program, arguments[0], source, "out.map", *arguments[1:]], cwd=scratch, check=True)
        with open(os.path.join(scratch, "out.map"), "rb") as handle:
            return handle.read()


def make_all(directory, cellnudge, cellnudge8):
    """Writes every example into DIRECTORY; returns the names written."""
    written = {}
    for name, make in (("terrain.map", terrain), ("zones.map", zones), ("mask.raw", mask), ("valley.map", valley),
                       ("elevation.map", elevation)):
        written[name] = make()
    for name, data in written.items():
        with open(os.path.join(directory, name), "wb") as handle:
            handle.write(data)
    farmed = run_on_copy(cellnudge8, directory, "valley.map", ["-m", "5", "3"])
    raised = run_on_copy(cellnudge, directory, "elevation.map", ["-i", "600"])
    pictures = {"valley.png": render(written["valley.map"]), "valley-farmed.png": render(farmed),
                "elevation.png": render16(written["elevation.map"]), "elevation-raised.png": render16(raised)}
    for name, data in pictures.items():
        with open(os.path.join(directory, name), "wb") as handle:
            handle.write(data)
    written.update(pictures)
    return written


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true", help="fail if a file here differs from what it would make")
    parser.add_argument("--cellnudge", help="the program that makes the raised elevation picture")
    parser.add_argument("--cellnudge8", help="the program that makes the farmed valley picture")
    parser.add_argument("--render", nargs=2, metavar=("MAP", "PNG"), help="draw MAP into PNG, and nothing else")
    parser.add_argument("--cells", type=int, choices=(8, 16),
                        help="the map's cell width for --render (else the one whose header fits the file best)")
    options = parser.parse_args()
    if options.render:
        source, target = options.render
        with open(source, "rb") as handle:
            map_bytes = handle.read()
        bits = options.cells or guess_cell_bits(map_bytes)
        data = render16(map_bytes) if bits == 16 else render(map_bytes)
        with open(target, "wb") as handle:
            handle.write(data)
        return 0
    cellnudge = find_program("cellnudge", options.cellnudge)
    cellnudge8 = find_program("cellnudge8", options.cellnudge8)
    if not options.check:
        for name, data in make_all(HERE, cellnudge, cellnudge8).items():
            print(f"{name}: {len(data)} bytes")
        return 0
    with tempfile.TemporaryDirectory() as scratch:
        stale = []
        for name, data in make_all(scratch, cellnudge, cellnudge8).items():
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
