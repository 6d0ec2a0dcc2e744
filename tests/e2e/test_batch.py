#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of runs in a batch: help that never writes, shifted
arguments refused, and CELLNUDGE_STRICT, which refuses what the lenient rules
would read other than a script may have meant.

Every refused row checks the status, standard output, the note naming the
argument, and that OUTPUT (an existing one, or a name of nothing) is as it
was: bytes and modification time.
"""

import os
import shutil
import subprocess
import sys
import unittest

from cells import headered16, passed
from programs import FAILURE, TOOLS, parse_programs
import runner
from runner import run
from scratch import ScratchCase

# A headered 8-bit map of 2 × 2 cells.
MAP8 = bytes([2, 2, 7, 9, 0, 7])
# A headered 16-bit map of 300 × 2 cells, whose first bytes cellnudge8 reads
# as a header of 44 × 1: a sliver of the file.
MAP16 = headered16(300, 2, [cell % 65536 for cell in range(600)])
OLD = b"the old output"
OLD_TIME = 1_000_000_000


def usage(tool):
    return (f"USAGE: {tool.upper()} [OPTION] [INPUT] [OUTPUT] [PARAM1] [PARAM2]\r\n").encode()


class BatchCase(ScratchCase):
    PREFIX = "cellnudge-batch-"

    def run_tool(self, tool, args, strict=None, notes="1", stdin=b""):
        """Runs tool with the settings named (None: unset), standard input a
        pipe of stdin's bytes and standard error a pipe."""
        environment = {name: value for name, value in os.environ.items() if not name.startswith("CELLNUDGE_")}
        environment["CELLNUDGE_NOTES"] = notes
        if strict is not None:
            environment["CELLNUDGE_STRICT"] = strict
        return run([TOOLS[tool], *args], cwd=self.dir, env=environment, input=stdin)

    def make_maps(self):
        self.write("map8", MAP8)
        self.write("map16", MAP16)
        self.write("keep.map", OLD)
        os.utime(self.path("keep.map"), (OLD_TIME, OLD_TIME))

    def assertOutputAsItWas(self):
        self.assertBytes(self.read("keep.map"), OLD, "keep.map")
        self.assertEqual(os.stat(self.path("keep.map")).st_mtime, OLD_TIME)
        self.assertEqual(sorted(os.listdir(self.dir)), ["keep.map", "map16", "map8"])


class HelpTest(BatchCase):
    def test_help_and_version_as_option_print_and_write_nothing_whatever_follows(self):
        self.make_maps()
        for tool in ("cellnudge", "cellnudge8"):
            for option, expected in (("-h", usage(tool)), ("--help", usage(tool)),
                                     ("--version", f"{tool} 1.0.0\r\n".encode())):
                for rest in (["map8", "keep.map", "1"], ["map8", "keep.map", "5", "7", "extra"],
                             ["map8", "new.map", "1"], ["--help", "map8", "keep.map", "1"]):
                    for strict in (None, "1"):
                        with self.subTest(tool=tool, args=[option, *rest], strict=strict):
                            result = self.run_tool(tool, [option, *rest], strict)
                            self.assertEqual(result.returncode, 0, result.stderr)
                            self.assertTrue(result.stdout.startswith(expected), result.stdout)
                            self.assertOutputAsItWas()


# (tool, arguments, the argument the note names): each is a run that the
# lenient rules carry out, maybe other than meant.
STRICT_REFUSALS = [
    # An OPTION that is none of the four.
    ("cellnudge8", ["-I", "map8", "keep.map", "1"], "OPTION '-I' is none of -i, -m, -iw, -mw"),
    ("cellnudge", ["--in", "map16", "keep.map", "1"], "OPTION '--in' is none of"),
    ("cellnudge8", ["-mm", "map8", "keep.map", "1", "7"], "OPTION '-mm' is none of"),
    # Parameter texts that are not wholly numbers, and an empty one.
    ("cellnudge8", ["-i", "map8", "keep.map", "-12x"], "PARAM1 '-12x' is not wholly a 32-bit number"),
    ("cellnudge8", ["-i", "map8", "keep.map", "1e3"], "PARAM1 '1e3' is not wholly a 32-bit number"),
    ("cellnudge", ["-iw", "map16", "keep.map", "12.5"], "PARAM1 '12.5' is not wholly a 32-bit number"),
    ("cellnudge8", ["-i", "map8", "keep.map", "abc"], "PARAM1 'abc' is not wholly a 32-bit number"),
    ("cellnudge8", ["-mw", "map8", "keep.map", "1", "7x"], "PARAM2 '7x' is not wholly a 32-bit number"),
    ("cellnudge8", ["-m", "map8", "keep.map", "1", ""], "PARAM2 '' is not wholly a 32-bit number"),
    ("cellnudge8", ["-i", "map8", "keep.map", "2147483648"], "PARAM1 '2147483648' is not wholly a 32-bit number"),
    # -m or -mw without PARAM2, -i or -iw with one, arguments after PARAM2.
    ("cellnudge8", ["-m", "map8", "keep.map", "5"], "OPTION '-m' takes a PARAM2 and none is given"),
    ("cellnudge", ["-mw", "map16", "keep.map", "5"], "OPTION '-mw' takes a PARAM2 and none is given"),
    ("cellnudge8", ["-i", "map8", "keep.map", "5", "3"], "PARAM2 '3' is given, but -i and -iw use none"),
    ("cellnudge8", ["-mw", "map8", "keep.map", "5", "3", "-m"], "the arguments after PARAM2, from '-m' on"),
    # The map of the other cell width; a header that covers little of the
    # file, or promises more than it holds.
    ("cellnudge8", ["-i", "map16", "keep.map", "1"],
     "'map16': the header (44 x 1) covers 44 of the 1,202 cells INPUT holds after it"),
    ("cellnudge8", ["-i", "/dev/stdin", "keep.map", "1"],
     "'/dev/stdin': the header (44 x 1) covers 44 of the 1,202 cells"),
    ("cellnudge", ["-m", "map8", "keep.map", "1", "0"], "'map8': the header (514 x 2311) promises 1,187,854 cells, but INPUT holds 1 after it"),
]


