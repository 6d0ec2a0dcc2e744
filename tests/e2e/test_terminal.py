#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of what a run tells a person on standard error: the
progress line of a long run and the notes, on a pseudo-terminal, on a pipe
and in a file, with and without CELLNUDGE_NOTES.

Whatever standard error is, standard output, the exit status and the output
file must be exactly what they are without the notes.
"""

import os
import re
import signal
import subprocess
import sys
import time
import unittest

from cells import headered16, shifted
from programs import FAILURE, RUNNER, TOOLS, WINDOWS, parse_programs, posix_only
from runner import run, start, start_on_pty
from scratch import ScratchCase
from terminal import Run, notes_environment, play_out

MIB = 1 << 20

# How many pieces a slow run's map arrives in, their size, and the pause
# between two: about 2.5 s in all, so that the progress line is drawn a few times.
PIECES = 6
PIECE = MIB
PAUSE = 0.42


# A pseudo-terminal is a POSIX terminal: a Windows program under Wine gets no
# console from one, so these cases are skipped there.
needs_pty = posix_only("a pseudo-terminal is no Windows console")



def slow_map():
    """A headerless map of PIECES pieces, each of its own byte value."""
    return b"".join(bytes([piece * 16 + 1]) * PIECE for piece in range(PIECES))




class TerminalCase(ScratchCase):
    PREFIX = "cellnudge-terminal-"

    # The terminal's width the runs are told (COLUMNS); None: not told.
    columns = None
    # The width the pseudo-terminal itself has; None: none set.
    terminal_columns = None

    def environment(self, notes):
        environment = notes_environment(notes)
        environment.pop("COLUMNS", None)
        if self.columns is not None:
            environment["COLUMNS"] = self.columns
        return environment

    def start(self, tool, args, stderr, notes, limit_file_size=None):
        """Starts a run with standard error on a pseudo-terminal ("pty"), a
        pipe ("pipe") or a file ("file"); gives the process and a function
        that waits for it and gives its standard output and standard error."""
        environment = self.environment(notes)
        command = [*RUNNER, TOOLS[tool], *args]
        if stderr == "pty":
            process, _, finish = start_on_pty(command, self.dir, environment, limits={"file_size": limit_file_size},
                                              columns=self.terminal_columns)
            return process, finish
        if stderr == "file":
            log = open(self.path("stderr.log"), "w+b")
            process = start(command, cwd=self.dir, env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=log)

            def finish():
                stdout = process.stdout.read()
                process.wait(timeout=120)
                process.stdout.close()
                log.seek(0)
                text = log.read()
                log.close()
                os.remove(self.path("stderr.log"))
                return stdout, text
            return process, finish
        process = start(command, cwd=self.dir, env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE)

        def finish():
            stdout, text = process.communicate(timeout=120)
            return stdout, text
        return process, finish

    def run_tool(self, tool, args, stderr="pty", notes=None, output="out"):
        process, finish = self.start(tool, args, stderr, notes)
        stdout, text = finish()
        data = self.read(output) if output and os.path.exists(self.path(output)) else None
        return Run(process.returncode, stdout, text, data)

    def slow_run(self, end, stderr, notes=None, limit_file_size=None):
        """Runs cellnudge8 -iw over slow_map(), with the map arriving slowly
        at one end: through a FIFO as INPUT (its size unknown), or from a
        file into a FIFO as OUTPUT that is drained slowly (its size known)."""
        data = slow_map()
        os.mkfifo(self.path("fifo"))
        if end == "input":
            args = ["-iw", "fifo", "out", "1"]
        else:
            self.write("in", data)
            args = ["-iw", "in", "fifo", "1"]
        process, finish = self.start("cellnudge8", args, stderr, notes, limit_file_size)
        received = []
        with open(self.path("fifo"), "wb" if end == "input" else "rb", buffering=0) as fifo:
            for piece in range(PIECES):
                if end == "input":
                    fifo.write(data[piece * PIECE:(piece + 1) * PIECE])
                else:
                    wanted = PIECE
                    while wanted:
                        chunk = fifo.read(wanted)
                        if not chunk:
                            break
                        received.append(chunk)
                        wanted -= len(chunk)
                time.sleep(PAUSE)
            if end == "output":
                received.append(fifo.read())
        stdout, text = finish()
        if end == "input":
            output = self.read("out") if os.path.exists(self.path("out")) else None
        else:
            output = b"".join(received)
        os.remove(self.path("fifo"))
        return Run(process.returncode, stdout, text, output), shifted(data, 1)


# The progress line as it is drawn: done, of the total where it is known,
# the rate, and the time left where it can be told.
PROGRESS = re.compile(r"cellnudge8: '(fifo|in)': \d+(\.\d)? (B|KiB|MiB)( of 6\.0 MiB \(\d+%\))?, "
                      r"\d+(\.\d)? (B|KiB|MiB|GiB)/s(, \d+:\d\d left)?")


class ProgressTest(TerminalCase):
    def assertProgressShownAndCleared(self, run, expected_output, total_known, input_name):
        self.assertEqual(run.outcome(), (0, b"", expected_output))
        text = run.stderr.decode()
        # A clean run's one note, what it did, comes once the line is cleared.
        summary = f"cellnudge8: '{input_name}': {PIECES * PIECE:,} cells changed\n"
        self.assertTrue(text.endswith("\r" + summary), text[-200:])
        text = text[:-len(summary)]
        self.assertNotIn("\n", text, "a clean run has no other note")
        drawn = [line for line in text.split("\r") if line.strip()]
        self.assertGreaterEqual(len(drawn), 2, f"the line is redrawn as the run goes on: {text!r}")
        for line in drawn:
            self.assertRegex(line.rstrip(" "), f"^{PROGRESS.pattern}$")
            self.assertTrue(line.startswith(f"cellnudge8: '{input_name}': "), line)
            self.assertEqual(" of 6.0 MiB " in line, total_known, line)
        lines, current = play_out(text)
        self.assertEqual(lines, [])
        self.assertEqual(current.strip(" "), "", f"the line is cleared at the end: {text!r}")
        self.assertTrue(text.endswith("\r"))

    @needs_pty
    def test_a_slow_run_shows_its_progress_and_clears_it(self):
        for end, total_known in (("input", False), ("output", True)):
            with self.subTest(slow=end):
                run, expected = self.slow_run(end, "pty")
                self.assertProgressShownAndCleared(run, expected, total_known, "fifo" if end == "input" else "in")
                if end == "output":
                    self.assertIn("left", run.stderr.decode())

    @posix_only("a FIFO is no Windows file")
    def test_a_pipe_or_a_file_gets_nothing_unless_the_variable_says_so(self):
        for stderr, notes in (("pipe", None), ("file", None), ("pipe", "maybe"), ("file", "0")):
            with self.subTest(stderr=stderr, notes=notes):
                run, expected = self.slow_run("input", stderr, notes)
                self.assertEqual(run.outcome(), (0, b"", expected))
                self.assertEqual(run.stderr, b"")
        # Where the variable says so, a pipe gets the notes alone, a line
        # each: no progress line, however long the run.
        run, expected = self.slow_run("input", "pipe", "1")
        self.assertEqual(run.outcome(), (0, b"", expected))
        self.assertEqual(run.stderr, f"cellnudge8: 'fifo': {PIECES * PIECE:,} cells changed\n".encode())

    @needs_pty
    def test_the_variable_turns_the_line_off_on_a_terminal(self):
        run, expected = self.slow_run("output", "pty", "off")
        self.assertEqual(run.outcome(), (0, b"", expected))
        self.assertEqual(run.stderr, b"")

    @needs_pty
    def test_a_terminal_too_narrow_for_the_name_gets_the_line_without_it(self):
        # "cellnudge8: 'fifo': 5.0 MiB, 4.1 MiB/s" needs about 40 columns: 30
        # told by COLUMNS, or by the terminal itself where no variable is set.
        for columns, terminal_columns in (("30", None), (None, 30)):
            with self.subTest(columns=columns, terminal_columns=terminal_columns):
                self.columns, self.terminal_columns = columns, terminal_columns
                run, expected = self.slow_run("input", "pty")
                self.assertEqual(run.outcome(), (0, b"", expected))
                drawn = [line for line in run.stderr.decode().split("\r") if line.strip() and "\n" not in line]
                self.assertTrue(drawn)
                for line in drawn:
                    self.assertRegex(line.rstrip(" "), r"^cellnudge8: \d+(\.\d)? (B|KiB|MiB), ")

    @needs_pty
    def test_a_failure_clears_the_line_before_its_note(self):
        # A file-size limit that the run reaches with its last block, once
        # the line has been drawn.
        run, _ = self.slow_run("input", "pty", limit_file_size=(PIECES - 1) * PIECE)
        self.assertEqual(run.outcome(), (1, FAILURE, None))
        self.assertEqual(sorted(os.listdir(self.dir)), [], "the temporary file is removed")
        text = run.stderr.decode()
        self.assertRegex(text, PROGRESS)
        lines, current = play_out(text)
        self.assertEqual(lines, ["cellnudge8: cannot write 'out': File too large"])
        self.assertEqual(current, "")


SYSTEM_TEXT = r"[A-Z][a-z][^\x00-\x1f]*[a-z]"

# Each row: the program, its arguments, the input map, what OUTPUT must hold
# (None: no OUTPUT), the exit status, and the notes on standard error.
MAP = headered16(2, 2, [7, 8, 7, 9])
SHORT_MAP = headered16(10, 10, [7, 8, 7])
NOTE_ROWS = [
    ("cellnudge", ["-i", "in", "out", "1"], MAP, headered16(2, 2, [8, 9, 8, 10]), 0,
     ["cellnudge: 'in': 4 cells changed"]),
    ("cellnudge", ["-m", "in", "out", "1", "7"], MAP, headered16(2, 2, [8, 8, 8, 9]), 0,
     ["cellnudge: 'in': 2 cells changed"]),
    ("cellnudge8", ["-M", "in", "out", "1"], MAP, MAP, 0,
     ["cellnudge8: 'in': OPTION '-M' is none of -i, -m, -iw, -mw: OUTPUT is an unchanged copy of INPUT"]),
    ("cellnudge", ["--match", "in", "out", "1", "7"], MAP, MAP, 0,
     ["cellnudge: 'in': OPTION '--match' is none of -i, -m, -iw, -mw: OUTPUT is an unchanged copy of INPUT"]),
    ("cellnudge", ["-i", "in", "out", "1OO"], MAP, headered16(2, 2, [8, 9, 8, 10]), 0,
     ["cellnudge: 'in': PARAM1 '1OO' was read as 1", "cellnudge: 'in': 4 cells changed"]),
    ("cellnudge", ["-m", "in", "out", "-5x", "7"], MAP, headered16(2, 2, [12, 8, 12, 9]), 0,
     ["cellnudge: 'in': PARAM1 '-5x' was read as 5", "cellnudge: 'in': 2 cells changed"]),
    ("cellnudge", ["-mw", "in", "out", "1", "2147483648"], MAP, MAP, 0,
     ["cellnudge: 'in': PARAM2 '2147483648' was read as -2147483648",
      "cellnudge: 'in': no cell holds -2147483648 (a cell holds 0 to 65535)"]),
    ("cellnudge", ["-i", "in", "out", "1"], SHORT_MAP, headered16(10, 10, [8, 9, 8]), 0,
     ["cellnudge: 'in': the header (10 x 10) promises 100 cells, but INPUT holds 3 after it; only those were visited",
      "cellnudge: 'in': 3 cells changed"]),
    # Several in one run, in the order the run meets them.
    ("cellnudge", ["-m", "in", "out", "2.5", "7e"], SHORT_MAP, headered16(10, 10, [9, 8, 9]), 0,
     ["cellnudge: 'in': PARAM1 '2.5' was read as 2", "cellnudge: 'in': PARAM2 '7e' was read as 7",
      "cellnudge: 'in': the header (10 x 10) promises 100 cells, but INPUT holds 3 after it; only those were visited",
      "cellnudge: 'in': 2 cells changed"]),
    # Nothing changes, and OUTPUT is INPUT: the file is left as it is.
    ("cellnudge", ["-i", "in", "in", "65536"], SHORT_MAP, None, 0,
     ["cellnudge: 'in': the header (10 x 10) promises 100 cells, but INPUT holds 3 after it; only those were visited",
      "cellnudge: 'in': an amount of 65536 changes no cell"]),
    # The system's own words, which on Windows differ between versions (and
    # Wine): there, any text but a bare number.
    ("cellnudge", ["-i", "nosuch.raw", "out", "1"], MAP, None, 1,
     {"posix": ["cellnudge: cannot read 'nosuch.raw': No such file or directory"],
      "windows": [r"cellnudge: cannot read 'nosuch\.raw': " + SYSTEM_TEXT]}),
    ("cellnudge8", ["-i", "in", "nodir/out", "1"], MAP, None, 1,
     {"posix": ["cellnudge8: cannot write 'nodir/out': No such file or directory"],
      "windows": [r"cellnudge8: cannot write 'nodir/out': " + SYSTEM_TEXT]}),
    # A control character in a name does not reach the terminal as it is.
    ("cellnudge", ["-i", "no\x1b[2Jsuch", "out", "1"], MAP, None, 1,
     {"posix": ["cellnudge: cannot read 'no\\x1b[2Jsuch': No such file or directory"],
      "windows": [r"cellnudge: cannot read 'no\\x1b\[2Jsuch': " + SYSTEM_TEXT]}),
]


class NotesTest(TerminalCase):
    def expected_notes(self, notes):
        if isinstance(notes, dict):
            return notes["windows" if WINDOWS["on"] else "posix"]
        return notes

    def assertNotesMatch(self, run, notes):
        """As assertNotes, for rows whose notes on Windows are patterns."""
        if isinstance(notes, dict) and WINDOWS["on"]:
            text = run.stderr.decode()
            self.assertTrue(text.endswith("\n"), text)
            self.assertNotIn("\r", text)
            lines = text.splitlines()
            self.assertEqual(len(lines), len(notes["windows"]), text)
            for line, pattern in zip(lines, notes["windows"]):
                self.assertRegex(line, f"^{pattern}$")
        else:
            self.assertNotes(run, self.expected_notes(notes))

    def run_row(self, tool, args, data, stderr, notes=None):
        self.write("in", data)
        if os.path.exists(self.path("out")):
            os.remove(self.path("out"))
        return self.run_tool(tool, args, stderr, notes)

    def assertRow(self, run, expected_output, status):
        self.assertEqual(run.status, status, run.stderr)
        self.assertEqual(run.stdout, FAILURE if status else b"")
        if expected_output is not None:
            self.assertEqual(run.output, expected_output)

    def assertNotes(self, run, notes):
        text = run.stderr.decode()
        self.assertTrue(text == "" or text.endswith("\n"), text)
        self.assertNotIn("\r", text)
        self.assertEqual(text.splitlines(), notes)

    @needs_pty
    def test_each_note_on_a_terminal_and_nothing_on_a_pipe(self):
        for tool, args, data, expected_output, status, notes in NOTE_ROWS:
            with self.subTest(tool=tool, args=args):
                on_terminal = self.run_row(tool, args, data, "pty")
                self.assertRow(on_terminal, expected_output, status)
                self.assertNotes(on_terminal, self.expected_notes(notes))
                # Standard output, the status and every byte written are the
                # same when nobody is told anything.
                for stderr, variable in (("pipe", None), ("file", None), ("pty", "off"), ("pty", "0")):
                    quiet = self.run_row(tool, args, data, stderr, variable)
                    self.assertEqual(quiet.outcome(), on_terminal.outcome(), (stderr, variable))
                    self.assertEqual(quiet.stderr, b"", (stderr, variable))

    def test_the_variable_turns_the_notes_on_for_a_pipe_or_a_file(self):
        for tool, args, data, expected_output, status, notes in NOTE_ROWS:
            with self.subTest(tool=tool, args=args):
                quiet = self.run_row(tool, args, data, "pipe")
                self.assertEqual(quiet.stderr, b"")
                for stderr, variable in (("pipe", "1"), ("file", "on"), ("pipe", "YES")):
                    told = self.run_row(tool, args, data, stderr, variable)
                    self.assertRow(told, expected_output, status)
                    self.assertNotesMatch(told, notes)
                    self.assertEqual(told.outcome(), quiet.outcome(), (stderr, variable))

    @posix_only("a pipe whose reader has gone, a non-blocking pipe and /dev/full are POSIX's")
    def test_a_failed_stream_write_says_what_failed_and_no_more(self):
        # OUTPUT standard output onto a pipe whose reader has gone (SIGPIPE
        # ignored) or onto a non-blocking one that nobody reads, which takes
        # 64 KiB of the 1 MiB map; or a device that is always full. Neither
        # has room of a file system to tell of, and only ENOSPC says there
        # was no room: the failure is all that is said.
        self.write("in", bytes(range(256)) * 4096)
        rows = (("a pipe whose reader has gone", "/dev/stdout", "Broken pipe"),
                ("a non-blocking pipe that is full", "/dev/stdout", "Resource temporarily unavailable"),
                ("a full device", "/dev/full", "No space left on device"))
        for name, output, reason in rows:
            with self.subTest(name):
                reading, writing = os.pipe()
                if reason == "Broken pipe":
                    os.close(reading)
                else:
                    os.set_blocking(writing, False)
                try:
                    result = run([*RUNNER, TOOLS["cellnudge8"], "-iw", "in", output, "1"], cwd=self.dir,
                                 env=self.environment("1"), stdout=writing if output == "/dev/stdout" else subprocess.PIPE,
                                 before=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
                finally:
                    os.close(writing)
                    if reason != "Broken pipe":
                        os.close(reading)
                self.assertEqual(result.returncode, 1, result.stderr)
                if output == "/dev/full":
                    self.assertEqual(result.stdout, FAILURE)
                self.assertEqual(result.stderr.decode().splitlines(), [f"cellnudge8: cannot write '{output}': {reason}"])

    def test_usage_and_help_say_which_parameter_is_which(self):
        roles = b"PARAM1 is the amount added; PARAM2 the cell value selected by -m and -mw\n"
        for args, said in (([], roles), (["-i", "in", "out"], roles), (["--help"], roles), (["--version"], b"")):
            with self.subTest(args=args):
                run = self.run_tool("cellnudge", args, "pipe", "1", output=None)
                self.assertEqual(run.stderr, said)
                self.assertTrue(run.stdout.endswith(b"\r\n"))
                quiet = self.run_tool("cellnudge", args, "pipe", None, output=None)
                self.assertEqual(quiet.stderr, b"")
                self.assertEqual(quiet.outcome(), run.outcome())


def main():
    _, rest = parse_programs(wine=True)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
