# SPDX-License-Identifier: MIT
"""The maps and the two passes, modelled independently of the programs.

A map is cells of 1 byte (cellnudge8) or 2 bytes (cellnudge), little-endian.
Headered (-i, -m): Width and Height, one cell each, come first, and the pass
visits Width x Height cells after them, or as many whole ones as the file
holds. Headerless (-iw, -mw): it visits every whole cell. Bytes it does not
visit (a trailing partial cell, whatever follows the cells) stay as they
are; an option that is none of the four copies the map unchanged.
"""

import array
import random
import sys

WIDTHS = {"cellnudge": 2, "cellnudge8": 1}
ADDS = ("-i", "-iw")
MATCHES = ("-m", "-mw")
HEADERED = ("-i", "-m")


def cells16(*values):
    """16-bit cells of these values, little-endian."""
    return b"".join(value.to_bytes(2, "little") for value in values)


def with_header16(width, height, body):
    """A 16-bit map: its header (Width, Height), then body's bytes as they are."""
    return cells16(width, height) + bytes(body)


def headered16(width, height, cells):
    """A 16-bit map with its header, holding these cells."""
    return with_header16(width, height, cells16(*cells))


def cell_pass(width, option, amount, match=0):
    """What a pass makes of one cell's value: -i and -iw add amount, wrapping;
    -m and -mw add it to a cell that holds match. None for any other option,
    which changes no cell."""
    mask = (1 << (8 * width)) - 1
    if option in ADDS:
        return lambda value: (value + amount) & mask
    if option in MATCHES:
        return lambda value: (value + amount) & mask if value == match else value
    return None


def visited(data, width, option):
    """The offset of the first cell that a pass visits, and how many it visits."""
    if option in HEADERED:
        fields = [int.from_bytes(data[offset:offset + width], "little") for offset in (0, width)]
        first, count = 2 * width, fields[0] * fields[1]
    else:
        first, count = 0, len(data) // width
    return first, max(0, min(count, (len(data) - first) // width))


def passed(data, width, option, amount, match=0):
    """The map that a run of option with these parameters writes."""
    rule = cell_pass(width, option, amount, match)
    if rule is None:
        return bytes(data)
    first, count = visited(data, width, option)
    end = first + count * width
    if width == 1:
        cells = data[first:end].translate(bytes(rule(value) for value in range(256)))
    else:
        values = array.array("H", data[first:end])
        if sys.byteorder == "big":
            values.byteswap()
        values = array.array("H", map(rule, values))
        if sys.byteorder == "big":
            values.byteswap()
        cells = values.tobytes()
    return bytes(data[:first]) + cells + bytes(data[end:])


def shifted(data, amount):
    """cellnudge8 -iw with this amount."""
    return passed(data, 1, "-iw", amount)


def random_map(seed, length, block=None):
    """length random bytes from seed; or, where block is given, one random
    block of that many bytes repeated to length (whole blocks only), quicker
    to make and to compare for a large map."""
    generator = random.Random(seed)
    if block is None:
        return generator.randbytes(length)
    piece = generator.randbytes(block)
    return piece * (length // len(piece))