class StrictTest(BatchCase):
    def test_each_sign_of_a_run_not_meant_is_refused_before_output_is_touched(self):
        self.make_maps()
        for tool, args, named in STRICT_REFUSALS:
            for output in ("keep.map", "new.map"):
                run_args = [output if arg == "keep.map" else arg for arg in args]
                with self.subTest(tool=tool, args=run_args):
                    result = self.run_tool(tool, run_args, "1", stdin=MAP16 if "/dev/stdin" in args else b"")
                    self.assertEqual((result.returncode, result.stdout), (2, FAILURE), result.stderr)
                    note = result.stderr.decode()
                    self.assertIn(f"{tool}: {named}", note)
                    self.assertIn("refused, as CELLNUDGE_STRICT asks; nothing was written\n", note)
                    self.assertOutputAsItWas()

    def test_without_the_setting_the_same_runs_write_as_they_did(self):
        self.make_maps()
        for tool, args, _ in STRICT_REFUSALS:
            if "/dev/stdin" in args:
                continue
            run_args = ["out" if arg == "keep.map" else arg for arg in args]
            for strict in (None, "0", "off", "", "FALSE"):
                with self.subTest(tool=tool, args=run_args, strict=strict):
                    result = self.run_tool(tool, run_args, strict, notes="0")
                    self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
                    self.assertTrue(os.path.exists(self.path("out")))
                    os.remove(self.path("out"))

    def test_runs_that_are_what_they_say_are_carried_out(self):
        self.make_maps()
        for tool, args, data, width in (
                ("cellnudge8", ["-m", "map8", "out", "5", "7"], MAP8, 1),
                ("cellnudge8", ["-i", "map8", "out", "0x10"], MAP8, 1),
                ("cellnudge8", ["-iw", "map8", "out", "H1F"], MAP8, 1),
                ("cellnudge8", ["-mw", "map8", "out", "-1", "$ff"], MAP8, 1),
                ("cellnudge", ["-i", "map16", "out", "-12"], MAP16, 2)):
            for strict in ("1", "on", "Yes", "TRUE"):
                with self.subTest(args=args, strict=strict):
                    result = self.run_tool(tool, args, strict, notes="0")
                    self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
                    amount = {"5": 5, "0x10": 16, "H1F": 31, "-1": -1, "-12": -12}[args[3]]
                    match = {"7": 7, "$ff": 255}.get(args[4] if len(args) > 4 else "", 0)
                    self.assertBytes(self.read("out"), passed(data, width, args[0], amount, match))

    def test_a_value_of_none_of_its_words_is_noted_and_strict(self):
        self.make_maps()
        for value in ("ture", "2", " 1", "strict"):
            with self.subTest(value=value):
                result = self.run_tool("cellnudge8", ["-I", "map8", "keep.map", "1"], value)
                self.assertEqual((result.returncode, result.stdout), (2, FAILURE))
                self.assertEqual(result.stderr.decode().splitlines()[0],
                                 f"cellnudge8: CELLNUDGE_STRICT '{value}' is none of 1, on, yes, true, 0, off, no,"
                                 " false: the run is strict")
                self.assertOutputAsItWas()


