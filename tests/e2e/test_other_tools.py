#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The ways docs/maps.md gives to open a map in GDAL (a VRT, and a function
that writes one) and in numpy (numpy.memmap), run as the document shows them
on the example maps, and held against the cells read from the bytes here.

Each part is skipped, saying what is missing, where GDAL's Python bindings
or numpy are not installed.
"""

import argparse
import contextlib
import os
import re
import shutil
import struct
import subprocess
import sys
import unittest

from scratch import ScratchCase

OPTIONS = {}

try:
    import numpy
except ImportError:
    numpy = None
try:
    from osgeo import gdal
except ImportError:
    gdal = None

SECTION = "## Opening a map in GDAL and numpy"


def section_blocks(language):
    """The code blocks in language of the document's section on other tools."""
    with open(os.path.join(OPTIONS["source"], "docs", "maps.md"), encoding="utf-8") as document:
        text = document.read()
    start = text.index(SECTION)
    end = text.find("\n## ", start + len(SECTION))
    section = text[start:end if end >= 0 else len(text)]
    return re.findall(rf"```{language}\n(.*?)```", section, re.DOTALL)


def cells(data, cell_bytes, offset, width, height):
    """The rows of a map's cells, read from its bytes."""
    form = "<H" if cell_bytes == 2 else "B"
    return [[struct.unpack_from(form, data, offset + (row * width + column) * cell_bytes)[0]
             for column in range(width)] for row in range(height)]


# (name, cell bytes, headered, shape where it has no header)
LAYOUTS = [("elevation.map", 2, True, None), ("valley.map", 1, True, None), ("heights.raw", 2, False, (240, 240)),
           ("mask.raw", 1, False, (4, 4))]


class OtherToolsCase(ScratchCase):
    PREFIX = "cellnudge-tools-"

    def setUp(self):
        super().setUp()
        examples = os.path.join(OPTIONS["source"], "examples")
        for name in ("elevation.map", "valley.map", "mask.raw"):
            shutil.copy(os.path.join(examples, name), self.path(name))
        # As the document makes it.
        subprocess.run("tail -c +5 elevation.map > heights.raw", shell=True, cwd=self.dir, check=True)

    def expected(self, name, cell_bytes, headered, shape):
        data = self.read(name)
        if headered:
            width, height = struct.unpack_from("<HH" if cell_bytes == 2 else "BB", data)
            return cells(data, cell_bytes, 2 * cell_bytes, width, height)
        height, width = shape
        return cells(data, cell_bytes, 0, width, height)

    @contextlib.contextmanager
    def in_scratch(self):
        """The document's code runs where the maps are, as a reader runs it."""
        here = os.getcwd()
        os.chdir(self.dir)
        try:
            yield
        finally:
            os.chdir(here)

    def run_in_scratch(self, code):
        names = {}
        with self.in_scratch():
            exec(code, names)
        return names


class GdalTest(OtherToolsCase):
    @unittest.skipIf(gdal is None, "GDAL's Python bindings (python3-gdal) are not installed")
    def test_the_vrt_and_the_function_open_each_layout(self):
        (xml,) = section_blocks("xml")
        (function,) = [block for block in section_blocks("python") if "def map_vrt" in block]
        map_vrt = self.run_in_scratch(function)["map_vrt"]
        with self.in_scratch():
            self.assertEqual(map_vrt("elevation.map", 2, True), xml)
        self.write("elevation.vrt", xml.encode())
        opened = gdal.Open(self.path("elevation.vrt"))
        self.assertEqual(opened.ReadAsArray().tolist(), self.expected("elevation.map", 2, True, None))
        for name, cell_bytes, headered, shape in LAYOUTS:
            with self.subTest(name):
                size = {} if headered else {"width": shape[1], "height": shape[0]}
                with self.in_scratch():
                    vrt = map_vrt(name, cell_bytes, headered, **size)
                self.write(name + ".vrt", vrt.encode())
                data = gdal.Open(self.path(name + ".vrt")).ReadAsArray().tolist()
                self.assertEqual(data, self.expected(name, cell_bytes, headered, shape))
        # A header that promises more than the file holds: the cells missing
        # read as 0.
        self.write("short.map", bytes([3, 2, 7, 9]))
        with self.in_scratch():
            self.write("short.vrt", map_vrt("short.map", 1, True).encode())
        self.assertEqual(gdal.Open(self.path("short.vrt")).ReadAsArray().tolist(), [[7, 9, 0], [0, 0, 0]])


class NumpyTest(OtherToolsCase):
    @unittest.skipIf(numpy is None, "numpy (python3-numpy) is not installed")
    def test_the_memmap_lines_map_each_layout(self):
        (lines,) = [block for block in section_blocks("python") if "numpy.memmap" in block]
        names = self.run_in_scratch(lines)
        for variable, (name, cell_bytes, headered, shape) in zip(("elevation", "valley", "heights", "mask"), LAYOUTS):
            with self.subTest(name):
                self.assertEqual(names[variable].tolist(), self.expected(name, cell_bytes, headered, shape))
        # A header that promises more than the file holds is refused.
        self.write("valley.map", bytes([3, 2, 7, 9]))
        with self.assertRaisesRegex(ValueError, "mmap length is greater than file size"):
            self.run_in_scratch(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True, help="the project's source tree")
    options, rest = parser.parse_known_args()
    OPTIONS["source"] = os.path.abspath(options.source)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
