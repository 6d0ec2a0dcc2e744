#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The Windows programs keep the promises of the POSIX ones: a replacement
names the file reached, keeps what the old file had, takes OUTPUT's place in
one rename, leaves nothing behind when refused, keeps the file's own name;
a direct write without room fails before a byte changes. Run under Wine,
which shows a POSIX symbolic link as a link, a file's mode as its DACL and
keeps DOS attributes in an extended attribute."""

import os
import shutil
import subprocess
import sys
import threading
import unittest

from programs import RUNNER, TOOLS, WINDOWS, parse_programs
import runner
from scratch import ScratchCase

FAILURE = b"File open error.\r\n"
NOTES = {"CELLNUDGE_NOTES": "1"}
# Where Wine keeps a file's DOS attributes, as a hexadecimal number.
DOS_ATTRIBUTES = "user.DOSATTRIB"
HIDDEN, SYSTEM = 0x2, 0x4
OPTIONS = {}


class WindowsCase(ScratchCase):
    PREFIX = "cellnudge-windows-"

    def setUp(self):
        super().setUp()
        if not WINDOWS["on"]:
            self.skipTest("Windows programs only")

    def run_tool(self, tool, *args, cwd=None, environment=None):
        return runner.run([*RUNNER, TOOLS[tool], *args], cwd=cwd or self.dir, env={**os.environ, **(environment or {})})

    def assertRun(self, result, status, stdout=b""):
        self.assertEqual(result.returncode, status, f"stdout: {result.stdout!r} stderr: {result.stderr!r}")
        self.assertEqual(result.stdout, stdout)

    def assertListing(self, folder, *names):
        self.assertEqual(sorted(os.listdir(self.path(folder))), sorted(names))

    def run_while_input_is_touched(self, run):
        """Gives what run() gives, made while another thread moves INPUT's
        modification time the whole run long (its bytes stay the same)."""
        done = threading.Event()

        def touch():
            stamp = 1_000_000_000_000_000_000
            while not done.is_set():
                stamp += 1
                os.utime(self.path("in"), ns=(stamp, stamp))

        toucher = threading.Thread(target=touch)
        toucher.start()
        try:
            return run()
        finally:
            done.set()
            toucher.join()

    def assertOutputNeverMissing(self, run, runs, least_looks):
        """Runs run (given the amount) runs times over an existing "out"
        while another thread looks for it: it is never missing."""
        self.write("in", bytes(range(256)) * 256)
        self.write("out", b"old map")
        counts = {"looks": 0, "missed": 0}
        done = threading.Event()

        def observe():
            while not done.is_set():
                counts["looks"] += 1
                if not os.path.exists(self.path("out")):
                    counts["missed"] += 1

        observer = threading.Thread(target=observe)
        observer.start()
        try:
            for amount in range(1, runs + 1):
                self.assertRun(run(str(amount)), 0)
        finally:
            done.set()
            observer.join()
        self.assertGreater(counts["looks"], least_looks, "the observer hardly looked")
        self.assertEqual(counts["missed"], 0, f"OUTPUT was missing {counts['missed']} of {counts['looks']} looks")
        self.assertListing(".", "in", "out")


class ReplacementTest(WindowsCase):
    def test_a_linked_output_keeps_its_link(self):
        # (link, what it points at, the file it reaches)
        rows = (
            ("same_folder", "out", "real", "real"),
            ("other_folder", "sl/out.map", "../sl2/t.map", "sl2/t.map"),
        )
        for name, link, pointed, reached in rows:
            with self.subTest(name):
                for folder in ("sl", "sl2"):
                    os.makedirs(self.path(folder), exist_ok=True)
                self.write("in", b"\x01\x02")
                self.write(reached, b"old map")
                os.symlink(pointed, self.path(link))
                self.assertRun(self.run_tool("cellnudge8", "-iw", "in", link, "1"), 0)
                self.assertTrue(os.path.islink(self.path(link)), "the link became a file")
                self.assertEqual(os.readlink(self.path(link)), pointed)
                self.assertEqual(self.read(reached), b"\x02\x03")
                for folder in (".", os.path.dirname(link), os.path.dirname(reached)):
                    entries = os.listdir(self.path(folder))
                    self.assertFalse([entry for entry in entries if entry.startswith(".")], entries)
                os.remove(self.path(link))
                os.remove(self.path(reached))

    # Wine keeps a file's permissions as its mode: a DACL read from it holds
    # the owner's bits and everyone's, never the group's, and one set on a
    # new file gives the group the owner's bits with executing added (a
    # carried 0600 came out 0775). No replacement can keep a mode there, so
    # an existing OUTPUT is written itself, and says why.
    def test_the_mode_is_kept(self):
        for mode in (0o600, 0o640, 0o604, 0o644, 0o664):
            with self.subTest(oct(mode)):
                self.write("in", b"\x01\x02")
                self.write("out", b"old map", mode=mode)
                before = os.stat(self.path("out")).st_ino
                result = self.run_tool("cellnudge8", "-iw", "in", "out", "1", environment=NOTES)
                self.assertRun(result, 0)
                self.assertIn(b"'out'", result.stderr)
                self.assertIn(b"a new file could not keep its owner, group, permissions or attributes", result.stderr)
                after = os.stat(self.path("out"))
                self.assertEqual(after.st_mode & 0o7777, mode)
                self.assertEqual(after.st_ino, before, "replaced by a file of another mode")
                self.assertEqual(self.read("out"), b"\x02\x03")
                self.assertListing(".", "in", "out")

    def test_the_attributes_are_kept(self):
        for name, attributes in (("hidden", HIDDEN), ("system", SYSTEM), ("hidden_and_system", HIDDEN | SYSTEM)):
            with self.subTest(name):
                self.write("in", b"\x01\x02")
                self.write("out", b"old map")
                os.setxattr(self.path("out"), DOS_ATTRIBUTES, f"0x{attributes:x}".encode())
                self.assertRun(self.run_tool("cellnudge8", "-iw", "in", "out", "1"), 0)
                kept = int(os.getxattr(self.path("out"), DOS_ATTRIBUTES).split(b"\0")[0], 16)
                self.assertEqual(kept & (HIDDEN | SYSTEM), attributes)
                self.assertEqual(self.read("out"), b"\x02\x03")
                self.assertListing(".", "in", "out")

    def test_a_new_output_takes_its_name_whole(self):
        # A new OUTPUT is made under a temporary name and renamed to its own:
        # an observer never finds it half written, and nothing else is left.
        block = bytes(range(256)) * 4096
        self.write("in", block)
        seen = {"looks": 0, "partial": 0}
        done = threading.Event()

        def observe():
            while not done.is_set():
                seen["looks"] += 1
                try:
                    if os.path.getsize(self.path("out")) != len(block):
                        seen["partial"] += 1
                except FileNotFoundError:
                    pass

        observer = threading.Thread(target=observe)
        observer.start()
        try:
            for run in range(10):
                self.assertRun(self.run_tool("cellnudge8", "-iw", "in", "out", str(run + 1)), 0)
                os.remove(self.path("out"))
        finally:
            done.set()
            observer.join()
        self.assertEqual(seen["partial"], 0, f"OUTPUT was partly there {seen['partial']} of {seen['looks']} looks")
        self.assertListing(".", "in")

    def test_an_observer_always_finds_the_output(self):
        # Replaced by one rename on Windows, written itself under Wine: in
        # neither is OUTPUT ever missing.
        self.assertOutputNeverMissing(lambda amount: self.run_tool("cellnudge", "-iw", "in", "out", amount), 15, 1000)

    def test_an_output_held_open_leaves_nothing_behind(self):
        # A file that another program holds open without sharing writing or
        # deletion can be neither written nor renamed over: the run fails,
        # names OUTPUT in its note, and leaves OUTPUT and nothing else.
        if not OPTIONS.get("hold_open"):
            self.skipTest("no --hold-open program given")
        for name, output in (("plain", "out"), ("in_a_folder", "sub/out")):
            with self.subTest(name):
                os.makedirs(self.path("sub"), exist_ok=True)
                self.write("in", b"\x01\x02")
                self.write(output, b"old map")
                holder = runner.start([*RUNNER, OPTIONS["hold_open"], output], cwd=self.dir, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE)
                try:
                    self.assertEqual(holder.stdout.readline().rstrip(), b"open")
                    result = self.run_tool("cellnudge8", "-iw", "in", output, "1", environment=NOTES)
                    self.assertRun(result, 1, FAILURE)
                    self.assertIn(f"'{output}'".encode(), result.stderr)
                    self.assertEqual(self.read(output), b"old map")
                    self.assertListing(".", "in", "sub", *(["out"] if output == "out" else []))
                    self.assertListing("sub", *(["out"] if output != "out" else []))
                finally:
                    holder.stdin.close()
                    holder.wait(timeout=60)
                    holder.stdout.close()
                os.remove(self.path(output))
        self.assertListing(".", "in", "sub")


class DirectWriteTest(WindowsCase):
    """An existing OUTPUT written directly (under Wine, every one: no new file
    can take its permissions) gets the new map only once it is whole: it is
    written first to a file in the temporary directory that goes with its
    last handle."""

    def staged_files(self):
        """The files a run made in the Wine prefix's temporary folders."""
        prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
        found = []
        for root, _, files in os.walk(os.path.join(prefix, "drive_c")):
            found += [os.path.join(root, name) for name in files if name.startswith("cellnudge-")]
        return found

    def test_a_change_of_input_leaves_output_as_it_was(self):
        # INPUT's modification time moves the whole run long (its bytes stay
        # the same): the run fails once the new map is written, before it
        # goes into OUTPUT.
        self.write("in", bytes(range(256)) * (1 << 16))
        self.write("out", b"old map")
        result = self.run_while_input_is_touched(
            lambda: self.run_tool("cellnudge8", "-iw", "in", "out", "1", environment=NOTES))
        self.assertRun(result, 1, FAILURE)
        self.assertIn(b"writing 'out' directly once the new map is whole", result.stderr)
        self.assertIn(b"it changed while it was read", result.stderr)
        self.assertEqual(self.read("out"), b"old map")
        self.assertListing(".", "in", "out")
        self.assertEqual(self.staged_files(), [])

    def test_the_new_map_goes_in_whole_and_nothing_stays(self):
        data = bytes(range(256)) * 4096
        self.write("in", data)
        self.write("out", b"old map, longer than nothing")
        result = self.run_tool("cellnudge8", "-iw", "in", "out", "1", environment=NOTES)
        self.assertRun(result, 0)
        self.assertIn(b"writing 'out' directly once the new map is whole", result.stderr)
        self.assertEqual(self.read("out"), bytes((byte + 1) % 256 for byte in data))
        self.assertListing(".", "in", "out")
        self.assertEqual(self.staged_files(), [])


