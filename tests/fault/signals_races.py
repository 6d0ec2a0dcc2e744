#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Signals at random moments of a run, and runs that race on one OUTPUT.

Whatever happens, OUTPUT must be the old file or the new map, whole: never a
mix, never a cut. An interrupting signal (SIGTERM, SIGINT, SIGHUP) must leave
no temporary file and end the process by that signal. SIGKILL cannot be
caught: where the new file has no name until it is put in place, it leaves
nothing, save in the moment between naming and renaming it; a file left
then must say by its name what it is and where it came from. (Every other
fatal signal, and SIGKILL counted, are in leave_nothing.py.)
"""

import contextlib
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

from cells import random_map, shifted
from files import clear
from programs import FAILURE, TOOLS, has_extras, parse_programs
import runner
from scratch import SeededCase

MAP_BYTES = 48 << 20
# The maps repeat a random block: quicker to make and to compare.
BLOCK = 1 << 16
OLD = b"the old output: much shorter than any new map"
TRIALS_PER_SIGNAL = 30
# A leftover temporary file: a dot, the target's name, the program, six random characters.
TEMPORARY = re.compile(r"^\.(?P<target>.+)\.(?P<program>cellnudge8?)-[A-Za-z0-9]{6}$")


class Scratch(SeededCase):
    PREFIX = "cellnudge-signals-"

    def start(self, *args):
        return runner.start([TOOLS["cellnudge8"], *args], cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def clean_run_seconds(self, *args):
        """How long a run takes here: random moments are picked within it."""
        durations = []
        for _ in range(5):
            begun = time.monotonic()
            process = self.start(*args)
            process.communicate(timeout=120)
            durations.append(time.monotonic() - begun)
            self.assertEqual(process.returncode, 0)
        return sorted(durations)[len(durations) // 2]


class SignalTest(Scratch):
    def interrupt(self, scenario, signal_number, trials):
        """Sends the signal at random moments; gives the names of the files left."""
        data = random_map(1, MAP_BYTES, BLOCK)
        new = shifted(data, 1)
        # OUTPUT as given, and the file that it names, in its directory.
        output, target_dir, target = {"existing": ("out", "", "out"), "same": ("in", "", "in"),
                                      "symlinked": ("link", "real", "target")}[scenario]
        old = data if scenario == "same" else OLD
        clear(self.dir)
        self.write("in", data)
        if scenario == "symlinked":
            os.mkdir(self.path("real"))
            os.symlink("real/target", self.path("link"))
        expected_names = {"existing": ["in", "out"], "same": ["in"], "symlinked": ["target"]}[scenario]
        span = self.clean_run_seconds("-iw", "in", "out", "1") * 1.3
        os.remove(self.path("out"))
        outcomes = {"ended by the signal, old": 0, "ended by the signal, new": 0, "finished": 0}
        leftovers = []
        for trial in range(trials):
            self.write(os.path.join(target_dir, target), old)
            process = self.start("-iw", "in", output, "1")
            time.sleep(self.random.uniform(0, span))
            process.send_signal(signal_number)
            stdout, stderr = process.communicate(timeout=120)
            now = self.read(os.path.join(target_dir, target))
            context = f"{scenario}, {signal_number.name}, trial {trial}"
            self.assertIn(now, (old, new), f"{context}: OUTPUT is partial ({len(now)} bytes)")
            if scenario == "symlinked":
                self.assertTrue(os.path.islink(self.path("link")), context)
            directory = self.path(target_dir)
            stray = [name for name in sorted(os.listdir(directory))
                     if name not in expected_names + ["in", "link", "real"]]
            if signal_number == signal.SIGKILL:
                for name in stray:
                    # Beside the file it was to replace, named after it and the program.
                    match = TEMPORARY.match(name)
                    self.assertTrue(match, f"{context}: a stray file that does not say what it is: {name}")
                    self.assertEqual(match["target"], target, context)
                    self.assertEqual(match["program"], "cellnudge8", context)
                    self.assertLessEqual(os.path.getsize(os.path.join(directory, name)), len(data), context)
                    os.remove(os.path.join(directory, name))
                    leftovers.append(os.path.join(target_dir, name))
            else:
                self.assertEqual(stray, [], f"{context}: a temporary file was left")
            if scenario == "symlinked":
                self.assertEqual(sorted(os.listdir(self.dir)), ["in", "link", "real"], context)
            if process.returncode == 0:
                self.assertEqual(now, new, context)
                self.assertEqual(stdout, b"", context)
                outcomes["finished"] += 1
            else:
                self.assertEqual(process.returncode, -signal_number, f"{context}: stdout {stdout!r} {stderr!r}")
                self.assertEqual(stdout, b"", context)
                outcomes["ended by the signal, " + ("new" if now == new and now != old else "old")] += 1
        print(f"{scenario} OUTPUT, {signal_number.name}: {trials} signals: "
              + ", ".join(f"{count} {name}" for name, count in outcomes.items())
              + (f", {len(leftovers)} temporary files left, e.g. {leftovers[0]}" if leftovers else ""), flush=True)
        # The moments must really fall inside runs, or nothing was tested.
        self.assertGreater(outcomes["ended by the signal, old"], 0, "no signal arrived during a run")
        return leftovers

    def test_interrupting_signals_leave_old_or_new_and_nothing_else(self):
        for scenario in ("existing", "same", "symlinked"):
            for signal_number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                with self.subTest(scenario=scenario, signal=signal_number.name):
                    self.interrupt(scenario, signal_number, TRIALS_PER_SIGNAL)

    def test_kill_leaves_old_or_new_and_at_most_a_named_temporary_file(self):
        leftovers = []
        for scenario in ("existing", "same", "symlinked"):
            with self.subTest(scenario=scenario):
                leftovers += self.interrupt(scenario, signal.SIGKILL, TRIALS_PER_SIGNAL)
        print(f"{3 * TRIALS_PER_SIGNAL} SIGKILLs: {len(leftovers)} temporary files left", flush=True)


class CopyInTest(Scratch):
    """SIGTERM while the whole new map is copied into OUTPUT itself: a
    direct write whose new map was written first, and INPUT written back in
    place. The signal waits until the copy is whole, so OUTPUT is the old
    map or the new one; a second signal of the same kind still ends the run
    at once."""

    PARENT = runner.scratch_parent(runner.nobody()) if os.geteuid() == 0 else None
    TRIALS = 12
    # How long after OUTPUT first changes the signal may come: past the end
    # of a copy of the map here.
    LATEST = 0.03

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root, to drop to a user who may write OUTPUT but not its directory")
        # OUTPUT's directory takes no new file from that user; the new map
        # is written first in a directory of its own.
        os.chmod(self.dir, 0o755)
        os.mkdir(self.path("stage"))
        os.chmod(self.path("stage"), 0o777)

    def copy_in(self, in_place, twice=False):
        data = random_map(5, MAP_BYTES, BLOCK)
        new = shifted(data, 1)
        clear(self.path("stage"))
        for name in set(self.listing()) - {"stage"}:
            os.remove(self.path(name))
        self.write("in", data, mode=0o644)
        output = "in" if in_place else "out"
        old = data if in_place else OLD
        environment = dict(os.environ, TMPDIR=self.path("stage"), CELLNUDGE_NOTES="1")
        outcomes = {"old": 0, "new": 0, "cut": 0, "finished": 0}
        notes = 0
        for trial in range(self.TRIALS):
            self.write(output, old, mode=0o666)
            before = os.stat(self.path(output))
            process = runner.start([TOOLS["cellnudge8"], "-iw", "in", output, "1"], cwd=self.dir, env=environment,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, user=runner.nobody())
            # OUTPUT itself changes only as the new map goes in.
            while process.poll() is None:
                now = os.stat(self.path(output))
                if (now.st_size, now.st_mtime_ns, now.st_blocks) != (before.st_size, before.st_mtime_ns,
                                                                      before.st_blocks):
                    break
            time.sleep(self.random.uniform(0, self.LATEST))
            process.send_signal(signal.SIGTERM)
            if twice:
                time.sleep(0.002)
                if process.poll() is None:
                    process.send_signal(signal.SIGTERM)
            stdout, stderr = process.communicate(timeout=120)
            context = (f"{'in place' if in_place else 'direct'}{', twice' if twice else ''}, trial {trial}: "
                       f"status {process.returncode}, {stderr!r}")
            now = self.read(output)
            if twice:
                # A second signal ends the run at once, the copy too: a
                # direct write is then cut back to its old length.
                self.assertIn(len(now), (len(old), len(new)), context)
            else:
                self.assertTrue(now in (old, new), f"{context}: OUTPUT is neither map ({len(now)} bytes)")
                # The note of the signal that waited says what OUTPUT holds;
                # a signal that comes once the run has told its end finds
                # nothing more to say.
                interrupted = [line for line in stderr.decode().splitlines() if "interrupted;" in line]
                if process.returncode == -signal.SIGTERM and interrupted:
                    said = "holds the new map" if now == new else "is as it was"
                    self.assertEqual(interrupted, [f"cellnudge8: interrupted; '{output}' {said}"], context)
                    notes += 1
            self.assertIn(process.returncode, (0, -signal.SIGTERM), context)
            self.assertEqual(stdout, b"", context)
            self.assertEqual(self.listing(), sorted({"in", output, "stage"}), context)
            self.assertEqual(self.listing("stage"), [], context)
            outcomes["finished" if process.returncode == 0 else "old" if now == old else "new" if now == new
                     else "cut"] += 1
        print(f"{'in place' if in_place else 'direct'}: {self.TRIALS} {'pairs of ' if twice else ''}SIGTERMs as "
              f"OUTPUT changed: {outcomes['old']} ended with the old map, {outcomes['new']} with the new, "
              f"{outcomes['cut']} cut short by the second, {outcomes['finished']} finished", flush=True)
        # The signals must really fall inside the copy, or nothing was tested.
        if not twice:
            self.assertGreater(outcomes["new"], 0, "no signal arrived during a copy")
            self.assertGreater(notes, 0, "no signal's note was told")

    def test_a_signal_during_the_copy_in_leaves_the_old_map_or_the_new(self):
        for in_place in (False, True):
            with self.subTest(in_place=in_place):
                self.copy_in(in_place)

    def test_a_second_signal_ends_the_copy_in_at_once(self):
        self.copy_in(False, twice=True)


class SignalNoteTest(Scratch):
    """A signal while the whole new map takes OUTPUT's place: the signal waits
    for the rename (or the link of a new OUTPUT's name), so OUTPUT then holds
    the new map, and the note must say so; a run again would add the amount
    twice. strace holds the run inside the call while the signal comes."""

    DELAY_MICROSECONDS = 800000

    def setUp(self):
        super().setUp()
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")

    def test_a_signal_as_the_new_map_takes_outputs_place_says_output_holds_it(self):
        data = random_map(7, 1 << 16, BLOCK)
        new = shifted(data, 1)
        delay = f"delay_exit={self.DELAY_MICROSECONDS}:when=1"
        for scenario in ("existing", "new", "same"):
            with self.subTest(scenario=scenario):
                clear(self.dir)
                self.write("in", data)
                output = "in" if scenario == "same" else "out"
                if scenario == "existing":
                    self.write("out", OLD)
                # Whichever call puts the file in place (a nameless file is
                # linked, a named one renamed) is held up once.
                process = runner.start(
                    ["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=linkat,renameat,rename",
                     "-e", f"inject=linkat:{delay}", "-e", f"inject=renameat:{delay}",
                     "-e", f"inject=rename:{delay}", TOOLS["cellnudge8"], "-iw", "in", output, "1"],
                    cwd=self.dir, env=dict(os.environ, CELLNUDGE_NOTES="1"), stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE)
                time.sleep(self.DELAY_MICROSECONDS / 2e6)
                with open(f"/proc/{process.pid}/task/{process.pid}/children") as children:
                    tool = int(children.read().split()[0])
                os.kill(tool, signal.SIGTERM)
                stdout, stderr = process.communicate(timeout=120)
                context = f"{scenario}: status {process.returncode}, {stderr!r}"
                self.assertIn(process.returncode, (-signal.SIGTERM, 128 + signal.SIGTERM), context)
                self.assertEqual(self.read(output), new, context)
                self.assertEqual(stderr.decode().splitlines()[-1],
                                 f"cellnudge8: interrupted; '{output}' holds the new map", context)
                self.assertEqual(self.listing(), sorted({"in", output}), context)


class RaceTest(Scratch):
    ROUNDS = 12
    WRITERS = 4

    def test_runs_writing_one_output_at_once(self):
        data = random_map(2, 16 << 20, BLOCK)
        self.write("in", data)
        results = {shifted(data, amount) for amount in range(1, self.WRITERS + 1)}
        winners = set()
        for round_number in range(self.ROUNDS):
            self.write("out", OLD)
            processes = [self.start("-iw", "in", "out", str(amount)) for amount in range(1, self.WRITERS + 1)]
            for process in processes:
                stdout, stderr = process.communicate(timeout=120)
                self.assertEqual((process.returncode, stdout), (0, b""), f"round {round_number}: {stderr!r}")
            final = self.read("out")
            self.assertIn(final, results, f"round {round_number}: OUTPUT is not one whole result")
            winners.add(next(amount for amount in range(1, self.WRITERS + 1) if shifted(data, amount) == final))
            self.assertEqual(sorted(os.listdir(self.dir)), ["in", "out"], f"round {round_number}")
        print(f"{self.ROUNDS} rounds of {self.WRITERS} runs on one OUTPUT: each ended whole; "
              f"amounts that won a round: {sorted(winners)}", flush=True)

    @contextlib.contextmanager
    def immutable_folder(self):
        """A folder here that takes no new file (chattr +i), so that an
        OUTPUT in it is written directly, its new map first in the temporary
        directory; the flag goes again before the scratch directory does."""
        folder = self.path("fixed")
        os.mkdir(folder)
        self.write("fixed/out", OLD)
        if subprocess.run(["chattr", "+i", folder], stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("chattr +i is refused here")
        try:
            yield folder
        finally:
            subprocess.run(["chattr", "-i", folder], check=True)

    def test_a_direct_write_waits_while_another_holds_the_lock(self):
        # The lock that runs take on OUTPUT for the copy of their new map
        # (flock, else fcntl's): held here, the run waits with OUTPUT as it
        # was; released, it ends.
        lock = fcntl.flock if has_extras("FLOCK") else fcntl.lockf
        data = random_map(5, 1 << 20, BLOCK)
        self.write("in", data)
        with self.immutable_folder(), open(self.path("fixed/out"), "r+b") as held:
            lock(held, fcntl.LOCK_EX)
            process = self.start("-iw", "in", "fixed/out", "1")
            try:
                with self.assertRaises(subprocess.TimeoutExpired, msg="the run did not wait for the lock"):
                    process.wait(timeout=2)
                self.assertEqual(self.read("fixed/out"), OLD)
            finally:
                lock(held, fcntl.LOCK_UN)
                stdout, stderr = process.communicate(timeout=120)
        self.assertEqual((process.returncode, stdout), (0, b""), stderr)
        self.assertEqual(self.read("fixed/out"), shifted(data, 1))

    def test_a_signal_ends_a_run_that_waits_for_the_lock_at_once(self):
        # No signal is held back while a run only waits for another's lock:
        # it ends by the signal there and then, OUTPUT as it was.
        lock = fcntl.flock if has_extras("FLOCK") else fcntl.lockf
        self.write("in", random_map(8, 1 << 20, BLOCK))
        with self.immutable_folder(), open(self.path("fixed/out"), "r+b") as held:
            lock(held, fcntl.LOCK_EX)
            try:
                process = self.start("-iw", "in", "fixed/out", "1")
                with self.assertRaises(subprocess.TimeoutExpired, msg="the run did not wait for the lock"):
                    process.wait(timeout=2)
                process.send_signal(signal.SIGTERM)
                process.communicate(timeout=10)
                self.assertEqual(process.returncode, -signal.SIGTERM)
            finally:
                lock(held, fcntl.LOCK_UN)
        self.assertEqual(self.read("fixed/out"), OLD)

    def test_a_run_in_place_that_waited_for_the_lock_sees_what_the_holder_wrote(self):
        # Two runs written back into one INPUT at once: the one that waits
        # for the lock checks INPUT only once it has it, and so fails on
        # what the other wrote meanwhile rather than put its own stale map
        # over it.
        lock = fcntl.flock if has_extras("FLOCK") else fcntl.lockf
        data = random_map(7, 1 << 20, BLOCK)
        written = shifted(data, 5)
        with self.immutable_folder():
            with open(self.path("fixed/out"), "r+b") as out:
                out.truncate(0)
                out.write(data)
            with open(self.path("fixed/out"), "r+b") as held:
                lock(held, fcntl.LOCK_EX)
                process = runner.start([TOOLS["cellnudge8"], "-iw", "fixed/out", "fixed/out", "1"], cwd=self.dir,
                                       env={**os.environ, "CELLNUDGE_NOTES": "1"}, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
                try:
                    with self.assertRaises(subprocess.TimeoutExpired, msg="the run did not wait for the lock"):
                        process.wait(timeout=2)
                    # What the holder of the lock writes: another run's map.
                    held.seek(0)
                    held.write(written)
                    held.flush()
                finally:
                    lock(held, fcntl.LOCK_UN)
                stdout, stderr = process.communicate(timeout=120)
            self.assertEqual((process.returncode, stdout), (1, FAILURE), stderr)
            self.assertIn(b"it changed while it was read", stderr)
            self.assertEqual(self.read("fixed/out"), written)

    def test_direct_writes_of_one_output_at_once(self):
        data = random_map(6, 16 << 20, BLOCK)
        self.write("in", data)
        results = {shifted(data, amount) for amount in range(1, self.WRITERS + 1)}
        with self.immutable_folder():
            for round_number in range(self.ROUNDS):
                with open(self.path("fixed/out"), "r+b") as out:
                    out.truncate(0)
                    out.write(OLD)
                processes = [self.start("-iw", "in", "fixed/out", str(amount))
                             for amount in range(1, self.WRITERS + 1)]
                for process in processes:
                    stdout, stderr = process.communicate(timeout=120)
                    self.assertEqual((process.returncode, stdout), (0, b""), f"round {round_number}: {stderr!r}")
                final = self.read("fixed/out")
                self.assertTrue(final in results, f"round {round_number}: OUTPUT is not one whole result")
        print(f"{self.ROUNDS} rounds of {self.WRITERS} direct writes on one OUTPUT: each ended whole", flush=True)

    def test_a_reader_sees_a_whole_map_while_another_run_replaces_it(self):
        first = random_map(3, 16 << 20, BLOCK)
        second = random_map(4, 16 << 20, BLOCK)
        self.write("first", first)
        self.write("second", second)
        self.write("shared", first)
        seen = {"first": 0, "second": 0}
        readings = 0
        deadline = time.monotonic() + 8
        writer = None
        turn = 0
        while time.monotonic() < deadline or readings < 20:
            if writer is None or writer.poll() is not None:
                if writer is not None:
                    self.assertEqual(writer.returncode, 0)
                    writer.communicate()
                turn += 1
                # Copies (no pass): the shared map is the first or the second, whole.
                writer = self.start("-x", "second" if turn % 2 else "first", "shared", "0")
            reader = self.start("-x", "shared", "copy", "0")
            stdout, _ = reader.communicate(timeout=120)
            self.assertEqual((reader.returncode, stdout), (0, b""))
            copy = self.read("copy")
            readings += 1
            if copy == first:
                seen["first"] += 1
            elif copy == second:
                seen["second"] += 1
            else:
                self.fail(f"reading {readings} saw neither whole map ({len(copy)} bytes)")
        writer.communicate(timeout=120)
        self.assertEqual(writer.returncode, 0)
        print(f"{readings} readings during {turn} replacements: {seen['first']} saw the first map whole, "
              f"{seen['second']} the second", flush=True)
        self.assertEqual(sorted(os.listdir(self.dir)), ["copy", "first", "second", "shared"])


def main():
    _, rest = parse_programs(programs=["cellnudge8"])
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
