#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of what a run says it did, on standard error: the cells
changed and wrapped, the notes on arguments that a shell pattern may have
added, every note naming its map, and a progress line that a signal ending
the run clears.

In every row, standard output, the exit status and OUTPUT are the same with
the notes on as with them off, and standard error is empty when it is a pipe
and CELLNUDGE_NOTES is unset.
"""

import os
import signal
import subprocess
import sys
import threading
import time
import unittest

from cells import cells16
from programs import RUNNER, TOOLS, parse_programs, posix_only, replaces_existing_output
import runner
from scratch import ScratchCase
from terminal import Run, notes_environment, play_out

MIB = 1 << 20

needs_pty = posix_only("a pseudo-terminal is no Windows console")





class NotesCase(ScratchCase):
    PREFIX = "cellnudge-notes-"

    def environment(self, notes):
        return notes_environment(notes)

    def start(self, tool, args, stderr, notes):
        """Starts a run with standard error on a pseudo-terminal ("pty") or a
        pipe ("pipe"); gives the process, a function that gives what standard
        error has received so far, and one that waits for the end and gives
        standard output and all of standard error."""
        command = [*RUNNER, TOOLS[tool], *args]
        environment = self.environment(notes)
        if stderr == "pipe":
            process = runner.start(command, cwd=self.dir, env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
            return process, lambda: b"", lambda: process.communicate(timeout=120)
        return runner.start_on_pty(command, self.dir, environment)

    def run_tool(self, tool, args, stderr, notes, output):
        process, _, finish = self.start(tool, args, stderr, notes)
        stdout, text = finish()
        data = self.read(output) if output and os.path.exists(self.path(output)) else None
        return Run(process.returncode, stdout, text, data)

    def assertSameOutcomeQuietly(self, tool, args, told, output, setup=None):
        """The run's outcome with the notes off: the same as told's, and
        nothing at all on a pipe with the variable unset."""
        if setup:
            setup()
        quiet = self.run_tool(tool, args, "pipe", None, output)
        self.assertEqual(quiet.stderr, b"")
        self.assertEqual(quiet.outcome(), told.outcome())

    def assertNotesNameTheirMap(self, tool, notes, maps):
        for note in notes:
            self.assertTrue(note.startswith(f"{tool}: "), note)
            self.assertTrue(any(f"'{name}'" in note for name in maps), f"{note!r} names none of {maps}")


# A headered 16-bit map of 3 × 2 cells and two trailing bytes, which are no
# cell: values chosen so that the amounts below wrap a known number of them.
MAP16 = cells16(3, 2, 0, 1, 100, 65535, 65534, 30000, 65535)
# A headerless 8-bit map.
RAW8 = bytes([0, 0, 7, 7, 7, 255, 128, 200])
# Three blocks of a mebibyte, each byte value 12288 times: 10 of every 256
# cells wrap past 255 when 10 is added.
LONG8 = bytes(range(256)) * (3 * MIB // 256)

# Each row: the program, OPTION, the map, PARAM1 [, PARAM2], and the line (or
# the lines) the run says after INPUT's name; counts in groups of three.
CARRIED_2 = "2 bytes after the cells the header covers are carried through unchanged"
CARRIED_4 = "4 bytes after the cells the header covers are carried through unchanged"


def said_lines(said):
    return said if isinstance(said, list) else [said]


COUNT_ROWS = [
    ("cellnudge", "-i", MAP16, ["1"], [CARRIED_2, "6 cells changed, 1 wrapped past 65535"]),
    ("cellnudge", "-i", MAP16, ["2"], [CARRIED_2, "6 cells changed, 2 wrapped past 65535"]),
    ("cellnudge", "-i", MAP16, ["-1"], [CARRIED_2, "6 cells changed, 1 wrapped below 0"]),
    ("cellnudge", "-i", MAP16, ["-101"], [CARRIED_2, "6 cells changed, 3 wrapped below 0"]),
    ("cellnudge", "-i", MAP16, ["30000"], [CARRIED_2, "6 cells changed, 2 wrapped past 65535"]),
    # An amount past the cell range wraps every cell, whatever it leaves.
    ("cellnudge", "-i", MAP16, ["70000"], [CARRIED_2, "6 cells changed, 6 wrapped past 65535"]),
    ("cellnudge", "-i", MAP16, ["-70000"], [CARRIED_2, "6 cells changed, 6 wrapped below 0"]),
    ("cellnudge", "-i", MAP16, ["65535"], [CARRIED_2, "6 cells changed, 5 wrapped past 65535"]),
    ("cellnudge", "-i", MAP16, ["65536"], [CARRIED_2, "an amount of 65536 changes no cell"]),
    ("cellnudge", "-i", MAP16, ["-65536"], [CARRIED_2, "an amount of -65536 changes no cell"]),
    ("cellnudge", "-m", MAP16, ["5", "100"], [CARRIED_2, "1 cell changed"]),
    ("cellnudge", "-m", MAP16, ["1", "65535"], [CARRIED_2, "1 cell changed, 1 wrapped past 65535"]),
    ("cellnudge", "-m", MAP16, ["-1", "0"], [CARRIED_2, "1 cell changed, 1 wrapped below 0"]),
    ("cellnudge", "-m", MAP16, ["5", "9"], [CARRIED_2, "no cell holds 9"]),
    ("cellnudge", "-m", MAP16, ["5", "70000"], [CARRIED_2, "no cell holds 70000 (a cell holds 0 to 65535)"]),
    ("cellnudge", "-m", MAP16, ["5", "-3"], [CARRIED_2, "no cell holds -3 (a cell holds 0 to 65535)"]),
    ("cellnudge", "-i", cells16(0, 7, 1, 2), ["1"], ["the header (0 x 7) covers 0 of the 2 cells INPUT holds after it", CARRIED_4, "the map holds no cell to change"]),
    # Headerless: every whole cell counts; a last odd byte is no cell.
    ("cellnudge", "-iw", cells16(65535, 4) + b"\x01", ["1"], ["1 byte after the last whole cell is carried through unchanged", "2 cells changed, 1 wrapped past 65535"]),
    ("cellnudge8", "-iw", RAW8, ["1"], "8 cells changed, 1 wrapped past 255"),
    ("cellnudge8", "-iw", RAW8, ["56"], "8 cells changed, 2 wrapped past 255"),
    ("cellnudge8", "-iw", RAW8, ["-8"], "8 cells changed, 5 wrapped below 0"),
    ("cellnudge8", "-iw", RAW8, ["300"], "8 cells changed, 8 wrapped past 255"),
    ("cellnudge8", "-iw", RAW8, ["256"], "an amount of 256 changes no cell"),
    ("cellnudge8", "-mw", RAW8, ["-8", "7"], "3 cells changed, 3 wrapped below 0"),
    ("cellnudge8", "-mw", RAW8, ["1", "255"], "1 cell changed, 1 wrapped past 255"),
    ("cellnudge8", "-mw", RAW8, ["1", "128"], "1 cell changed"),
    ("cellnudge8", "-mw", RAW8, ["1", "9"], "no cell holds 9"),
    ("cellnudge8", "-mw", RAW8, ["1", "300"], "no cell holds 300 (a cell holds 0 to 255)"),
    ("cellnudge8", "-m", bytes([2, 2, 1, 2, 3, 4, 9, 9]), ["1", "9"], [CARRIED_2, "no cell holds 9"]),
    ("cellnudge8", "-m", bytes([2, 2, 1, 2, 3, 255, 9, 9]), ["1", "255"], [CARRIED_2, "1 cell changed, 1 wrapped past 255"]),
    # Over several blocks.
    ("cellnudge8", "-iw", LONG8, ["10"], f"{3 * MIB:,} cells changed, {10 * 3 * MIB // 256:,} wrapped past 255"),
    ("cellnudge8", "-mw", LONG8, ["1", "0"], f"{3 * MIB // 256:,} cells changed"),
    ("cellnudge", "-mw", LONG8, ["1", "H0100"], f"{3 * MIB // 256:,} cells changed"),
]


class CountsTest(NotesCase):
    def test_a_run_says_how_many_cells_changed_and_wrapped(self):
        for tool, option, data, params, said in COUNT_ROWS:
            with self.subTest(tool=tool, option=option, params=params, said=said):
                self.write("terrain.map", data)
                args = [option, "terrain.map", "new.map", *params]
                told = self.run_tool(tool, args, "pipe", "1", "new.map")
                self.assertEqual((told.status, told.stdout), (0, b""), told.stderr)
                self.assertEqual(len(told.output), len(data))
                self.assertEqual(told.notes(), [f"{tool}: 'terrain.map': {line}" for line in said_lines(said)])
                os.remove(self.path("new.map"))
                self.assertSameOutcomeQuietly(tool, args, told, "new.map")
                os.remove(self.path("new.map"))

    @posix_only("/dev/null and /dev/zero are POSIX device names")
    def test_onto_a_device_that_keeps_nothing_the_cells_would_change(self):
        self.write("terrain.map", MAP16)
        # A link reaches the same device: the device, not its name, decides.
        os.symlink("/dev/null", self.path("null-link"))
        for output in ("/dev/null", "/dev/zero", "null-link", "dry.map"):
            for params, said in ((["1"], "6 cells would change, 1 would wrap past 65535"),
                                 (["-1"], "6 cells would change, 1 would wrap below 0"),
                                 (["5", "100"], "1 cell would change")):
                option = "-m" if len(params) == 2 else "-i"
                with self.subTest(output=output, params=params):
                    told = self.run_tool("cellnudge", [option, "terrain.map", output, *params], "pipe", "1", None)
                    self.assertEqual((told.status, told.stdout), (0, b""), told.stderr)
                    expected = said if output != "dry.map" else said.replace("would change", "changed").replace(
                        "would wrap", "wrapped")
                    self.assertEqual(told.notes(), [f"cellnudge: 'terrain.map': {CARRIED_2}",
                                                    f"cellnudge: 'terrain.map': {expected}"])

    @needs_pty
    def test_on_a_terminal_too(self):
        for tool, option, data, params, said in COUNT_ROWS[:3] + COUNT_ROWS[-3:]:
            with self.subTest(tool=tool, option=option, params=params):
                self.write("terrain.map", data)
                told = self.run_tool(tool, [option, "terrain.map", "new.map", *params], "pty", None, "new.map")
                self.assertEqual(told.stderr.decode(), "".join(f"{tool}: 'terrain.map': {line}\n" for line in said_lines(said)))
                self.assertEqual((told.status, told.stdout), (0, b""))


# Each row: the arguments after the program, the exit status, and the notes
# (each after the program's name). The scratch directory holds a.map, b.map,
# c.map, a directory maps and a file named 5.
A_MAP = bytes([2, 1, 7, 255])
REFUSED = ": a shell pattern may have expanded into more arguments than meant; nothing was written"
PATTERN_ROWS = [
    # `cellnudge8 -i *.map 250` in a directory of a.map, b.map and c.map:
    # refused before b.map is touched.
    (["-i", "a.map", "b.map", "c.map", "250"], 2, [f"PARAM1 'c.map' names a file, not a number{REFUSED}"]),
    (["-m", "a.map", "out.map", "5", "c.map"], 2, [f"PARAM2 'c.map' names a file, not a number{REFUSED}"]),
    # PARAM2 given to an option that uses none counts too.
    (["-iw", "a.map", "out.map", "1", "b.map"], 2, [f"PARAM2 'b.map' names a file, not a number{REFUSED}"]),
    # So does an option that is none of the four, which would copy INPUT.
    (["-x", "a.map", "b.map", "c.map"], 2, [f"PARAM1 'c.map' names a file, not a number{REFUSED}"]),
    # A directory is a name that exists too.
    (["-i", "a.map", "out.map", "maps"], 2, [f"PARAM1 'maps' names a file, not a number{REFUSED}"]),
    # A text that is wholly a number is read as one, whatever it names.
    (["-i", "a.map", "out.map", "5"], 0,
     ["'a.map': PARAM1 '5' names a file: was a pattern expanded into more arguments than meant?",
      "'a.map': 2 cells changed, 1 wrapped past 255"]),
    # A text that is no number and names no file is read as it always was.
    (["-i", "a.map", "out.map", "d.map"], 0,
     ["'a.map': PARAM1 'd.map' was read as 0", "'a.map': an amount of 0 changes no cell"]),
    (["-iw", "a.map", "out.map", "1", "2"], 0,
     ["'a.map': PARAM2 '2' is not used by -iw", "'a.map': 4 cells changed, 1 wrapped past 255"]),
    (["-m", "a.map", "out.map", "1", "7", "x"], 0,
     ["'a.map': 1 argument after PARAM2 is ignored: 'x'", "'a.map': 1 cell changed"]),
    (["-mw", "a.map", "out.map", "1", "7", "b.map", "c.map", "d"], 0,
     ["'a.map': 3 arguments after PARAM2 are ignored, from 'b.map' on", "'a.map': 1 cell changed"]),
    # An empty text given is read as 0 and said so; a PARAM2 left out reads
    # as empty without a word.
    (["-i", "a.map", "out.map", ""], 0,
     ["'a.map': PARAM1 '' was read as 0", "'a.map': an amount of 0 changes no cell"]),
    (["-m", "a.map", "out.map", "1", ""], 0, ["'a.map': PARAM2 '' was read as 0", "'a.map': no cell holds 0"]),
    (["-m", "a.map", "out.map", "1"], 0, ["'a.map': no cell holds 0"]),
    # What the option uses, wholly numbers and no file's name: nothing to say
    # but what the run did.
    (["-m", "a.map", "out.map", "1", "255"], 0, ["'a.map': 1 cell changed, 1 wrapped past 255"]),
]


class PatternTest(NotesCase):
    def make_files(self):
        for name in ("a.map", "b.map", "c.map", "5"):
            self.write(name, A_MAP if name == "a.map" else bytes([1, 1, ord(name[0])]))
        os.makedirs(self.path("maps"), exist_ok=True)
        if os.path.exists(self.path("out.map")):
            os.remove(self.path("out.map"))

    def test_a_parameter_that_names_a_file_is_refused_and_writes_nothing(self):
        for args, status, notes in PATTERN_ROWS:
            with self.subTest(args=args):
                self.make_files()
                output = args[2]
                before = self.read(output) if os.path.exists(self.path(output)) else None
                if status == 0 and before is not None and not replaces_existing_output():
                    # Said before the run's outcome.
                    notes = [*notes[:-1], f"writing '{output}' directly, not through a temporary file (a new file "
                             "could not keep its owner, group, permissions or attributes): a failure part way "
                             "leaves it part written", notes[-1]]
                told = self.run_tool("cellnudge8", args, "pipe", "on", output)
                self.assertEqual((told.status, told.stdout), (status, b"File open error.\r\n" if status else b""),
                                 told.stderr)
                self.assertEqual(told.notes(), [f"cellnudge8: {note}" for note in notes])
                if status:
                    self.assertEqual(told.output, before, "OUTPUT is as it was")
                    self.assertEqual(sorted(os.listdir(self.dir)), ["5", "a.map", "b.map", "c.map", "maps"])
                self.assertSameOutcomeQuietly("cellnudge8", args, told, output, self.make_files)
        # b.map keeps its own bytes and its times: nothing opened it.
        self.make_files()
        os.utime(self.path("b.map"), (1_000_000_000, 1_000_000_000))
        run = self.run_tool("cellnudge8", PATTERN_ROWS[0][0], "pipe", None, "b.map")
        self.assertEqual((run.status, run.stdout, run.stderr), (2, b"File open error.\r\n", b""))
        self.assertEqual(run.output, bytes([1, 1, ord("b")]))
        self.assertEqual(os.stat(self.path("b.map")).st_mtime, 1_000_000_000)


# Each row: the program, the map, and the notes after its name on -i with
# PARAM1 1: the header held against the file with its numbers, the other
# program where its header fits, and the bytes carried through.
HEADER_ROWS = [
    # A 16-bit map of 300 x 2 cells: cellnudge8 reads 44 x 1 from its first
    # two bytes.
    ("cellnudge8", cells16(300, 2, *[5] * 600),
     ["the header (44 x 1) covers 44 of the 1,202 cells INPUT holds after it",
      "its length fits the header that cellnudge reads (300 x 2): is it a map for cellnudge?",
      "1,158 bytes after the cells the header covers are carried through unchanged",
      "44 cells changed"]),
    # An 8-bit map of 100 x 250 cells holding 1: cellnudge reads 64100 x 257.
    ("cellnudge", bytes([100, 250]) + bytes([1]) * 25000,
     ["the header (64100 x 257) promises 16,473,700 cells, but INPUT holds 12,499 after it; only those were visited",
      "its length fits the header that cellnudge8 reads (100 x 250): is it a map for cellnudge8?",
      "12,499 cells changed"]),
    # A 10 x 10 header on 10,000 bytes, which no header of 16-bit cells fits.
    ("cellnudge8", bytes([10, 10]) + bytes(9998),
     ["the header (10 x 10) covers 100 of the 9,998 cells INPUT holds after it",
      "9,898 bytes after the cells the header covers are carried through unchanged",
      "100 cells changed"]),
    # Half the cells is enough.
    ("cellnudge8", bytes([10, 10]) + bytes(200), ["100 bytes after the cells the header covers are carried through "
                                                  "unchanged", "100 cells changed"]),
    ("cellnudge8", bytes([10, 10]) + bytes(100), ["100 cells changed"]),
]


class HeaderTest(NotesCase):
    def test_the_header_is_held_against_the_file(self):
        for tool, data, notes in HEADER_ROWS:
            with self.subTest(tool=tool, notes=notes[0]):
                self.write("elev.map", data)
                args = ["-i", "elev.map", "new.map", "1"]
                told = self.run_tool(tool, args, "pipe", "1", "new.map")
                self.assertEqual((told.status, told.stdout), (0, b""), told.stderr)
                self.assertEqual(len(told.output), len(data))
                self.assertEqual(told.notes(), [f"{tool}: 'elev.map': {note}" for note in notes])
                os.remove(self.path("new.map"))
                self.assertSameOutcomeQuietly(tool, args, told, "new.map")
                os.remove(self.path("new.map"))


# Each row: the program, its arguments, the map INPUT holds (None: none),
# the exit status, the notes' start after the program's name.
NAMING_ROWS = [
    ("cellnudge", ["-i", "my terrain.map", "new.map", "1x"], MAP16, 0,
     ["'my terrain.map': PARAM1", "'my terrain.map': 2 bytes after", "'my terrain.map': 6 cells"]),
    ("cellnudge", ["-q", "my terrain.map", "new.map", "1"], MAP16, 0, ["'my terrain.map': OPTION '-q'"]),
    ("cellnudge", ["-i", "short.map", "new.map", "1"], cells16(9, 9, 1, 2), 0,
     ["'short.map': the header (9 x 9) promises 81 cells", "'short.map': 2 cells changed"]),
    ("cellnudge8", ["-mw", "my terrain.map", "new.map", "1", "7", "-"], RAW8, 0,
     ["'my terrain.map': 1 argument", "'my terrain.map': 3 cells changed"]),
    ("cellnudge8", ["-iw", "nosuch.map", "new.map", "1"], None, 1, ["cannot read 'nosuch.map': "]),
    ("cellnudge8", ["-iw", "my terrain.map", "nodir/new.map", "1"], RAW8, 1, ["cannot write 'nodir/new.map': "]),
]


class NamingTest(NotesCase):
    def test_every_note_names_its_map(self):
        for tool, args, data, status, starts in NAMING_ROWS:
            with self.subTest(tool=tool, args=args):
                for name in ("my terrain.map", "short.map", "new.map"):
                    if os.path.exists(self.path(name)):
                        os.remove(self.path(name))
                if data is not None:
                    self.write(args[1], data)
                told = self.run_tool(tool, args, "pipe", "1", "new.map")
                self.assertEqual(told.status, status, told.stderr)
                self.assertEqual(told.stdout, b"File open error.\r\n" if status else b"")
                notes = told.notes()
                self.assertEqual(len(notes), len(starts), notes)
                for note, start in zip(notes, starts):
                    self.assertTrue(note.startswith(f"{tool}: {start}"), (note, start))
                self.assertNotesNameTheirMap(tool, notes, args[1:3])
                if os.path.exists(self.path("new.map")):
                    os.remove(self.path("new.map"))
                self.assertSameOutcomeQuietly(tool, args, told, "new.map")


class DescriptorOnInputTest(NotesCase):
    @posix_only("standard output opened onto a file by the caller, and /dev/stdout")
    def test_a_descriptor_open_on_input_is_refused_in_the_tools_own_words(self):
        self.write("m.map", MAP16)
        for output in ("/dev/stdout", "/dev/fd/1"):
            with self.subTest(output=output), open(self.path("m.map"), "r+b") as onto:
                result = subprocess.run([*RUNNER, TOOLS["cellnudge"], "-iw", "m.map", output, "1"], cwd=self.dir,
                                        stdout=onto, stderr=subprocess.PIPE, env={**os.environ, "CELLNUDGE_NOTES": "1"},
                                        timeout=60)
                self.assertEqual(result.returncode, 1, result.stderr)
                # Standard output is the map: it takes not even the failure line.
                self.assertEqual(self.read("m.map"), MAP16)
                self.assertIn(f"cellnudge: cannot write '{output}': it is open on INPUT, which a write at its "
                              f"position would overwrite before it is read".encode(), result.stderr)


# The slow map: pieces of a mebibyte fed into a FIFO as INPUT, until the
# progress line has been drawn; then the signal.
PIECE = MIB
PAUSE = 0.3
MOST_PIECES = 40


class InterruptTest(NotesCase):
    def interrupted_run(self, signal_number, stderr, notes, output_is_fifo=False):
        """Runs cellnudge8 -iw from a FIFO fed slowly and sends the signal
        once the progress line is drawn (where nothing is shown: after two
        seconds, when it would be); gives the run, with what "out" holds
        (None for a FIFO there, which another reader drains)."""
        os.mkfifo(self.path("fifo"))
        shown = stderr == "pty" and notes is None
        process, received, finish = self.start("cellnudge8", ["-iw", "fifo", "out", "1"], stderr, notes)
        drawn = False
        with open(self.path("fifo"), "wb", buffering=0) as fifo:
            started = time.monotonic()
            for _ in range(MOST_PIECES):
                fifo.write(bytes([7]) * PIECE)
                time.sleep(PAUSE)
                drawn = b"/s" in received() if shown else time.monotonic() - started > 2
                if drawn:
                    break
            process.send_signal(signal_number)
            process.wait(timeout=60)
            try:
                fifo.close()
            except BrokenPipeError:
                pass
        stdout, text = finish()
        os.remove(self.path("fifo"))
        self.assertTrue(drawn, f"the progress line was never drawn: {text!r}")
        held = self.read("out") if os.path.exists(self.path("out")) and not output_is_fifo else None
        return Run(process.returncode, stdout, text, held)

    @needs_pty
    def test_a_signal_that_ends_the_run_clears_the_line_and_says_what_output_holds(self):
        # OUTPUT new, and OUTPUT there before the run: a replacement leaves it
        # as it was.
        for signal_number, existing, said in ((signal.SIGINT, None, "'out' was not made"),
                                              (signal.SIGTERM, b"old map", "'out' is as it was"),
                                              (signal.SIGHUP, None, "'out' was not made")):
            with self.subTest(signal=signal_number.name, existing=existing):
                if existing is not None:
                    self.write("out", existing)
                run = self.interrupted_run(signal_number, "pty", None)
                self.assertEqual(run.outcome(), (-signal_number, b"", existing))
                self.assertEqual(os.listdir(self.dir), [] if existing is None else ["out"],
                                 "nothing is left behind")
                text = run.stderr.decode()
                self.assertRegex(text, r"\rcellnudge8: 'fifo': \d+\.\d MiB, ")
                lines, current = play_out(text)
                self.assertEqual(lines, [f"cellnudge8: interrupted; {said}"])
                self.assertEqual(current, "", f"the line is left on the screen: {text[-120:]!r}")
                # The progress line is cleared before the note is written.
                self.assertRegex(text, r" \rcellnudge8: interrupted; [^\r]*\n$")
                # With the notes off, on a terminal or on a pipe: nothing at
                # all, and the same end.
                for stderr, notes in (("pty", "off"), ("pipe", None)):
                    if existing is not None:
                        self.write("out", existing)
                    quiet = self.interrupted_run(signal_number, stderr, notes)
                    self.assertEqual(quiet.outcome(), run.outcome(), stderr)
                    self.assertEqual(quiet.stderr, b"", stderr)
                if existing is not None:
                    os.remove(self.path("out"))

    @needs_pty
    def test_an_interrupt_once_output_itself_is_written_says_it_may_be_part_written(self):
        # OUTPUT a FIFO, written as it is: what was read of it is gone.
        os.mkfifo(self.path("out"))
        drained = []

        def drain():
            with open(self.path("out"), "rb") as output:
                drained.append(len(output.read()))

        reader = threading.Thread(target=drain)
        reader.start()
        run = self.interrupted_run(signal.SIGINT, "pty", None, output_is_fifo=True)
        reader.join(timeout=60)
        self.assertEqual((run.status, run.stdout), (-signal.SIGINT, b""))
        self.assertGreater(drained[0], 0, "nothing was written before the signal")
        lines, current = play_out(run.stderr.decode())
        self.assertEqual(lines, ["cellnudge8: interrupted; 'out' may be part written"])
        self.assertEqual(current, "")

    @needs_pty
    def test_a_slow_pipe_shows_its_progress_before_a_block_is_whole(self):
        # 20 KiB a second: a block of the map takes almost a minute to fill,
        # and the line must not wait for it.
        os.mkfifo(self.path("fifo"))
        process, received, finish = self.start("cellnudge8", ["-iw", "fifo", "out", "1"], "pty", None)
        with open(self.path("fifo"), "wb", buffering=0) as fifo:
            started = time.monotonic()
            while b"/s" not in received() and time.monotonic() - started < 10:
                fifo.write(bytes([7]) * 2000)
                time.sleep(0.1)
            shown_after = time.monotonic() - started
        stdout, text = finish()
        self.assertEqual((process.returncode, stdout), (0, b""))
        self.assertRegex(text.decode(), r"\rcellnudge8: 'fifo': \d+\.\d KiB, ")
        self.assertLess(shown_after, 10, f"no progress line while the first block filled: {text!r}")

def main():
    _, rest = parse_programs(wine=True)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


class WorkersSettingTest(NotesCase):
    """CELLNUDGE_WORKERS: a value that is none of 1 to 8 is noted with the
    number used, and the map is the one every valid setting makes."""

    setting = None

    def environment(self, notes):
        environment = notes_environment(notes)
        environment.pop("CELLNUDGE_WORKERS", None)
        if self.setting is not None:
            environment["CELLNUDGE_WORKERS"] = self.setting
        return environment

    def test_an_invalid_setting_is_noted_and_the_map_is_the_same(self):
        data = cells16(*(index % 65536 for index in range(3 * MIB // 2 + 7)))
        args = ["-iw", "terrain.map", "new.map", "5"]
        self.write("terrain.map", data)
        made = {}
        for setting in ["1", "2", "4", "8"]:
            self.setting = setting
            told = self.run_tool("cellnudge", args, "pipe", "1", "new.map")
            self.assertEqual((told.status, told.stdout), (0, b""), told.stderr)
            self.assertFalse(any("CELLNUDGE_WORKERS" in note for note in told.notes()), told.notes())
            made[setting] = told.output
            os.remove(self.path("new.map"))
        self.assertEqual(len(set(made.values())), 1)
        for setting in ["0", "9", "two", "-1", "2 "]:
            with self.subTest(setting=setting):
                self.setting = setting
                told = self.run_tool("cellnudge", args, "pipe", "1", "new.map")
                self.assertEqual((told.status, told.stdout, told.output), (0, b"", made["1"]), told.stderr)
                said = f"cellnudge: CELLNUDGE_WORKERS '{setting}' is none of 1 to 8: the number of workers is "
                self.assertIn(said, told.stderr.decode())
                os.remove(self.path("new.map"))


if __name__ == "__main__":
    main()