class KillTest(WindowsCase):
    def test_a_run_killed_outright_leaves_nothing_beside_output(self):
        # The new file beside OUTPUT is marked to go with its last handle from
        # the moment it is made: a kill while INPUT, a FIFO, is half fed
        # leaves nothing. (label, the program, OUTPUT existing)
        rows = [("new_output", TOOLS["cellnudge8"], False)]
        if OPTIONS.get("replacing"):
            rows.append(("replacement", OPTIONS["replacing"], True))
        for label, program, existing in rows:
            with self.subTest(label):
                for name in os.listdir(self.dir):
                    os.remove(self.path(name))
                os.mkfifo(self.path("fifo"))
                if existing:
                    self.write("out", b"old map")
                run = runner.start([*RUNNER, program, "-iw", "fifo", "out", "1"], cwd=self.dir,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                fed = threading.Event()

                def feed():
                    try:
                        with open(self.path("fifo"), "wb") as fifo:
                            fifo.write(b"\x01" * (4 << 20))
                            fifo.flush()
                            fed.wait(timeout=120)
                    except BrokenPipeError:
                        pass

                feeder = threading.Thread(target=feed)
                feeder.start()
                try:
                    beside = []
                    for _ in range(600):
                        beside = [name for name in os.listdir(self.dir) if name.startswith(".out.")]
                        if beside:
                            break
                        run.poll()
                        self.assertIsNone(run.returncode, "the run ended before it was killed")
                        threading.Event().wait(0.1)
                    self.assertTrue(beside, "no new file was made beside OUTPUT")
                    # setarch and the Wine loader exec in turn: this is the program's process.
                    run.kill()
                    run.wait(timeout=60)
                finally:
                    fed.set()
                    feeder.join()
                self.assertEqual(run.returncode, -9)
                self.assertListing(".", "fifo", *(["out"] if existing else []))
                if existing:
                    self.assertEqual(self.read("out"), b"old map")


class TwoRunsTest(WindowsCase):
    """A direct write (under Wine, every existing OUTPUT) copies its new map
    into OUTPUT under a lock over the whole file: another run waits for it,
    and OUTPUT is one whole map, never a mix of two."""

    def test_a_run_waits_while_output_is_locked(self):
        if not OPTIONS.get("hold_open"):
            self.skipTest("no --hold-open program given")
        self.write("in", b"\x01" * 4096)
        self.write("out", b"old map")
        holder = runner.start([*RUNNER, OPTIONS["hold_open"], "out", "lock"], cwd=self.dir, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline().rstrip(), b"open")
            run = runner.start([*RUNNER, TOOLS["cellnudge8"], "-iw", "in", "out", "1"], cwd=self.dir,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={**os.environ, **NOTES})
            try:
                with self.assertRaises(subprocess.TimeoutExpired, msg="the run did not wait for the lock"):
                    run.wait(timeout=3)
                self.assertEqual(self.read("out"), b"old map")
            finally:
                holder.stdin.close()
                stdout, stderr = run.communicate(timeout=60)
        finally:
            holder.wait(timeout=60)
            holder.stdout.close()
        self.assertEqual(run.returncode, 0, stderr)
        self.assertEqual(self.read("out"), b"\x02" * 4096)
        self.assertListing(".", "in", "out")

    def test_two_runs_at_once_leave_one_whole_map(self):
        length = 64 << 20
        self.write("in", b"\0" * length)
        for round_number in range(10):
            with self.subTest(round=round_number):
                self.write("out", b"old map")
                runs = [runner.start([*RUNNER, TOOLS["cellnudge8"], "-iw", "in", "out", amount], cwd=self.dir,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE) for amount in ("1", "2")]
                for run in runs:
                    stdout, stderr = run.communicate(timeout=300)
                    self.assertEqual(run.returncode, 0, stderr)
                written = self.read("out")
                held = {byte: written.count(bytes([byte])) for byte in set(written)}
                self.assertEqual(len(written), length)
                self.assertEqual(len(held), 1, f"OUTPUT holds a mix of both maps: {held}")
                self.assertIn(written[0], (1, 2))


class ReplacementUnderWineTest(WindowsCase):
    """The replacement Windows takes for an existing OUTPUT, run under Wine by
    the tests' own entry point (the shipped programs write such a file
    directly there): what Wine can show of it."""

    def setUp(self):
        super().setUp()
        if not OPTIONS.get("replacing"):
            self.skipTest("no --replacing program given")

    def replace(self, *args, environment=None):
        return runner.run([*RUNNER, OPTIONS["replacing"], "-iw", *args], cwd=self.dir,
                          env={**os.environ, **NOTES, **(environment or {})})

    def test_an_existing_output_is_renamed_over(self):
        # (name, OUTPUT as named, the file it reaches, a link to it, DOS attributes)
        rows = (
            ("plain", "out", "out", None, 0),
            ("hidden_and_system", "out", "out", None, HIDDEN | SYSTEM),
            ("linked", "out", "real", "real", 0),
            ("linked_from_another_folder", "sl/out", "sl2/t", "../sl2/t", HIDDEN),
        )
        for name, output, reached, link, attributes in rows:
            with self.subTest(name):
                for folder in ("sl", "sl2"):
                    os.makedirs(self.path(folder), exist_ok=True)
                self.write("in", b"\x01\x02")
                self.write(reached, b"old map")
                if link:
                    os.symlink(link, self.path(output))
                if attributes:
                    os.setxattr(self.path(reached), DOS_ATTRIBUTES, f"0x{attributes:x}".encode())
                before = os.stat(self.path(reached)).st_ino
                result = self.replace("in", output, "1")
                self.assertRun(result, 0)
                self.assertNotIn(b"directly", result.stderr)
                self.assertNotEqual(os.stat(self.path(reached)).st_ino, before, "written directly, not replaced")
                self.assertEqual(self.read(reached), b"\x02\x03")
                if link:
                    self.assertEqual(os.readlink(self.path(output)), link)
                if attributes:
                    kept = int(os.getxattr(self.path(reached), DOS_ATTRIBUTES).split(b"\0")[0], 16)
                    self.assertEqual(kept & (HIDDEN | SYSTEM), attributes)
                for folder in (".", "sl", "sl2"):
                    entries = os.listdir(self.path(folder))
                    self.assertFalse([entry for entry in entries if entry.startswith(".")], entries)
                for leftover in (output, reached):
                    if os.path.lexists(self.path(leftover)):
                        os.remove(self.path(leftover))

    def test_a_rename_refused_while_output_is_held_fails_whole(self):
        # Held open sharing reading and writing, not deletion: the new file
        # is made and written, the rename is asked again and again, refused,
        # and the run fails with OUTPUT as it was and nothing else left.
        if not OPTIONS.get("hold_open"):
            self.skipTest("no --hold-open program given")
        self.write("in", bytes(range(256)) * 64)
        self.write("out", b"old map")
        holder = runner.start([*RUNNER, OPTIONS["hold_open"], "out", "write"], cwd=self.dir, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline().rstrip(), b"open")
            result = self.replace("in", "out", "1")
            self.assertRun(result, 1, FAILURE)
            self.assertIn(b"cannot rename the new file onto 'out'", result.stderr)
            self.assertEqual(self.read("out"), b"old map")
            self.assertListing(".", "in", "out")
        finally:
            holder.stdin.close()
            holder.wait(timeout=60)
            holder.stdout.close()
        # Let go, the same run replaces it.
        self.assertRun(self.replace("in", "out", "1"), 0)
        self.assertEqual(self.read("out"), bytes((byte + 1) % 256 for byte in range(256)) * 64)
        self.assertListing(".", "in", "out")

    def test_a_failure_part_way_leaves_the_output_as_it_was(self):
        # INPUT's modification time moves the whole run long (its bytes stay
        # the same): the run fails once the new map is written, before the
        # rename, and the new file goes.
        self.write("in", bytes(range(256)) * (1 << 16))
        for existing in (True, False):
            with self.subTest(existing=existing):
                if existing:
                    self.write("out", b"old map")
                result = self.run_while_input_is_touched(lambda: self.replace("in", "out", "1"))
                self.assertRun(result, 1, FAILURE)
                self.assertIn(b"it changed while it was read", result.stderr)
                if existing:
                    self.assertEqual(self.read("out"), b"old map")
                    self.assertListing(".", "in", "out")
                    os.remove(self.path("out"))
                else:
                    self.assertListing(".", "in")

    def test_an_observer_always_finds_the_output(self):
        self.assertOutputNeverMissing(lambda amount: self.replace("in", "out", amount), 10, 100)


class NameTest(WindowsCase):
    def test_another_spelling_keeps_the_name(self):
        for spelling in ("LONGERNAME.MAP", "LongerName.Map", "longername.MAP"):
            with self.subTest(spelling):
                self.write("in", b"\x01\x02")
                self.write("longername.map", b"old map")
                self.assertRun(self.run_tool("cellnudge8", "-iw", "in", spelling, "1"), 0)
                self.assertListing(".", "in", "longername.map")
                self.assertEqual(self.read("longername.map"), b"\x02\x03")

    def test_a_long_name_beyond_ascii(self):
        # 238 bytes of UTF-8: the temporary name must fit in 255 bytes, the
        # limit of the file system beneath Wine.
        rows = (
            ("two_byte_characters", "é" * 117 + ".map", True),
            ("three_byte_characters", "地" * 78 + ".map", True),
            ("two_byte_characters_new_output", "é" * 117 + ".map", False),
        )
        for label, name, existing in rows:
            with self.subTest(label):
                self.assertEqual(len(name.encode()), 238)
                self.write("in", b"\x01\x02")
                if existing:
                    self.write(name, b"old map")
                self.assertRun(self.run_tool("cellnudge8", "-iw", "in", name, "1"), 0)
                self.assertListing(".", "in", name)
                self.assertEqual(self.read(name), b"\x02\x03")
                os.remove(self.path(name))

    def test_a_name_holds_every_utf16_unit_it_was_given(self):
        # Started with a UTF-16 command line: an unpaired surrogate, which the
        # narrow command line turns into U+FFFD, names its own file (which
        # Wine's file system cannot hold: a refusal), never the U+FFFD one.
        # A pair names its character. (label, INPUT, OUTPUT as given, as the
        # directory lists it where written, what the note quotes)
        if not OPTIONS.get("start_wide"):
            self.skipTest("no --start-wide program given")
        rows = (
            ("output_with_a_lead_surrogate", "in", "other\\uD800.map", None, "'other\\ud800.map'"),
            ("input_with_a_trail_surrogate", "in\\uDC00.raw", "out", None, "'in\\udc00.raw'"),
            ("a_pair_is_its_character", "in", "map\\uD83D\\uDDFA.map", "map\U0001F5FA.map", None),
            ("a_character_of_two_bytes", "in", "caf\\u00E9.map", "caf\u00e9.map", None),
        )
        for label, input_name, output_name, written, quoted in rows:
            with self.subTest(label):
                for name in os.listdir(self.dir):
                    os.remove(self.path(name))
                self.write("in", b"\x01\x02")
                self.write("in\ufffd.raw", b"\x05\x06")
                self.write("other\ufffd.map", b"old map")
                result = runner.run([*RUNNER, OPTIONS["start_wide"], TOOLS["cellnudge8"], "-iw", input_name,
                                     output_name, "1"], cwd=self.dir, env={**os.environ, **NOTES})
                self.assertEqual(self.read("other\ufffd.map"), b"old map")
                self.assertEqual(self.read("in\ufffd.raw"), b"\x05\x06")
                if written is None:
                    self.assertRun(result, 1, FAILURE)
                    self.assertIn(quoted.encode(), result.stderr)
                    self.assertListing(".", "in", "in\ufffd.raw", "other\ufffd.map")
                else:
                    self.assertRun(result, 0)
                    self.assertListing(".", "in", "in\ufffd.raw", "other\ufffd.map", written)
                    self.assertEqual(self.read(written), b"\x02\x03")


class StreamsTest(WindowsCase):
    """INPUT is looked at once, through the handle that reads it, and no
    printed word lands in a map, even from a stream Wine cannot describe."""

    def run_into(self, tool, *args, stdout="log", stderr=None, mode="wb", environment=None):
        """Runs with standard output (and standard error, where named) onto
        files here, opened as a Unix shell's > (wb) or >> (ab) opens them."""
        with open(self.path(stdout), mode) as out, open(self.path(stderr or "err"), mode) as err:
            result = runner.run([*RUNNER, TOOLS[tool], *args], cwd=self.dir, stdout=out, stderr=err,
                                env={**os.environ, **(environment or {})})
        return result.returncode

    def test_a_fifo_fed_by_a_writer_with_output_onto_a_file(self):
        # A second open of INPUT's name would be a reader that comes and
        # goes: the writer dies of SIGPIPE and OUTPUT is left empty.
        length = 3_000_000
        for existing in (True, False):
            with self.subTest(existing=existing):
                for name in ("fifo", "out", "log", "err"):
                    if os.path.lexists(self.path(name)):
                        os.remove(self.path(name))
                os.mkfifo(self.path("fifo"))
                if existing:
                    self.write("out", b"old map")
                writer = subprocess.Popen(["sh", "-c", f'head -c {length} /dev/zero | tr "\\0" "\\1" > fifo'],
                                          cwd=self.dir)
                try:
                    status = self.run_into("cellnudge8", "-iw", "fifo", "out", "1")
                finally:
                    self.assertEqual(writer.wait(timeout=120), 0, "the writer lost its reader")
                self.assertEqual(status, 0, self.read("err"))
                self.assertEqual(self.read("out"), b"\x02" * length)
                self.assertEqual(self.read("log"), b"")
                self.assertListing(".", "fifo", "out", "log", "err")

    def test_a_named_pipe_that_lets_its_client_go_after_its_data(self):
        # One instance: a look by name would take the only connection. The
        # server flushes and disconnects: that is the end of INPUT.
        if not OPTIONS.get("pipe_server"):
            self.skipTest("no --pipe-server program given")
        length = 2 << 20
        for number, existing in enumerate((True, False)):
            with self.subTest(existing=existing):
                pipe = f"\\\\.\\pipe\\cellnudge-{os.getpid()}-{number}"
                if existing:
                    self.write("out", b"old map")
                server = runner.start([*RUNNER, OPTIONS["pipe_server"], pipe, str(length)], cwd=self.dir,
                                      stdout=subprocess.PIPE)
                try:
                    self.assertEqual(server.stdout.readline().rstrip(), b"ready")
                    status = self.run_into("cellnudge8", "-iw", pipe, "out", "1")
                finally:
                    server.wait(timeout=120)
                    server.stdout.close()
                self.assertEqual(status, 0, self.read("err"))
                self.assertEqual(self.read("out"), b"\x02" * length)
                self.assertEqual(self.read("log"), b"")
                os.remove(self.path("out"))

    def test_streams_appended_from_a_unix_shell_never_reach_a_map(self):
        # Wine describes no handle inherited from a Unix shell whole: one
        # that may be onto a map takes nothing, and the status still tells.
        # (name, arguments, the stream onto a map, the map, notes asked for)
        rows = (
            ("stdout_appends_to_output", ("-iw", "missing", "out", "1"), "stdout", "out", False),
            ("stdout_onto_output", ("-iw", "missing", "out", "1"), "stdout", "out", False),
            ("stderr_appends_to_input", ("-iw", "in", "nodir/out", "1"), "stderr", "in", True),
            ("stderr_appends_to_output", ("-iw", "missing", "out", "1"), "stderr", "out", True),
            ("stdout_appends_to_input", ("-iw", "in", "nodir/out", "1"), "stdout", "in", False),
        )
        for name, args, stream, onto, notes in rows:
            with self.subTest(name):
                self.write("in", b"\x01\x02")
                self.write("out", b"old map")
                before = {"in": self.read("in"), "out": self.read("out")}
                mode = "wb" if name == "stdout_onto_output" else "ab"
                if mode == "wb":
                    before["out"] = b""
                names = {"stdout": "log", "stderr": "err", stream: onto}
                status = self.run_into("cellnudge8", *args, stdout=names["stdout"], stderr=names["stderr"],
                                       mode=mode, environment=NOTES if notes else None)
                self.assertEqual(status, 1)
                self.assertEqual({"in": self.read("in"), "out": self.read("out")}, before)
                # The other stream, onto no map, still gets its words.
                if stream == "stderr":
                    self.assertEqual(self.read("log"), FAILURE)
                elif notes:
                    self.assertIn(b"cellnudge8", self.read("err"))
                for leftover in ("log", "err"):
                    if os.path.exists(self.path(leftover)):
                        os.remove(self.path(leftover))

    def test_a_name_that_opens_no_file_silences_no_other_file(self):
        # The look at OUTPUT fails (a link loop): no stream can be onto it by
        # identity, so log and err, onto other files, get their words.
        os.symlink("loop2", self.path("loop1"))
        os.symlink("loop1", self.path("loop2"))
        self.write("in", b"\x01\x02")
        for output in ("loop1", "loop1/out"):
            with self.subTest(output):
                self.assertEqual(self.run_into("cellnudge8", "-iw", "in", output, "1", stderr="err", environment=NOTES),
                                 1)
                self.assertEqual(self.read("log"), FAILURE)
                self.assertIn(b"cellnudge8: cannot ", self.read("err"))
                self.assertIn(f"'{output}'".encode(), self.read("err"))
                self.assertEqual(self.read("in"), b"\x01\x02")

    def test_a_stream_onto_another_file_still_gets_the_line(self):
        self.write("in", b"\x01\x02")
        self.write("out", b"old map")
        self.assertEqual(self.run_into("cellnudge8", "-iw", "missing", "out", "1", mode="ab"), 1)
        self.assertEqual(self.read("log"), FAILURE)
        self.assertEqual(self.read("out"), b"old map")


# Run inside a private mount namespace: two small disks at $1 and $2, INPUT
# the first file made on the first and the stream's file the first made on
# the second, so that both have one inode number, and a Wine server of the
# namespace's own ($4; the socket folders of the one outside are covered).
# $3 is the program, $5 a folder that outlives the namespace, $6 the stream
# appended to the second disk's file; the command that runs Wine follows.
TWO_DISKS = r"""
set -e
first=$1 second=$2 program=$3 server=$4 kept=$5 stream=$6
shift 6
mount -t tmpfs -o size=1m tmpfs "$first"
mount -t tmpfs -o size=1m tmpfs "$second"
for folder in "/tmp/.wine-$(id -u)" /tmp/wine-*; do
    if [ -d "$folder" ]; then mount -t tmpfs -o mode=0700 tmpfs "$folder"; fi
done
printf '\001\002' > "$first/in"
: > "$second/log"
stat -c %i "$first/in" "$second/log" > "$kept/inodes"
cd "$first"
set +e
if [ "$stream" = stdout ]; then
    "$@" "$program" -iw in nodir/out 1 >> "$second/log" 2> "$kept/other"
else
    "$@" "$program" -iw in nodir/out 1 2>> "$second/log" > "$kept/other"
fi
echo $? > "$kept/status"
"$server" -k
cp "$first/in" "$kept/in"
cp "$second/log" "$kept/log"
"""


class SharedInodeNumberTest(WindowsCase):
    def test_a_stream_onto_another_disk_sharing_inputs_number_still_gets_its_words(self):
        # Under Wine a handle inherited from a Unix shell has no volume and an
        # inode number as its identifier: a file on another disk with INPUT's
        # number is not INPUT, and a stream onto it is not silenced.
        wineserver = OPTIONS.get("wineserver")
        if not RUNNER or not wineserver or os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs Wine, its server, root and unshare for two disks of its own")
        # (the stream onto the other disk's file, what it must hold)
        for stream, expected in (("stdout", FAILURE), ("stderr", b"cellnudge8: cannot write 'nodir/out'")):
            with self.subTest(stream):
                first, second, kept = (self.path(f"{part}-{stream}") for part in ("first", "second", "kept"))
                for folder in (first, second, kept):
                    os.mkdir(folder)
                script = ["unshare", "-m", "--propagation", "private", "sh", "-c", TWO_DISKS, "two-disks", first,
                          second, TOOLS["cellnudge8"], wineserver, kept, stream, *RUNNER]
                setup = runner.run(script, timeout=300, env={**os.environ, **NOTES})
                if not os.path.exists(os.path.join(kept, "status")):
                    self.skipTest(f"no private mount namespace here: {setup.stderr!r}")
                with open(os.path.join(kept, "inodes")) as inodes:
                    numbers = inodes.read().split()
                if len(set(numbers)) != 1:
                    self.skipTest(f"the two disks gave their first files different numbers: {numbers}")
                with open(os.path.join(kept, "status")) as status:
                    self.assertEqual(int(status.read()), 1)
                with open(os.path.join(kept, "log"), "rb") as log, open(os.path.join(kept, "in"), "rb") as data:
                    self.assertIn(expected, log.read())
                    self.assertEqual(data.read(), b"\x01\x02")


def device_spelling(path, form):
    """path, a Unix path under Wine's Z: drive, spelt in the system's
    namespace: \\\\.\\Z:\\... (backslashes), //./Z:/... (slashes), Wine's
    \\\\.\\unix\\... (unix), \\\\?\\Z:\\... (literal) or //?/Z:/... (question_slashes)."""
    full = os.path.abspath(path)
    return {
        "backslashes": "\\\\.\\Z:" + full.replace("/", "\\"),
        "slashes": "//./Z:" + full,
        "unix": "\\\\.\\unix" + full.replace("/", "\\"),
        "literal": "\\\\?\\Z:" + full.replace("/", "\\"),
        "question_slashes": "//?/Z:" + full,
    }[form]


class FileSystemNamesTest(WindowsCase):
    """A name means what the file system means by it: a file reached through
    the device namespace is that file, a link to nothing is no new file's
    place, and a name ending in a separator names a directory."""

    def test_a_file_spelt_through_the_device_namespace(self):
        # Whether the name is a file is told by the directory it opens, not
        # by its spelling: each form gets what the plain name gets.
        # (the spelling's form, OUTPUT is INPUT, OUTPUT read-only)
        rows = [(form, itself, read_only) for form in ("backslashes", "slashes", "unix", "literal", "question_slashes")
                for itself, read_only in ((False, False), (False, True), (True, False))]
        for form, itself, read_only in rows:
            with self.subTest(form=form, itself=itself, read_only=read_only):
                self.write("in", b"\x01\x02\x03")
                self.write("out", b"OLDOLDOLD")
                if read_only:
                    # Wine shows a file without write bits as read-only.
                    os.chmod(self.path("out"), 0o444)
                target = device_spelling(self.path("in" if itself else "out"), form)
                result = self.run_tool("cellnudge8", "-iw", "in", target, "1", environment=NOTES)
                if read_only:
                    self.assertRun(result, 1, FAILURE)
                    self.assertEqual(self.read("out"), b"OLDOLDOLD")
                    os.chmod(self.path("out"), 0o644)
                else:
                    self.assertRun(result, 0)
                    # Cut to the new map's length, as the plain spelling is.
                    self.assertEqual(self.read("in" if itself else "out"), b"\x02\x03\x04")
                    self.assertEqual(self.read("out" if itself else "in"), b"OLDOLDOLD" if itself else b"\x01\x02\x03")
                self.assertListing(".", "in", "out")

    def test_a_new_file_spelt_through_the_device_namespace(self):
        for form in ("backslashes", "unix", "literal", "question_slashes"):
            with self.subTest(form):
                self.write("in", b"\x01\x02")
                os.makedirs(self.path("dir"), exist_ok=True)
                result = self.run_tool("cellnudge8", "-iw", "in", device_spelling(self.path("dir/new.map"), form), "1")
                self.assertRun(result, 0)
                self.assertListing("dir", "new.map")
                self.assertEqual(self.read("dir/new.map"), b"\x02\x03")
                os.remove(self.path("dir/new.map"))

    def test_a_stream_onto_output_spelt_through_the_device_namespace_takes_nothing(self):
        # INPUT missing: the failure line would land in OUTPUT.
        for form in ("backslashes", "unix", "question_slashes"):
            with self.subTest(form):
                self.write("out", b"old map")
                with open(self.path("out"), "ab") as out:
                    result = runner.run([*RUNNER, TOOLS["cellnudge8"], "-iw", "missing",
                                         device_spelling(self.path("out"), form), "1"],
                                        cwd=self.dir, stdout=out, env=os.environ)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(self.read("out"), b"old map")

    def test_a_device_is_still_a_stream(self):
        self.write("in", b"\x01\x02")
        for device in ("\\\\.\\NUL", "//./NUL", "NUL"):
            with self.subTest(device):
                self.assertRun(self.run_tool("cellnudge8", "-iw", "in", device, "1"), 0)
                self.assertListing(".", "in")

    def test_a_link_to_nothing_is_left_as_it_was(self):
        # (link, what it points at)
        rows = (("same_folder", "out", "nothere"), ("other_folder", "d/out", "../e/nothere"))
        for name, link, pointed in rows:
            with self.subTest(name):
                for folder in ("d", "e"):
                    os.makedirs(self.path(folder), exist_ok=True)
                self.write("in", b"\x01\x02")
                os.symlink(pointed, self.path(link))
                result = self.run_tool("cellnudge8", "-iw", "in", link.replace("/", "\\"), "1", environment=NOTES)
                self.assertRun(result, 1, FAILURE)
                self.assertIn(b"cannot follow the links of", result.stderr)
                self.assertEqual(os.readlink(self.path(link)), pointed)
                self.assertListing("e")
                self.assertListing(".", "in", "d", "e", *(["out"] if link == "out" else []))
                os.remove(self.path(link))

    def test_a_name_ending_in_a_separator_names_a_directory(self):
        self.write("in", b"\x01\x02")
        os.mkdir(self.path("there"))
        for name in ("nodir\\", "nodir/", "there\\"):
            with self.subTest(name):
                result = self.run_tool("cellnudge8", "-iw", "in", name, "1", environment=NOTES)
                self.assertRun(result, 1, FAILURE)
                self.assertIn(b"Is a directory", result.stderr)
                self.assertListing(".", "in", "there")
                self.assertListing("there")


# The personality flag that lays a process out without randomisation.
ADDR_NO_RANDOMIZE = 0x0040000


class WineStartTest(WindowsCase):
    def test_wine_starts_with_the_heap_where_its_loader_ends(self):
        # Without its preloader, Wine maps its shared user data at 0x7ffe0000
        # once the kernel has placed the loader's heap, at random in about a
        # gigabyte above the loader: a heap there made the run exit 1 before
        # the program started, with WINEDEBUG=-all printing nothing. Every
        # run is started unrandomised, so the heap begins where the loader's
        # image ends, far below that page.
        if not RUNNER:
            self.skipTest("Windows itself: no Wine loader")
        if not OPTIONS.get("hold_open"):
            self.skipTest("no --hold-open program given")
        self.write("held", b"held")
        holder = runner.start([*RUNNER, OPTIONS["hold_open"], "held"], cwd=self.dir, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline().rstrip(), b"open")
            with open(f"/proc/{holder.pid}/personality") as personality:
                flags = int(personality.read(), 16)
            with open(f"/proc/{holder.pid}/maps") as maps:
                regions = [line.split() for line in maps]
        finally:
            holder.stdin.close()
            holder.wait(timeout=60)
            holder.stdout.close()
        self.assertEqual(holder.returncode, 0)
        self.assertTrue(flags & ADDR_NO_RANDOMIZE, f"personality {flags:#x}")
        heap = [index for index, region in enumerate(regions) if region[-1] == "[heap]"]
        self.assertEqual(len(heap), 1, "no heap, or more than one")
        loader = os.path.realpath(RUNNER[-1])
        before = regions[heap[0] - 1]
        self.assertEqual(before[-1], loader, "the heap does not follow the loader's image")
        self.assertEqual(before[0].split("-")[1], regions[heap[0]][0].split("-")[0])
        self.assertLess(int(regions[heap[0]][0].split("-")[0], 16), 0x7FFE0000)


# Run inside a private mount namespace: a small disk at $1 of $2 bytes' input
# (what it held is copied to $5, which outlives the namespace), a folder on it
# that takes no new file, and a Wine server of the namespace's own ($4; the
# socket folders of the one outside are covered), so that the disk is seen.
# $3 is the program; the command that runs it under Wine follows $6.
SMALL_DISK = r"""
set -e
disk=$1 length=$2 program=$3 server=$4 kept=$5 layout=$6
shift 6
mount -t tmpfs -o size=4m tmpfs "$disk"
for folder in "/tmp/.wine-$(id -u)" /tmp/wine-*; do
    if [ -d "$folder" ]; then mount -t tmpfs -o mode=0700 tmpfs "$folder"; fi
done
mkdir "$disk/d"
head -c "$length" /dev/zero | tr '\0' '\1' > "$disk/d/in"
if [ "$layout" = sparse ]; then truncate -s "$length" "$disk/d/out"; else printf 'old map' > "$disk/d/out"; fi
chattr +i "$disk/d"
cd "$disk/d"
set +e
"$@" "$program" -iw in out 1 > "$kept/stdout" 2> "$kept/stderr"
echo $? > "$kept/status"
"$server" -k
chattr -i "$disk/d"
cp "$disk/d/out" "$kept/out"
ls -a "$disk/d" > "$kept/listing"
"""


class SmallDiskTest(WindowsCase):
    def test_a_direct_write_without_room_fails_whole(self):
        wineserver = OPTIONS.get("wineserver")
        if not RUNNER or not wineserver or os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs Wine, its server, root and unshare for a small disk of its own")
        # (input length, whether it fits a 4 MiB disk beside the input, OUTPUT
        # a file of that length that is all a hole: it holds no room)
        for length, fits, sparse in ((3_000_000, False, False), (1_000_000, True, False), (3_000_000, False, True),
                                     (1_000_000, True, True)):
            with self.subTest(length=length, sparse=sparse):
                old = b"\0" * length if sparse else b"old map"
                disk, kept = self.path(f"disk-{length}-{sparse}"), self.path(f"kept-{length}-{sparse}")
                os.mkdir(disk)
                os.mkdir(kept)
                script = ["unshare", "-m", "--propagation", "private", "sh", "-c", SMALL_DISK, "small-disk",
                          disk, str(length), TOOLS["cellnudge8"], wineserver, kept,
                          "sparse" if sparse else "plain", *RUNNER]
                setup = runner.run(script, timeout=300, env={**os.environ, **NOTES})
                disk = kept
                if not os.path.exists(os.path.join(disk, "status")):
                    self.skipTest(f"no private mount namespace here: {setup.stderr!r}")
                with open(os.path.join(disk, "status")) as status, open(os.path.join(disk, "stderr"), "rb") as notes:
                    status, notes = int(status.read()), notes.read()
                with open(os.path.join(disk, "out"), "rb") as out, open(os.path.join(disk, "listing")) as listing:
                    output, names = out.read(), listing.read().split()
                self.assertEqual(sorted(names), [".", "..", "in", "out"])
                if fits:
                    self.assertIn(b"writing 'out' directly", notes)
                    self.assertEqual(status, 0, notes)
                    self.assertEqual(output, b"\x02" * length)
                else:
                    self.assertEqual(status, 1, notes)
                    self.assertEqual(output, old)
                    self.assertIn(b"cannot reserve room for 'out'", notes)


def main():
    def add_options(parser):
        parser.add_argument("--hold-open", help="a Windows program that holds a file open until its input ends")
        parser.add_argument("--pipe-server", help="a Windows program that serves a named pipe once")
        parser.add_argument("--replacing", help="cellnudge8 with the tests' switch that replaces OUTPUT under Wine")
        parser.add_argument("--start-wide", help="a Windows program that starts another with a UTF-16 command line")

    options, rest = parse_programs(add_options, wine=True)
    OPTIONS["hold_open"] = options.hold_open and os.path.abspath(options.hold_open)
    OPTIONS["pipe_server"] = options.pipe_server and os.path.abspath(options.pipe_server)
    OPTIONS["replacing"] = options.replacing and os.path.abspath(options.replacing)
    OPTIONS["start_wide"] = options.start_wide and os.path.abspath(options.start_wide)
    OPTIONS["wineserver"] = options.wineserver
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
