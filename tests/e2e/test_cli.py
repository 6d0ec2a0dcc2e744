#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""End-to-end tests: the two built programs, run as a user runs them.

Each case gives the arguments, the input bytes, and what must come out:
exit status, standard output and the output file's bytes.
"""

import os
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest

from cells import cells16, passed
from programs import (FAILURE, RUNNER, TOOLS, WINDOWS, needs_extras, parse_programs, posix_only,
                      replaces_existing_output)
from runner import run, start
from scratch import ScratchCase

USAGE_LINES = [
    "   -i: increase map cells by PARAM1",
    "   -m: increase PARAM1 cells by PARAM2",
    "   -iw: increase map cells by PARAM1 (map without header)",
    "   -mw: increase PARAM1 cells by PARAM2 (map without header)",
]


def usage(name):
    lines = [f"USAGE: {name} [OPTION] [INPUT] [OUTPUT] [PARAM1] [PARAM2]"] + USAGE_LINES
    return "".join(line + "\r\n" for line in lines).encode()


class ToolCase(ScratchCase):
    PREFIX = "cellnudge-e2e-"

    def run_tool(self, tool, *args, stdin=None, limit_file_size=None, umask=None):
        return run([*RUNNER, TOOLS[tool], *args], input=stdin, cwd=self.dir, limits={"file_size": limit_file_size},
                   umask=umask)

    def assertRun(self, result, status, stdout):
        self.assertEqual(result.returncode, status, f"stdout: {result.stdout!r} stderr: {result.stderr!r}")
        self.assertBytes(result.stdout, stdout, "standard output")

    def assertFailed(self, result):
        self.assertRun(result, 1, FAILURE)

    def assertDirHolds(self, *names):
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(names))

    def interrupt_run(self, signal_number, existing=True):
        """Sends a signal to a run that is writing its new file; checks that
        the old OUTPUT (where there was one) and nothing else is left, and
        gives the status."""
        if existing:
            self.write("out", b"old output")
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        process = start([*RUNNER, TOOLS["cellnudge"], "-iw", "fifo", "out", "1"], cwd=self.dir, stdout=subprocess.PIPE)
        with open(fifo, "wb") as writer:
            # The run is under way once its new file exists: a named one in
            # the directory, or one without a name among its descriptors.
            writer.write(bytes(4 << 20))
            writer.flush()
            deadline = time.monotonic() + 60
            while not self.new_file_exists(process.pid) and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertTrue(self.new_file_exists(process.pid), "no new file appeared")
            process.send_signal(signal_number)
            process.wait(timeout=60)
            process.stdout.close()
        if existing:
            self.assertBytes(self.read("out"), b"old output")
        os.remove(fifo)
        self.assertDirHolds(*(["out"] if existing else []))
        return process.returncode

    def new_file_exists(self, pid):
        if set(os.listdir(self.dir)) - {"out", "fifo"}:
            return True
        descriptors = f"/proc/{pid}/fd"
        try:
            targets = [os.readlink(os.path.join(descriptors, name)) for name in os.listdir(descriptors)]
        except OSError:
            return False
        return any(target.startswith(self.dir) and target.endswith("(deleted)") for target in targets)


class UsageTest(ToolCase):
    def test_too_few_arguments_print_usage_and_touch_nothing(self):
        for tool, name in (("cellnudge", "CELLNUDGE"), ("cellnudge8", "CELLNUDGE8")):
            for args in ([], ["-i"], ["-i", "in"], ["-i", "in", "out"], ["-iw", "", ""]):
                with self.subTest(tool=tool, args=args):
                    self.assertRun(self.run_tool(tool, *args), 2, usage(name))
                    self.assertDirHolds()

    def test_help_and_version(self):
        for tool, name in (("cellnudge", "CELLNUDGE"), ("cellnudge8", "CELLNUDGE8")):
            for args in (["-h"], ["--help"], ["--help", "in", "out"]):
                with self.subTest(tool=tool, args=args):
                    self.assertRun(self.run_tool(tool, *args), 0, usage(name))
            with self.subTest(tool=tool, args="--version"):
                self.assertRun(self.run_tool(tool, "--version"), 0, f"{tool} 1.0.0\r\n".encode())
        self.assertDirHolds()


class PatternAccidentTest(ToolCase):
    def test_a_parameter_that_names_a_file_refuses_the_run_before_any_file_is_opened(self):
        # `-i *.map 250` in a directory of three maps, and the same with the
        # pattern as PARAM2; every map keeps its bytes and its times.
        maps = {"a.map": bytes([2, 1, 7, 9]), "b.map": bytes([1, 1, 5]), "c.map": bytes([1, 1, 6])}
        for tool in ("cellnudge", "cellnudge8"):
            for args in (["-i", "a.map", "b.map", "c.map", "250"], ["-m", "a.map", "b.map", "1", "c.map"],
                         ["-iw", "a.map", "b.map", "1", "c.map", "d"], ["-q", "a.map", "b.map", "c.map"]):
                with self.subTest(tool=tool, args=args):
                    for name, data in maps.items():
                        self.write(name, data)
                        os.utime(self.path(name), (1_000_000_000, 1_000_000_000))
                    self.assertRun(self.run_tool(tool, *args), 2, FAILURE)
                    for name, data in maps.items():
                        self.assertBytes(self.read(name), data, name)
                        self.assertEqual(os.stat(self.path(name)).st_mtime, 1_000_000_000, name)
                    self.assertDirHolds(*maps)

    def test_a_number_or_a_name_of_nothing_is_read_as_ever(self):
        self.write("a.map", bytes([2, 1, 7, 9]))
        self.write("5", b"a file named 5")
        for param, expected in (("5", bytes([2, 1, 12, 14])), ("0x5", bytes([2, 1, 12, 14])),
                                ("nosuch.map", bytes([2, 1, 7, 9]))):
            with self.subTest(param=param):
                self.assertRun(self.run_tool("cellnudge8", "-i", "a.map", "out", param), 0, b"")
                self.assertBytes(self.read("out"), expected)


# (name, tool, arguments after INPUT OUTPUT, input bytes, expected output bytes)
OPTION_CASES = [
    ("i_headered_w3_h2", "cellnudge", ["-i", "in", "out", "1"],
     cells16(3, 2, 1, 2, 3, 4, 5, 65535) + b"\x09\x09\x09",
     cells16(3, 2, 2, 3, 4, 5, 6, 0) + b"\x09\x09\x09"),
    ("i_header_promises_too_much", "cellnudge", ["-i", "in", "out", "2"],
     cells16(100, 100, 1, 2) + b"\x07", cells16(100, 100, 3, 4) + b"\x07"),
    ("i_three_byte_file", "cellnudge", ["-i", "in", "out", "1"], b"\x01\x00\x01", b"\x01\x00\x01"),
    ("i_width_zero", "cellnudge", ["-i", "in", "out", "1"], cells16(0, 5, 1, 2), cells16(0, 5, 1, 2)),
    ("m_adds_param1_to_cells_holding_param2", "cellnudge", ["-m", "in", "out", "5", "7"],
     cells16(2, 2, 7, 5, 7, 12), cells16(2, 2, 12, 5, 12, 12)),
    ("m_four_arguments_matches_zero", "cellnudge", ["-m", "in", "out", "3"],
     cells16(3, 1, 0, 1, 0), cells16(3, 1, 3, 1, 3)),
    ("m_match_out_of_range", "cellnudge", ["-m", "in", "out", "1", "65536"],
     cells16(2, 1, 0, 0), cells16(2, 1, 0, 0)),
    ("m_hex_params", "cellnudge", ["-m", "in", "out", "HFFFF", "0x10"],
     cells16(2, 1, 16, 17), cells16(2, 1, 15, 17)),
    ("iw_odd_length", "cellnudge", ["-iw", "in", "out", "1"], b"\x00\x00\xff\xff\x05", b"\x01\x00\x00\x00\x05"),
    ("iw_empty_file", "cellnudge", ["-iw", "in", "out", "1"], b"", b""),
    ("iw_negative", "cellnudge", ["-iw", "in", "out", "-1"], cells16(0, 7), cells16(65535, 6)),
    ("mw_headerless", "cellnudge", ["-mw", "in", "out", "1", "3"], cells16(3, 3, 2, 3), cells16(4, 4, 2, 4)),
    ("mw_four_arguments", "cellnudge", ["-mw", "in", "out", "9"], cells16(0, 1), cells16(9, 1)),
    ("sixth_argument_ignored", "cellnudge", ["-mw", "in", "out", "1", "3", "extra", "more"],
     cells16(3), cells16(4)),
    ("w8_i", "cellnudge8", ["-i", "in", "out", "10"], bytes([2, 2, 250, 1, 2, 3, 99]),
     bytes([2, 2, 4, 11, 12, 13, 99])),
    ("w8_m", "cellnudge8", ["-m", "in", "out", "5", "7"], bytes([3, 1, 7, 5, 7, 7]), bytes([3, 1, 12, 5, 12, 7])),
    ("w8_iw", "cellnudge8", ["-iw", "in", "out", "h1"], bytes([0, 255, 9]), bytes([1, 0, 10])),
    ("w8_mw", "cellnudge8", ["-mw", "in", "out", "-1", "0"], bytes([0, 1, 0]), bytes([255, 1, 255])),
    ("w8_mw_256_selects_none", "cellnudge8", ["-mw", "in", "out", "1", "256"], bytes([0, 1]), bytes([0, 1])),
]
# An option that is none of the four copies INPUT, whatever its length.
for option in ("-I", "-M", "-x", "iw", "--help", "-i ", ""):
    for tool in ("cellnudge", "cellnudge8"):
        OPTION_CASES.append((f"copy_{tool}_{option!r}", tool, [option, "in", "out", "1", "1"],
                             b"\x02\x00\x01\x00\x05\x00\x06", b"\x02\x00\x01\x00\x05\x00\x06"))


class OptionTest(ToolCase):
    def test_options(self):
        for name, tool, args, data, expected in OPTION_CASES:
            with self.subTest(name):
                self.write("in", data)
                self.assertRun(self.run_tool(tool, *args), 0, b"")
                self.assertBytes(self.read("out"), expected)
                self.assertBytes(self.read("in"), data, "input")
                self.assertDirHolds("in", "out")
                os.remove(self.path("out"))

    def test_same_file_is_rewritten(self):
        for tool in ("cellnudge", "cellnudge8"):
            with self.subTest(tool):
                self.write("map", b"\x01\x02\x03\x04\x05")
                self.assertRun(self.run_tool(tool, "-iw", "map", "map", "1"), 0, b"")
                expected = b"\x02\x02\x04\x04\x05" if tool == "cellnudge" else b"\x02\x03\x04\x05\x06"
                self.assertBytes(self.read("map"), expected)
                self.assertDirHolds("map")

    def test_large_map_crosses_many_blocks(self):
        # Several blocks, with a header promising more cells than there are.
        body = bytes(range(256)) * (3 * 4096 + 7)
        data = cells16(65535, 65535) + body + b"\x01"
        self.write("in", data)
        self.assertRun(self.run_tool("cellnudge", "-i", "in", "out", "257"), 0, b"")
        self.assertBytes(self.read("out"), passed(data, 2, "-i", 257))

    @posix_only("/dev/stdout is a POSIX device name")
    def test_output_to_standard_output(self):
        self.write("in", bytes([4, 5, 6]))
        result = self.run_tool("cellnudge8", "-iw", "in", "/dev/stdout", "1")
        self.assertRun(result, 0, bytes([5, 6, 7]))
        self.assertDirHolds("in")

    @posix_only("/dev/stdin is a POSIX device name")
    def test_input_from_a_pipe(self):
        data = bytes(range(256)) * 5000
        result = self.run_tool("cellnudge8", "-mw", "/dev/stdin", "out", "1", "0", stdin=data)
        self.assertRun(result, 0, b"")
        self.assertBytes(self.read("out"), passed(data, 1, "-mw", 1, 0))


class FailureTest(ToolCase):
    def test_missing_input_creates_no_output(self):
        for tool in ("cellnudge", "cellnudge8"):
            with self.subTest(tool):
                self.assertFailed(self.run_tool(tool, "-i", "missing", "out", "1"))
                self.assertDirHolds()

    def test_empty_input_path(self):
        self.assertFailed(self.run_tool("cellnudge", "-i", "", "out", "1"))
        self.assertDirHolds()

    def test_input_is_a_directory(self):
        os.mkdir(self.path("sub"))
        self.assertFailed(self.run_tool("cellnudge", "-iw", "sub", "out", "1"))
        self.assertDirHolds("sub")

    def test_output_in_a_missing_directory(self):
        self.write("in", b"\x01\x02")
        self.assertFailed(self.run_tool("cellnudge", "-iw", "in", "nowhere/out", "1"))
        self.assertDirHolds("in")

    def test_output_is_a_directory(self):
        self.write("in", b"\x01\x02")
        os.mkdir(self.path("sub"))
        self.assertFailed(self.run_tool("cellnudge", "-iw", "in", "sub", "1"))
        self.assertDirHolds("in", "sub")
        self.assertEqual(os.listdir(self.path("sub")), [])

    @posix_only("/dev/full is a Linux device")
    def test_output_on_a_full_device(self):
        self.write("in", b"\x01\x02")
        self.assertFailed(self.run_tool("cellnudge", "-iw", "in", "/dev/full", "1"))
        self.assertDirHolds("in")

    @posix_only("a pipe that a sleeping writer holds open, and file-size limits, are POSIX")
    def test_a_failure_while_the_pipe_stalls_ends_the_run_at_once(self):
        # The writer sends more than OUTPUT may take, then holds the pipe open
        # without writing: the failure ends the run, which waits for no more.
        writer_code = ("import os, time\nfor _ in range(36):\n    os.write(1, bytes(100000))\n"
                       "time.sleep(60)\n")
        rows = (("a file-size limit", "out", 2 << 20), ("a full device", "/dev/full", None))
        for name, output, limit in rows:
            with self.subTest(name):
                reading, writing = os.pipe()
                writer = subprocess.Popen([sys.executable, "-c", writer_code], stdout=writing)
                os.close(writing)
                try:
                    result = run([*RUNNER, TOOLS["cellnudge"], "-iw", "/dev/stdin", output, "1"], stdin=reading,
                                 cwd=self.dir, limits={"file_size": limit}, timeout=50)
                    self.assertIsNone(writer.poll(), "the writer let go of the pipe first")
                finally:
                    os.close(reading)
                    writer.kill()
                    writer.wait()
                self.assertFailed(result)
                self.assertDirHolds()

    @posix_only("file-size limits (RLIMIT_FSIZE) are POSIX resource limits")
    def test_write_failing_part_way_keeps_both_files(self):
        data = bytes(range(256)) * 8192
        for output_name in ("out", "in"):
            with self.subTest(output=output_name):
                self.write("in", data)
                if output_name == "out":
                    self.write("out", b"old output")
                elif os.path.exists(self.path("out")):
                    os.remove(self.path("out"))
                result = self.run_tool("cellnudge", "-iw", "in", output_name, "1", limit_file_size=300_000)
                self.assertFailed(result)
                self.assertBytes(self.read("in"), data, "input")
                if output_name == "out":
                    self.assertBytes(self.read("out"), b"old output")
                    self.assertDirHolds("in", "out")
                else:
                    self.assertDirHolds("in")


class ReplaceTest(ToolCase):
    def test_existing_output_is_replaced_whole(self):
        # A longer old OUTPUT leaves no tail behind, a shorter one grows.
        for tool, old in (("cellnudge", b"a much longer old output"), ("cellnudge8", b"x")):
            with self.subTest(tool=tool, old=old):
                self.write("in", b"\x01\x02\x03\x04\x05")
                self.write("out", old)
                self.assertRun(self.run_tool(tool, "-iw", "in", "out", "1"), 0, b"")
                expected = b"\x02\x02\x04\x04\x05" if tool == "cellnudge" else b"\x02\x03\x04\x05\x06"
                self.assertBytes(self.read("out"), expected)
                self.assertDirHolds("in", "out")

    @posix_only("the link is a POSIX symbolic link, which Wine shows as the file itself")
    def test_symlinked_output_keeps_the_link_and_replaces_its_target(self):
        self.write("in", bytes([1, 2]))
        os.mkdir(self.path("real"))
        self.write("real/target", b"old")
        os.symlink("real/target", self.path("link"))
        self.assertRun(self.run_tool("cellnudge8", "-iw", "in", "link", "1"), 0, b"")
        self.assertTrue(os.path.islink(self.path("link")))
        self.assertBytes(self.read("real/target"), bytes([2, 3]))
        self.assertDirHolds("in", "link", "real")
        self.assertEqual(os.listdir(self.path("real")), ["target"])

    @posix_only("the link is a POSIX symbolic link, which Wine shows as the file itself")
    def test_dangling_symlinked_output_creates_its_target(self):
        self.write("in", bytes([1]))
        os.symlink("made", self.path("link"))
        self.assertRun(self.run_tool("cellnudge8", "-iw", "in", "link", "1"), 0, b"")
        self.assertTrue(os.path.islink(self.path("link")))
        self.assertBytes(self.read("made"), bytes([2]))

    @posix_only("POSIX permission bits and the umask")
    def test_existing_mode_is_kept_and_new_mode_follows_umask(self):
        self.write("in", bytes([1]))
        self.write("out", b"old", mode=0o640)
        self.assertRun(self.run_tool("cellnudge8", "-iw", "in", "out", "1"), 0, b"")
        self.assertEqual(stat.S_IMODE(os.stat(self.path("out")).st_mode), 0o640)
        self.write("locked", b"old", mode=0o444)
        self.assertRun(self.run_tool("cellnudge8", "-iw", "in", "locked", "1"), 0, b"")
        self.assertEqual(stat.S_IMODE(os.stat(self.path("locked")).st_mode), 0o444)
        self.assertRun(self.run_tool("cellnudge8", "-iw", "in", "new", "1", umask=0o027), 0, b"")
        self.assertEqual(stat.S_IMODE(os.stat(self.path("new")).st_mode), 0o640)

    def test_hard_linked_output_gets_a_file_of_its_own(self):
        self.write("in", bytes([1]))
        self.write("out", b"old")
        os.link(self.path("out"), self.path("other"))
        self.assertRun(self.run_tool("cellnudge8", "-iw", "in", "out", "1"), 0, b"")
        self.assertBytes(self.read("out"), bytes([2]))
        self.assertBytes(self.read("other"), b"old" if replaces_existing_output() else bytes([2]), "the other link")


class DirectWriteTest(ToolCase):
    """Where no temporary file can be made beside OUTPUT, OUTPUT itself is written."""

    def setUp(self):
        super().setUp()
        self.locked = self.path("locked")
        os.mkdir(self.locked)
        self.write("locked/map", b"\x01\x02\x03\x04\x05")
        self.write("locked/old", b"old output")
        # An immutable directory takes no new file, even from root.
        if subprocess.run(["chattr", "+i", self.locked], capture_output=True).returncode != 0:
            self.skipTest("chattr +i is not available here")

    def tearDown(self):
        subprocess.run(["chattr", "-i", self.locked], capture_output=True)
        super().tearDown()

    def test_input_as_output_is_rewritten_in_place(self):
        # Far more than one block, so that a truncating open would lose data not yet read.
        data = bytes(range(256)) * 12289
        subprocess.run(["chattr", "-i", self.locked], check=True)
        self.write("locked/map", data)
        subprocess.run(["chattr", "+i", self.locked], check=True)
        self.assertRun(self.run_tool("cellnudge8", "-iw", "locked/map", "locked/map", "1"), 0, b"")
        self.assertBytes(self.read("locked/map"), passed(data, 1, "-iw", 1))
        self.assertEqual(sorted(os.listdir(self.locked)), ["map", "old"])

    def test_other_output_is_overwritten(self):
        self.assertRun(self.run_tool("cellnudge8", "-iw", "locked/map", "locked/old", "1"), 0, b"")
        self.assertBytes(self.read("locked/old"), b"\x02\x03\x04\x05\x06")
        self.assertEqual(sorted(os.listdir(self.locked)), ["map", "old"])

    def test_new_output_cannot_be_created(self):
        self.assertFailed(self.run_tool("cellnudge8", "-iw", "locked/map", "locked/new", "1"))
        self.assertEqual(sorted(os.listdir(self.locked)), ["map", "old"])


class SignalTest(ToolCase):
    @posix_only("POSIX signals (SIGTERM, SIGINT, SIGHUP)")
    def test_interrupting_signals_remove_the_temporary_file(self):
        for signal_number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=signal_number.name):
                self.assertEqual(self.interrupt_run(signal_number), -signal_number)


# Runs where no cell can change: (name, tool, arguments after INPUT OUTPUT, map header or None).
NO_CHANGE_CASES = [
    ("iw_amount_0", "cellnudge", ["-iw", "0"], None),
    ("iw_amount_65536", "cellnudge", ["-iw", "65536"], None),
    ("iw_amount_minus_65536", "cellnudge", ["-iw", "-65536"], None),
    ("mw_match_65536", "cellnudge", ["-mw", "1", "65536"], None),
    ("mw_match_minus_1", "cellnudge", ["-mw", "1", "-1"], None),
    ("i_width_0", "cellnudge", ["-i", "1"], cells16(0, 9)),
    ("m_height_0", "cellnudge", ["-m", "1", "0"], cells16(9, 0)),
    ("m_amount_0", "cellnudge", ["-m", "0", "0"], cells16(9, 9)),
    ("none_of_the_four", "cellnudge", ["-q", "1", "1"], None),
    ("w8_iw_amount_256", "cellnudge8", ["-iw", "256"], None),
    ("w8_mw_match_256", "cellnudge8", ["-mw", "1", "256"], None),
    ("w8_i_height_0", "cellnudge8", ["-i", "1"], bytes([9, 0])),
    ("w8_none_of_the_four", "cellnudge8", ["-IW", "1"], None),
]


class NoChangeCopyTest(ToolCase):
    """Where no cell can change, OUTPUT is a byte copy of INPUT, made the same safe way."""

    # Several blocks and an odd tail, so that the copy goes on past the first block.
    BODY = bytes((index * 7 + index // 251) & 0xFF for index in range(3 * 1048576 + 5))

    def map_for(self, header):
        return (header or b"") + self.BODY

    def case_args(self, args, input_name, output_name):
        option, *params = args
        return [option, input_name, output_name, *params]

    def test_output_is_the_input_byte_for_byte(self):
        for name, tool, args, header in NO_CHANGE_CASES:
            with self.subTest(name):
                data = self.map_for(header)
                self.write("in", data)
                self.write("out", b"old output")
                os.link(self.path("out"), self.path("other"))
                self.assertRun(self.run_tool(tool, *self.case_args(args, "in", "out")), 0, b"")
                self.assertBytes(self.read("out"), data)
                self.assertBytes(self.read("in"), data, "input")
                # Replaced by a new file: the other name keeps the old bytes.
                kept = b"old output" if replaces_existing_output() else data
                self.assertBytes(self.read("other"), kept, "the other link")
                self.assertDirHolds("in", "out", "other")
                for leftover in ("out", "other"):
                    os.remove(self.path(leftover))

    def test_small_and_empty_maps(self):
        for data in (b"", b"\x05", bytes(range(200))):
            for tool in ("cellnudge", "cellnudge8"):
                with self.subTest(tool=tool, length=len(data)):
                    self.write("in", data)
                    self.assertRun(self.run_tool(tool, "-iw", "in", "out", "0"), 0, b"")
                    self.assertBytes(self.read("out"), data)
                    os.remove(self.path("out"))

    def test_same_file_is_left_untouched(self):
        for name, tool, args, header in NO_CHANGE_CASES:
            with self.subTest(name):
                data = self.map_for(header)
                path = self.write("map", data)
                past = 1_000_000_000_123_456_789
                os.utime(path, ns=(past, past))
                before = os.stat(path)
                os.symlink("map", self.path("link"))
                for output in ("map", "link"):
                    self.assertRun(self.run_tool(tool, *self.case_args(args, "map", output)), 0, b"")
                after = os.stat(path)
                self.assertEqual((after.st_ino, after.st_mtime_ns, after.st_ctime_ns),
                                 (before.st_ino, before.st_mtime_ns, before.st_ctime_ns))
                self.assertBytes(self.read("map"), data)
                self.assertDirHolds("map", "link")
                os.remove(self.path("link"))

    # Maps that hold no whole cell of the job: (tool, arguments after INPUT
    # OUTPUT, the file's bytes).
    NO_CELL_ROWS = [
        ("cellnudge", ["-iw", "5"], b""),
        ("cellnudge", ["-iw", "5"], b"\x07"),
        ("cellnudge", ["-mw", "5", "7"], b"\x07"),
        ("cellnudge", ["-i", "5"], b"\x01\x00\x01"),
        ("cellnudge", ["-m", "5", "0"], b"\x01\x00\x01\x00"),
        ("cellnudge8", ["-iw", "5"], b""),
        ("cellnudge8", ["-mw", "5", "0"], b""),
        ("cellnudge8", ["-i", "5"], b"\x05\x05"),
    ]

    def test_a_map_without_a_whole_cell_onto_itself_is_left_untouched(self):
        for tool, args, data in self.NO_CELL_ROWS:
            with self.subTest(tool=tool, args=args, data=data):
                path = self.write("map", data)
                past = 1_000_000_000_123_456_789
                os.utime(path, ns=(past, past))
                before = os.stat(path)
                self.assertRun(self.run_tool(tool, *self.case_args(args, "map", "map")), 0, b"")
                after = os.stat(path)
                self.assertEqual((after.st_ino, after.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
                self.assertBytes(self.read("map"), data)
                self.assertDirHolds("map")

    @posix_only("/dev/stdin and /dev/stdout are POSIX device names")
    def test_pipes_at_either_end_are_copied_block_by_block(self):
        data = self.BODY
        result = self.run_tool("cellnudge", "-iw", "/dev/stdin", "out", "0", stdin=data)
        self.assertRun(result, 0, b"")
        self.assertBytes(self.read("out"), data)
        self.write("in", data)
        self.assertRun(self.run_tool("cellnudge8", "-x", "in", "/dev/stdout", "1"), 0, data)

    @posix_only("file-size limits (RLIMIT_FSIZE) are POSIX resource limits")
    def test_copy_failing_part_way_keeps_the_old_output(self):
        self.write("in", self.BODY)
        self.write("out", b"old output")
        result = self.run_tool("cellnudge", "-iw", "in", "out", "0", limit_file_size=1_500_000)
        self.assertFailed(result)
        self.assertBytes(self.read("out"), b"old output")
        self.assertDirHolds("in", "out")

    @posix_only("the kernel's copy_file_range, traced with strace")
    @needs_extras("COPY_FILE_RANGE", reason="the kernel's copy is what is traced")
    def test_the_system_copies_between_files_and_refusals_fall_back(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        self.write("in", self.BODY)
        log = self.path("trace")

        def traced(*args, stdin=None):
            command = ["strace", "-f", "-o", log, "-e", "trace=copy_file_range", TOOLS["cellnudge"], *args]
            # A sanitizer build's leak check cannot run under a tracer.
            env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
            result = run(command, input=stdin, cwd=self.dir, env=env)
            with open(log) as handle:
                calls = [line for line in handle if "copy_file_range(" in line]
            os.remove(log)
            return result, calls

        result, calls = traced("-iw", "in", "out", "0")
        self.assertRun(result, 0, b"")
        self.assertBytes(self.read("out"), self.BODY)
        copied = sum(int(line.rsplit("=", 1)[1].split()[0]) for line in calls if "= -1" not in line)
        # The whole file, the first block read for the header too.
        self.assertEqual(copied, len(self.BODY), "".join(calls))

        # A pipe as OUTPUT: the system refuses, and the blocks are written.
        result, calls = traced("-iw", "in", "/dev/stdout", "0")
        self.assertTrue(calls and "EINVAL" in calls[0], "".join(calls))
        self.assertRun(result, 0, self.BODY)

        # A pipe as INPUT tells no length: it is read, never copied so.
        result, calls = traced("-iw", "/dev/stdin", "out2", "0", stdin=self.BODY)
        self.assertRun(result, 0, b"")
        self.assertEqual(calls, [])
        self.assertBytes(self.read("out2"), self.BODY)

        result, calls = traced("-iw", "in", "out3", "1")
        self.assertEqual(calls, [], "a run that changes cells copies nothing so")
        self.assertDirHolds("in", "out", "out2", "out3")


class WindowsTest(ToolCase):
    """What only the Windows programs do: devices by their Windows names, and
    a console interrupt (Wine turns SIGINT into one) removing the temporary file."""

    def setUp(self):
        super().setUp()
        if not WINDOWS["on"]:
            self.skipTest("Windows programs only")

    def test_output_to_the_null_device(self):
        for device in ("NUL", "nul"):
            with self.subTest(device):
                self.write("in", b"\x01\x02")
                self.assertRun(self.run_tool("cellnudge", "-iw", "in", device, "1"), 0, b"")
                self.assertDirHolds("in")

    def test_file_names_beyond_ascii(self):
        # The manifest makes UTF-8 the ANSI code page: no name loses a character.
        for folder, name in (("kärtor", "kärta.map"), ("地図", "マップ.map"), ("ελληνικά", "χάρτης")):
            with self.subTest(name):
                os.mkdir(self.path(folder))
                self.write(f"{folder}/{name}", bytes([1, 2]))
                self.write(f"{folder}/new-{name}", b"old")
                result = self.run_tool("cellnudge8", "-iw", f"{folder}/{name}", f"{folder}/new-{name}", "1")
                self.assertRun(result, 0, b"")
                self.assertBytes(self.read(f"{folder}/new-{name}"), bytes([2, 3]))
                self.assertEqual(sorted(os.listdir(self.path(folder))), sorted([name, f"new-{name}"]))

    def test_refused_replacement_keeps_the_old_output(self):
        # Windows renames over no file that another program holds open without
        # sharing deletion: the run fails, OUTPUT stays, and no temporary file is left.
        if "hold_open" not in TOOLS:
            self.skipTest("no --hold-open program given")
        self.write("in", b"\x01\x02")
        self.write("out", b"old output")
        holder = start([*RUNNER, TOOLS["hold_open"], "out"], cwd=self.dir, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline().rstrip(), b"open")
            self.assertFailed(self.run_tool("cellnudge", "-iw", "in", "out", "1"))
            self.assertBytes(self.read("out"), b"old output")
            self.assertDirHolds("in", "out")
        finally:
            holder.stdin.close()
            holder.wait(timeout=60)
            holder.stdout.close()
        # Once the file is let go, the same run replaces it.
        self.assertRun(self.run_tool("cellnudge", "-iw", "in", "out", "1"), 0, b"")
        self.assertBytes(self.read("out"), b"\x02\x02")

    def test_read_only_attribute_refuses_the_run(self):
        # Wine shows mode 0444 as the read-only attribute, which refuses
        # writing to every user, root included: nothing may change.
        rows = (
            ("other_output", "out", "1"),
            ("input_as_output", "in", "1"),
            ("input_as_output_no_change", "in", "0"),
        )
        for name, output, amount in rows:
            with self.subTest(name):
                self.write("in", b"\x01\x02\x03", mode=0o444)
                self.write("out", b"old output", mode=0o444)
                self.assertFailed(self.run_tool("cellnudge8", "-iw", "in", output, amount))
                self.assertBytes(self.read("in"), b"\x01\x02\x03", "input")
                self.assertBytes(self.read("out"), b"old output")
                self.assertDirHolds("in", "out")
                for leftover in ("in", "out"):
                    os.chmod(self.path(leftover), 0o644)
                    os.remove(self.path(leftover))

    def test_console_interrupt_removes_the_temporary_file(self):
        # STATUS_CONTROL_C_EXIT, of which a POSIX exit status keeps the low byte.
        # Under Wine, where an existing OUTPUT is written itself, a new one
        # is made under a temporary name.
        self.assertEqual(self.interrupt_run(signal.SIGINT, existing=replaces_existing_output()), 0xC000013A & 0xFF)



def main():
    def add_hold_open(parser):
        parser.add_argument("--hold-open", help="a Windows program that holds a file open until its input ends")

    options, rest = parse_programs(add_hold_open, wine=True)
    if options.hold_open:
        TOOLS["hold_open"] = os.path.abspath(options.hold_open)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