class ShiftedTest(BatchCase):
    def test_a_job_list_one_short_shifts_no_job_into_a_write(self):
        # The README's batch pattern over a job list whose second line lacks
        # its PARAM2: from then on every OPTION is a map's name.
        os.mkdir(self.path("batch"))
        for index in range(1, 5):
            self.write(f"batch/tile00{index}.map", MAP8)
        lines = ["-m batch/tile001.map out/tile001.map 5 7", "-m batch/tile002.map out/tile002.map 5",
                 "-m batch/tile003.map out/tile003.map 5 7", "-m batch/tile004.map out/tile004.map 5 7"]
        self.write("jobs", ("\n".join(lines) + "\n").encode())
        for strict in (None, "1"):
            with self.subTest(strict=strict):
                # OUTPUT of each job as an earlier batch left it.
                shutil.rmtree(self.path("out"), ignore_errors=True)
                os.mkdir(self.path("out"))
                for index in range(1, 5):
                    self.write(f"out/tile00{index}.map", OLD)
                environment = {name: value for name, value in os.environ.items() if not name.startswith("CELLNUDGE_")}
                environment["CELLNUDGE_NOTES"] = "1"
                if strict:
                    environment["CELLNUDGE_STRICT"] = strict
                environment["PATH"] = os.path.dirname(TOOLS["cellnudge8"]) + os.pathsep + environment["PATH"]
                with open(self.path("jobs"), "rb") as jobs:
                    result = subprocess.run(["xargs", "-n", "5", "cellnudge8"], cwd=self.dir, env=environment,
                                            stdin=jobs, capture_output=True, timeout=120)
                # xargs says 123 where a run ended with a status of 1 to 125.
                self.assertEqual(result.returncode, 123, result.stderr)
                self.assertFalse(os.path.exists(self.path("5")), "a file named 5")
                self.assertEqual(sorted(os.listdir(self.dir)), ["batch", "jobs", "out"])
                self.assertEqual(sorted(os.listdir(self.path("out"))), [f"tile00{index}.map" for index in range(1, 5)])
                note = result.stderr.decode()
                self.assertIn("cellnudge8: OPTION 'batch/tile003.map' names a file, not an option: an argument"
                              " before it may be missing; nothing was written\n", note)
                for index in range(1, 5):
                    self.assertBytes(self.read(f"batch/tile00{index}.map"), MAP8)
                # The first job is whole; the second takes "-m" as its PARAM2
                # (the cells holding 0), unless the run is strict; the rest
                # are refused.
                self.assertBytes(self.read("out/tile001.map"), passed(MAP8, 1, "-m", 5, 7))
                self.assertBytes(self.read("out/tile002.map"), OLD if strict else passed(MAP8, 1, "-m", 5, 0))
                self.assertBytes(self.read("out/tile003.map"), OLD)
                self.assertBytes(self.read("out/tile004.map"), OLD)
                if strict:
                    self.assertIn("PARAM2 '-m' is not wholly a 32-bit number", note)

    def test_an_option_naming_a_file_is_refused_and_one_naming_nothing_copies(self):
        self.make_maps()
        for tool in ("cellnudge", "cellnudge8"):
            for option in ("map8", "./map16", "keep.map"):
                with self.subTest(tool=tool, option=option):
                    result = self.run_tool(tool, [option, "map8", "keep.map", "1"])
                    self.assertEqual((result.returncode, result.stdout), (2, FAILURE))
                    self.assertEqual(result.stderr.decode(),
                                     f"{tool}: OPTION '{option}' names a file, not an option: an argument before it"
                                     " may be missing; nothing was written\n")
                    self.assertOutputAsItWas()
        for option in ("-I", "-x", "iw", "nosuch.map"):
            with self.subTest(option=option):
                result = self.run_tool("cellnudge8", [option, "map8", "copy", "1"], notes="0")
                self.assertEqual((result.returncode, result.stdout), (0, b""))
                self.assertBytes(self.read("copy"), MAP8)
                os.remove(self.path("copy"))


class ReadOrWriteTest(BatchCase):
    def test_a_refused_open_says_whether_input_was_read_or_output_written(self):
        # Root passes every permission check: the runs drop to uid 65534.
        user = runner.nobody() if os.geteuid() == 0 else None
        os.chmod(self.dir, 0o755)
        os.mkdir(self.path("maps"))
        self.write("maps/secret.map", MAP8, mode=0o600)
        self.write("maps/elev.map", MAP8, mode=0o444)
        self.write("maps/out.map", OLD, mode=0o444)
        # A directory the user may not write: no replacement either.
        os.chmod(self.path("maps"), 0o555)
        try:
            for args, said in (
                    (["-i", "secret.map", "new.map", "1"], "cannot read 'secret.map'"),
                    (["-i", "elev.map", "elev.map", "1"], "cannot write 'elev.map'"),
                    (["-i", "elev.map", "out.map", "1"], "cannot write 'out.map'")):
                with self.subTest(args=args):
                    environment = {name: value for name, value in os.environ.items()
                                   if not name.startswith("CELLNUDGE_")}
                    environment["CELLNUDGE_NOTES"] = "1"
                    result = run([TOOLS["cellnudge8"], *args], cwd=self.path("maps"), env=environment, input=b"",
                                 user=user)
                    self.assertEqual((result.returncode, result.stdout), (1, FAILURE), result.stderr)
                    self.assertEqual(result.stderr.decode(), f"cellnudge8: {said}: Permission denied\n")
            self.assertBytes(self.read("maps/elev.map"), MAP8)
            self.assertBytes(self.read("maps/out.map"), OLD)
            self.assertEqual(sorted(os.listdir(self.path("maps"))), ["elev.map", "out.map", "secret.map"])
        finally:
            os.chmod(self.path("maps"), 0o755)


def main():
    _, rest = parse_programs()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
