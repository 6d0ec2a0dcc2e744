#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Hostile command lines: each must end cleanly, never crash and never hang.

A clean end is either the right result, or "File open error." with status 1
and nothing changed on disk.
"""

import os
import subprocess
import sys
import threading
import unittest

from programs import FAILURE, TOOLS, parse_programs
from runner import start
from scratch import ScratchCase

MAP = bytes([2, 0, 1, 0, 7, 0, 9, 0, 0xFF])
# cellnudge -iw with PARAM1 1 over MAP.
MAP_PLUS_ONE = bytes([3, 0, 2, 0, 8, 0, 10, 0, 0xFF])
TIMEOUT = 30
PATH_MAX = os.pathconf("/", "PC_PATH_MAX")
NAME_MAX = os.pathconf("/", "PC_NAME_MAX")


class BadInputCase(ScratchCase):
    PREFIX = "cellnudge-bad-"
    BYTES_PATHS = True

    def start(self, *args, tool="cellnudge"):
        return start([TOOLS[tool].encode(), *args], cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def finish(self, process, what):
        """Waits for a started run to end, failing the test if it hangs."""
        try:
            stdout, stderr = process.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            self.fail(f"the run hung {what}")
        return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)

    def run_tool(self, *args, tool="cellnudge"):
        return self.finish(self.start(*args, tool=tool), f"with {args!r}")

    def assertClean(self, result, status, stdout=b""):
        self.assertGreaterEqual(result.returncode, 0, f"ended by signal {-result.returncode}")
        self.assertEqual((result.returncode, result.stdout), (status, stdout), result.stderr)
        self.assertEqual(result.stderr, b"")


# (name, INPUT, OUTPUT): each must succeed, OUTPUT being the map plus one.
GOOD_PATHS = [
    ("spaces", b"my map.raw", b"the new map.raw"),
    ("leading spaces", b"  in", b" out"),
    ("leading dash", b"-in", b"-out"),
    ("lone dash", b"-", b"--"),
    ("dash option look-alike", b"-iw", b"-h"),
    ("not UTF-8", b"\xff\xfe map \xc3", b"\x80out\xed\xa0\x80"),
    ("newline and tab", b"in\nmap", b"out\tmap"),
    ("longest name", b"in", b"n" * NAME_MAX),
    ("long path within the limit", b"in", b"/".join([b"."] * ((PATH_MAX - 300) // 2)) + b"/out"),
]


class GoodPathTest(BadInputCase):
    def test_unusual_but_valid_paths(self):
        for name, input_path, output_path in GOOD_PATHS:
            with self.subTest(name):
                self.write(input_path, MAP)
                self.assertClean(self.run_tool(b"-iw", input_path, output_path, b"1"), 0)
                self.assertEqual(self.read(output_path), MAP_PLUS_ONE)
                self.assertEqual(self.read(input_path), MAP)
                self.assertEqual(self.listing(), sorted({input_path, os.path.basename(output_path)}))
                os.remove(self.path(input_path))
                os.remove(self.path(output_path))
        print(f"\n{len(GOOD_PATHS)} unusual paths: each run succeeded", flush=True)


too_long = b"/".join([b"d"] * (PATH_MAX // 2 + 10))
# (name, INPUT, OUTPUT): each must fail whole, leaving the directory as it was.
BAD_PATHS = [
    ("empty INPUT", b"", b"out"),
    ("empty OUTPUT", b"in", b""),
    ("both empty", b"", b""),
    ("INPUT longer than PATH_MAX", too_long, b"out"),
    ("OUTPUT longer than PATH_MAX", b"in", too_long),
    ("OUTPUT longer than PATH_MAX, same start as INPUT", b"in", b"in" + b"/" * PATH_MAX + b"x"),
    ("INPUT name longer than NAME_MAX", b"i" * (NAME_MAX + 1), b"out"),
    ("OUTPUT name longer than NAME_MAX", b"in", b"o" * (NAME_MAX + 1)),
    ("OUTPUT through a file", b"in", b"in/out"),
    ("INPUT through a file", b"in/x", b"out"),
    ("OUTPUT in a missing directory, trailing slash", b"in", b"out/"),
    ("OUTPUT the current directory", b"in", b"."),
    ("OUTPUT the root directory", b"in", b"/"),
    ("INPUT the current directory", b".", b"out"),
]


class BadPathTest(BadInputCase):
    def test_bad_paths_fail_whole(self):
        for name, input_path, output_path in BAD_PATHS:
            for tool in ("cellnudge", "cellnudge8"):
                with self.subTest(name, tool=tool):
                    self.write(b"in", MAP)
                    self.assertClean(self.run_tool(b"-iw", input_path, output_path, b"1", tool=tool), 1, FAILURE)
                    self.assertEqual(self.read(b"in"), MAP)
                    self.assertEqual(self.listing(), [b"in"])
        print(f"\n{2 * len(BAD_PATHS)} bad paths: each run failed whole", flush=True)

    def test_options_and_parameters_that_are_not_utf8(self):
        self.write(b"in", MAP)
        # Not one of the four options: a copy.
        self.assertClean(self.run_tool(b"-i\xff", b"in", b"out", b"1"), 0)
        self.assertEqual(self.read(b"out"), MAP)
        # A parameter with no digits is 0; one that stops early keeps its digits.
        self.assertClean(self.run_tool(b"-iw", b"in", b"out", b"\xff\xfe"), 0)
        self.assertEqual(self.read(b"out"), MAP)
        self.assertClean(self.run_tool(b"-iw", b"in", b"out", b"1\xff"), 0)
        self.assertEqual(self.read(b"out"), MAP_PLUS_ONE)
        self.assertClean(self.run_tool(b"-mw", b"in", b"out", b"1", b"7\x80"), 0)
        self.assertEqual(self.read(b"out"), bytes([2, 0, 1, 0, 8, 0, 9, 0, 0xFF]))


class SpecialFileTest(BadInputCase):
    def test_fifo_input_whose_writer_closes_at_once(self):
        for tool, option in (("cellnudge", b"-iw"), ("cellnudge8", b"-i"), ("cellnudge", b"-m")):
            with self.subTest(tool=tool, option=option):
                os.mkfifo(self.path(b"fifo"))
                process = self.start(option, b"fifo", b"out", b"1", tool=tool)
                # Opening for writing waits for the run to open its end; closing
                # then hands it an empty input.
                opened = threading.Event()

                def open_and_close():
                    with open(self.path(b"fifo"), "wb"):
                        opened.set()

                writer = threading.Thread(target=open_and_close, daemon=True)
                writer.start()
                result = self.finish(process, "on a FIFO with no writer")
                writer.join(TIMEOUT)
                self.assertTrue(opened.is_set())
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
                self.assertEqual(self.read(b"out"), b"")
                os.remove(self.path(b"fifo"))
                os.remove(self.path(b"out"))

    def test_fifo_output_is_written_directly(self):
        self.write(b"in", MAP)
        os.mkfifo(self.path(b"fifo"))
        process = self.start(b"-iw", b"in", b"fifo", b"1")
        received = []
        reader = threading.Thread(target=lambda: received.append(self.read(b"fifo")), daemon=True)
        reader.start()
        result = self.finish(process, "on a FIFO output")
        reader.join(TIMEOUT)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
        self.assertEqual(received, [MAP_PLUS_ONE])
        self.assertEqual(self.listing(), [b"fifo", b"in"])

    def test_null_device_as_input_and_output(self):
        self.assertClean(self.run_tool(b"-i", b"/dev/null", b"out", b"1"), 0)
        self.assertEqual(self.read(b"out"), b"")
        self.write(b"in", MAP)
        self.assertClean(self.run_tool(b"-iw", b"in", b"/dev/null", b"1"), 0)
        self.assertEqual(self.listing(), [b"in", b"out"])


def main():
    _, rest = parse_programs()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
