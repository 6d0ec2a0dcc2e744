#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Leave nothing behind and touch nothing else.

However a run is started or ended (a standard descriptor closed, any signal
that ends a process, SIGKILL, its directory renamed under it, too little
address space), INPUT stays as it was, OUTPUT is the old file or the new map,
whole, and no file is left that was not there before. Help and version that
cannot be written fail, and a file-size limit exactly the map's size lets
every run complete.

Slow runs read a FIFO that this test feeds: a whole block at once, so that
the tool has made its new file, then the rest a little at a time. The signal
and renamed-directory runs are made twice: with the new file nameless, as the
file systems here allow, and, through the fault preload (--preload), with
that refused, so that the tool falls back to a named file that it must
remove. CELLNUDGE_SEED=N replays the moments of an earlier run.
"""

import errno
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

from cells import WIDTHS, passed, random_map, shifted
from files import Feeder
from programs import FAILURE, TOOLS, needs_extras, parse_programs
from runner import run, start
from scratch import SeededCase

# The environment that makes a run fall back to a named temporary file: the
# preload refuses a file without a name as a file system without them would
# (EOPNOTSUPP).
NAMED = {}
EOPNOTSUPP = errno.EOPNOTSUPP
OLD = b"the old output: much shorter than any new map"

# Every signal whose default action ends the process, save SIGKILL (tried on
# its own) and SIGXFSZ (which the tool ignores: a size limit is a failure).
FATAL_SIGNALS = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGILL, signal.SIGTRAP, signal.SIGABRT,
                 signal.SIGBUS, signal.SIGFPE, signal.SIGUSR1, signal.SIGSEGV, signal.SIGUSR2, signal.SIGPIPE,
                 signal.SIGALRM, signal.SIGTERM, signal.SIGSTKFLT, signal.SIGXCPU, signal.SIGVTALRM, signal.SIGPROF,
                 signal.SIGIO, signal.SIGPWR, signal.SIGSYS, signal.SIGRTMIN, signal.SIGRTMAX]
TRIALS_PER_SIGNAL = 4
TRIALS_PER_SIGNAL_NAMED = 2
KILLS_PER_FILE_SYSTEM = 24

# The slow feed: MAP_BYTES in all, FIRST_BYTES at once (more than the tool's
# 1 MiB block), then CHUNK bytes every PAUSE seconds.
MAP_BYTES = 3 << 20
FIRST_BYTES = (1 << 20) + (64 << 10)
CHUNK = 64 << 10
PAUSE = 0.006
FEED_SECONDS = (MAP_BYTES - FIRST_BYTES) / CHUNK * PAUSE


# Signals that dump core must not leave a core file in the directory checked.
NO_CORE_FILES = {"core": 0}


def signal_name(number):
    return {signal.SIGRTMIN: "SIGRTMIN", signal.SIGRTMAX: "SIGRTMAX"}.get(number) or signal.Signals(number).name


def new_files_open(pid, directories):
    """The descriptors of a process that hold a file it is making in one of the
    directories: a hidden name, or a file with no name at all."""
    found = []
    try:
        descriptors = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return found
    for descriptor in descriptors:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{descriptor}")
        except OSError:
            continue
        nameless = target.endswith(" (deleted)")
        path = target[:-len(" (deleted)")] if nameless else target
        if os.path.dirname(path) in directories and os.path.basename(path)[:1] in (".", "#"):
            found.append("nameless" if nameless and os.path.basename(path).startswith("#") else "named")
    return found


def slow_feed(fifo, data, process, gate=None):
    """Feeds a map into the FIFO once the tool opens it: FIRST_BYTES at once,
    then, once the gate (if any) opens, the rest slowly."""
    return Feeder(fifo, data, process, FIRST_BYTES, CHUNK, PAUSE, gate)


class Scratch(SeededCase):
    PREFIX = "cellnudge-leave-nothing-"

    def run_tool(self, *args, tool="cellnudge8", **how):
        return run([TOOLS[tool], *args], cwd=self.dir, timeout=60, **how)


class ClosedDescriptorTest(Scratch):
    # (descriptors closed when the run starts, OUTPUT): each names a stream
    # that was closed, or a descriptor that was not open, so the run fails and
    # must not take INPUT, opened on the freed number, for OUTPUT.
    CLOSED_ROWS = [
        ((1,), "/dev/stdout"),
        ((2,), "/dev/stderr"),
        ((0,), "/dev/stdin"),
        ((1,), "/proc/self/fd/1"),
        ((0,), "/dev/fd/0"),
        ((), "/dev/fd/3"),
        ((0, 1, 2), "/dev/fd/3"),
        ((0, 1, 2), "/dev/stdout"),
    ]

    def test_a_closed_descriptor_named_as_output_fails_and_touches_nothing(self):
        data = random_map(1, 5000)
        for closed, output in self.CLOSED_ROWS:
            with self.subTest(closed=closed, output=output):
                self.write("in", data)
                before = os.stat(self.path("in"))
                result = self.run_tool("-iw", "in", output, "1",
                                       close=closed)
                self.assertEqual(result.returncode, 1, f"stdout {result.stdout[:80]!r}")
                if 1 not in closed:
                    self.assertEqual(result.stdout, FAILURE)
                self.assertEqual(self.read("in"), data, "INPUT changed")
                self.assertEqual(os.stat(self.path("in")).st_mtime_ns, before.st_mtime_ns, "INPUT was written")
                self.assertEqual(self.listing(), ["in"])

    # (descriptors closed when the run starts, INPUT): what stands behind the
    # number now is the null device the tool put there, which is no map.
    CLOSED_INPUT_ROWS = [
        ((0,), "/dev/stdin"),
        ((0,), "/dev/fd/0"),
        ((0,), "/proc/self/fd/0"),
        ((2,), "/dev/stderr"),
        ((0, 1, 2), "/dev/stdin"),
    ]

    def test_a_closed_descriptor_named_as_input_fails_and_touches_nothing(self):
        for closed, input_path in self.CLOSED_INPUT_ROWS:
            with self.subTest(closed=closed, input=input_path):
                self.write("out", OLD)
                inode = os.stat(self.path("out")).st_ino
                result = self.run_tool("-iw", input_path, "out", "1",
                                       close=closed)
                self.assertEqual(result.returncode, 1, f"stdout {result.stdout[:80]!r}")
                if 1 not in closed:
                    self.assertEqual(result.stdout, FAILURE)
                self.assertEqual(self.read("out"), OLD, "OUTPUT changed")
                self.assertEqual(os.stat(self.path("out")).st_ino, inode, "OUTPUT was replaced")
                self.assertEqual(self.listing(), ["out"])

    def test_closed_standard_descriptors_do_not_stop_a_run_into_a_file(self):
        data = random_map(2, 5000)
        for closed in ((0,), (1,), (2,), (0, 1, 2)):
            with self.subTest(closed=closed):
                self.write("in", data)
                self.write("out", OLD)
                result = self.run_tool("-iw", "in", "out", "1",
                                       close=closed)
                self.assertEqual(result.returncode, 0, f"stdout {result.stdout!r}")
                self.assertEqual(self.read("out"), shifted(data, 1))
                self.assertEqual(self.read("in"), data, "INPUT changed")
                self.assertEqual(self.listing(), ["in", "out"])

    # (how the caller opened the file behind /dev/fd/N, what it held, where the
    # descriptor stands): written through as it was set up, never replaced.
    OPEN_ROWS = [
        ("after what it held", os.O_WRONLY, b"kept:", 5),
        ("in the middle of what it held", os.O_WRONLY, b"0123456789", 3),
        ("in append mode", os.O_WRONLY | os.O_APPEND, b"log line\n", 0),
    ]

    def test_an_open_descriptor_as_output_is_written_through(self):
        data = random_map(3, 5000)
        new = shifted(data, 1)
        for name, flags, held, position in self.OPEN_ROWS:
            with self.subTest(descriptor=name):
                self.write("in", data)
                self.write("log", held)
                descriptor = os.open(self.path("log"), flags)
                try:
                    os.lseek(descriptor, position, os.SEEK_SET)
                    inode = os.fstat(descriptor).st_ino
                    result = self.run_tool("-iw", "in", f"/dev/fd/{descriptor}", "1", pass_fds=(descriptor,))
                finally:
                    os.close(descriptor)
                self.assertEqual((result.returncode, result.stdout), (0, b""))
                expected = held + new if flags & os.O_APPEND else held[:position] + new
                self.assertEqual(self.read("log"), expected)
                self.assertEqual(os.stat(self.path("log")).st_ino, inode, "the file was replaced")
                self.assertEqual(self.read("in"), data)
                self.assertEqual(self.listing(), ["in", "log"])


class HelpAndVersionTest(Scratch):
    # (arguments, where standard output goes): nothing can be written there.
    ROWS = [
        (["--help"], "/dev/full"),
        (["-h"], "/dev/full"),
        (["--version"], "/dev/full"),
        (["--version"], "closed"),
        (["--help"], "closed"),
    ]

    def test_help_and_version_that_cannot_be_written_fail(self):
        for tool in ("cellnudge", "cellnudge8"):
            for args, into in self.ROWS:
                with self.subTest(tool=tool, args=args, into=into):
                    if into == "closed":
                        result = self.run_tool(*args, tool=tool, close=(1,))
                    else:
                        with open(into, "wb") as sink:
                            result = self.run_tool(*args, tool=tool, stdout=sink)
                    self.assertEqual(result.returncode, 1)
            with self.subTest(tool=tool, args="--version into a pipe"):
                result = self.run_tool("--version", tool=tool)
                self.assertEqual(result.returncode, 0)
                self.assertTrue(result.stdout.endswith(b"\r\n"), result.stdout)


class SizeLimitTest(Scratch):
    # (file-size limit in bytes, amount, status): the map is 16 bytes.
    ROWS = [
        (16, "256", 0),  # no cell changes: the kernel's copy stops at the end of INPUT
        (16, "1", 0),
        (15, "256", 1),
        (15, "1", 1),
    ]

    def test_a_limit_of_exactly_the_maps_size(self):
        mask = bytes(range(0, 256, 16))
        for limit, amount, status in self.ROWS:
            for existing in (False, True):
                with self.subTest(limit=limit, amount=amount, existing=existing):
                    for name in self.listing():
                        os.remove(self.path(name))
                    self.write("mask16.raw", mask)
                    if existing:
                        self.write("o.raw", OLD[:10])
                    result = self.run_tool("-iw", "mask16.raw", "o.raw", amount, limits={"file_size": limit})
                    self.assertEqual((result.returncode, result.stdout), (status, b"" if status == 0 else FAILURE))
                    if status == 0:
                        self.assertEqual(self.read("o.raw"), shifted(mask, int(amount)))
                        self.assertEqual(self.listing(), ["mask16.raw", "o.raw"])
                    elif existing:
                        self.assertEqual(self.read("o.raw"), OLD[:10])
                        self.assertEqual(self.listing(), ["mask16.raw", "o.raw"])
                    else:
                        self.assertEqual(self.listing(), ["mask16.raw"])
                    self.assertEqual(self.read("mask16.raw"), mask)


class SlowRuns(Scratch):
    """Runs of cellnudge8 -iw FIFO OUTPUT 1 that a signal may end."""

    # OUTPUT as given, the directory and name of the file it names, and whether it exists before.
    OUTPUTS = {"existing": ("out", "", "out", True), "new": ("out", "", "out", False),
               "symlinked": ("link", "real", "target", True)}

    def setUp(self):
        super().setUp()
        self.data = random_map(4, MAP_BYTES)
        self.new = shifted(self.data, 1)
        os.mkfifo(self.path("fifo"))

    def prepare(self, scenario):
        for name in self.listing():
            path = self.path(name)
            if os.path.isdir(path) and not os.path.islink(path):
                for inner in os.listdir(path):
                    os.remove(os.path.join(path, inner))
                os.rmdir(path)
            elif name != "fifo":
                os.remove(path)
        output, directory, target, exists = self.OUTPUTS[scenario]
        if scenario == "symlinked":
            os.mkdir(self.path("real"))
            os.symlink("real/target", self.path("link"))
        if exists:
            self.write(os.path.join(directory, target), OLD)
        return output, os.path.join(directory, target)

    def expected_listing(self, scenario):
        return {"existing": ["fifo", "out"], "new": ["fifo"], "symlinked": ["fifo", "link", "real"]}[scenario]

    def slow_run(self, scenario, signal_number, moment, before=None, environment=None, once_writing=False):
        """One run, the signal sent at the moment (seconds after it began) or
        never, with before done in the child before the program starts; gives (status, OUTPUT now or None, stray files, what new files the
        process held when the signal went). With once_writing, the signal
        waits past the moment until the run holds its new file: a loaded
        machine may start the program later than the moment."""
        output, target = self.prepare(scenario)
        process = start([TOOLS["cellnudge8"], "-iw", "fifo", output, "1"], cwd=self.dir, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, limits=NO_CORE_FILES, before=before,
                        env=dict(os.environ, **(environment or {})))
        feeder = slow_feed(self.path("fifo"), self.data, process)
        begun = time.monotonic()
        feeder.start()
        held = []
        if signal_number is not None:
            time.sleep(max(0.0, moment - (time.monotonic() - begun)))
            held = new_files_open(process.pid, {self.dir, self.path("real")})
            # The slow feed begins when the program opens the FIFO and lasts
            # FEED_SECONDS, all of it with the new file held: the poll sees it
            # unless the run never makes one, which the limit ends.
            while once_writing and not held and process.poll() is None and time.monotonic() - begun < 30:
                time.sleep(0.005)
                held = new_files_open(process.pid, {self.dir, self.path("real")})
            process.send_signal(signal_number)
        stdout, _ = process.communicate(timeout=60)
        feeder.join(30)
        now = self.read(target) if os.path.exists(self.path(target)) else None
        # A new OUTPUT that is there is checked for what it holds, not counted as left.
        stray = sorted(set(self.listing()) - set(self.expected_listing(scenario)) - {target})
        if scenario == "symlinked":
            stray += [os.path.join("real", name) for name in self.listing("real") if name != "target"]
            self.assertTrue(os.path.islink(self.path("link")), "the symbolic link was replaced")
        self.assertEqual(stdout, b"", f"{scenario}: status {process.returncode}")
        return process.returncode, now, stray, held

    def check_old_or_new(self, scenario, status, now, context):
        old = OLD if self.OUTPUTS[scenario][3] else None
        if status == 0:
            self.assertEqual(now, self.new, f"{context}: a run that succeeded left no new map")
        elif now != self.new:
            self.assertEqual(now, old, f"{context}: OUTPUT is neither old nor new "
                                       f"({None if now is None else len(now)} bytes)")


def needs_named():
    if not NAMED:
        raise unittest.SkipTest("no --preload given: a named temporary file cannot be asked for")


class FatalSignalTest(SlowRuns):
    @needs_extras("NAMELESS_FILES", reason="without them every new file has a name (the named rows run)")
    def test_every_fatal_signal_leaves_old_or_new_and_nothing_else(self):
        self.every_fatal_signal("nameless", TRIALS_PER_SIGNAL)

    def test_every_fatal_signal_removes_a_named_temporary_file(self):
        needs_named()
        self.every_fatal_signal("named", TRIALS_PER_SIGNAL_NAMED, NAMED)

    def every_fatal_signal(self, kind, trials, environment=None):
        scenarios = list(self.OUTPUTS)
        span = FEED_SECONDS + 0.05
        counts = {"signals": 0, "ended by the signal": 0, "finished": 0, "sent while a new file was open": 0,
                  f"sent while a {kind} file was open": 0, "files left": 0}
        for signal_number in FATAL_SIGNALS:
            name = signal_name(signal_number)
            ended = 0
            for trial in range(trials):
                scenario = scenarios[trial % len(scenarios)]
                # The first moment falls inside the slow feed, so that each
                # signal meets a run that is writing; the others anywhere.
                moment = self.random.uniform(0.03, FEED_SECONDS * 0.8) if trial == 0 else self.random.uniform(0, span)
                context = f"{name}, {scenario} OUTPUT, trial {trial}, {moment:.3f} s"
                with self.subTest(signal=name, trial=trial):
                    status, now, stray, held = self.slow_run(scenario, signal_number, moment,
                                                             environment=environment, once_writing=trial == 0)
                    counts["signals"] += 1
                    counts["sent while a new file was open"] += bool(held)
                    counts[f"sent while a {kind} file was open"] += kind in held
                    counts["files left"] += len(stray)
                    if status == 0:
                        counts["finished"] += 1
                    elif status == -signal_number:
                        counts["ended by the signal"] += 1
                        ended += 1
                    self.assertEqual(stray, [], f"{context}: files left (status {status})")
                    self.assertIn(status, (0, -signal_number), f"{context}: not ended by the signal")
                    self.check_old_or_new(scenario, status, now, context)
            with self.subTest(signal=name):
                self.assertGreater(ended, 0, f"{name}: no signal arrived during a run")
        print(f"{kind} temporary file: " + ", ".join(f"{value} {key}" for key, value in counts.items()), flush=True)
        self.assertGreater(counts[f"sent while a {kind} file was open"], 0, f"no signal met a run writing a {kind} file")

    def test_a_signal_the_caller_ignores_stays_ignored(self):
        # A nameless new file needs no handler; a named one has the handlers
        # installed as it is made, which must leave an ignored signal ignored.
        kinds = [("nameless", None)] + ([("named", NAMED)] if NAMED else [])
        for kind, environment in kinds:
            for signal_number in FATAL_SIGNALS:
                name = signal_name(signal_number)

                def ignoring(signal_number=signal_number):
                    signal.signal(signal_number, signal.SIG_IGN)

                with self.subTest(kind=kind, signal=name):
                    moment = self.random.uniform(0.03, FEED_SECONDS * 0.8)
                    status, now, stray, held = self.slow_run("existing", signal_number, moment, before=ignoring,
                                                             environment=environment, once_writing=True)
                    self.assertTrue(held, f"{name}, {kind}: the run was not writing its file when the signal went")
                    self.assertEqual(status, 0, f"{name}, {kind}, ignored: the run did not complete")
                    self.assertEqual(now, self.new)
                    self.assertEqual(stray, [])


class KillTest(SlowRuns):
    """SIGKILL at random moments: where the new file has no name until it is
    put in place, nothing can be left but in the moment between naming and
    renaming it."""

    @needs_extras("NAMELESS_FILES", reason="a SIGKILL leaves a named new file behind, as it may anywhere")
    def kill_at_random(self, file_system):
        counts = {"SIGKILLs": 0, "runs killed": 0, "killed holding a nameless file": 0,
                  "killed holding a named file": 0, "files left": 0}
        scenarios = list(self.OUTPUTS)
        left = []
        for trial in range(KILLS_PER_FILE_SYSTEM):
            scenario = scenarios[trial % len(scenarios)]
            moment = self.random.uniform(0, FEED_SECONDS + 0.05)
            status, now, stray, held = self.slow_run(scenario, signal.SIGKILL, moment)
            context = f"{file_system}, {scenario} OUTPUT, trial {trial}, {moment:.3f} s"
            counts["SIGKILLs"] += 1
            self.assertIn(status, (0, -signal.SIGKILL), context)
            self.check_old_or_new(scenario, status, now, context)
            if status == -signal.SIGKILL:
                counts["runs killed"] += 1
                for kind in set(held):
                    counts[f"killed holding a {kind} file"] += 1
            counts["files left"] += len(stray)
            left += [f"{context}: {name}" for name in stray]
        print(f"{file_system}: " + ", ".join(f"{value} {key}" for key, value in counts.items()), flush=True)
        self.assertGreater(counts["runs killed"], 0, "no SIGKILL arrived during a run")
        self.assertEqual(left, [], "files left by killed runs")

    def test_kill_on_the_scratch_file_system(self):
        self.kill_at_random(f"{file_system_type(self.dir)} ({self.dir})")


class TmpfsKillTest(KillTest):
    PARENT = "/dev/shm"

    def setUp(self):
        if file_system_type(self.PARENT) != "tmpfs":
            self.skipTest(f"{self.PARENT} is not a tmpfs here")
        super().setUp()

    def test_kill_on_the_scratch_file_system(self):
        self.kill_at_random(f"tmpfs ({self.dir})")


def file_system_type(path):
    """The type of the file system that holds path, from /proc/self/mountinfo."""
    best, kind = "", "unknown"
    real = os.path.realpath(path)
    with open("/proc/self/mountinfo") as mounts:
        for line in mounts:
            fields = line.split()
            point = fields[4]
            kind_here = fields[fields.index("-") + 1]
            if (real == point or real.startswith(point.rstrip("/") + "/")) and len(point) >= len(best):
                best, kind = point, kind_here
    return kind


class RenamedDirectoryTest(SlowRuns):
    """The directory of OUTPUT renamed while a run writes into it: the tool
    holds that directory open, so it cleans up and commits there."""

    @needs_extras("NAMELESS_FILES", reason="without them every new file has a name (the named rows run)")
    def test_a_directory_renamed_mid_run(self):
        for existing in (True, False):
            for signal_number in (signal.SIGTERM, None):
                with self.subTest(existing=existing, signal=signal_number and signal_number.name):
                    self.renamed_run(existing, signal_number, "nameless")

    def test_a_directory_renamed_mid_run_with_a_named_temporary_file(self):
        needs_named()
        for existing in (True, False):
            for signal_number in (signal.SIGTERM, None):
                with self.subTest(existing=existing, signal=signal_number and signal_number.name):
                    self.renamed_run(existing, signal_number, "named", NAMED)

    def renamed_run(self, existing, signal_number, kind, environment=None):
        for name in self.listing():
            if name != "fifo":
                for inner in os.listdir(self.path(name)):
                    os.remove(os.path.join(self.path(name), inner))
                os.rmdir(self.path(name))
        os.mkdir(self.path("dr"))
        if existing:
            self.write("dr/o.raw", OLD)
        gate = threading.Event()
        process = start([TOOLS["cellnudge8"], "-iw", "fifo", "dr/o.raw", "1"], cwd=self.dir, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, limits=NO_CORE_FILES, env=dict(os.environ, **(environment or {})))
        feeder = slow_feed(self.path("fifo"), self.data, process, gate)
        feeder.start()
        deadline = time.monotonic() + 20
        while kind not in new_files_open(process.pid, {self.path("dr")}):
            if process.poll() is not None or time.monotonic() > deadline:
                gate.set()
                process.communicate()
                self.fail(f"the run never opened a {kind} file in dr (status {process.returncode})")
            time.sleep(0.002)
        os.rename(self.path("dr"), self.path("dr2"))
        if signal_number is not None:
            process.send_signal(signal_number)
        gate.set()
        stdout, stderr = process.communicate(timeout=60)
        feeder.join(30)
        self.assertEqual(self.listing(), ["dr2", "fifo"])
        if signal_number is not None:
            self.assertEqual(process.returncode, -signal_number, stdout)
            self.assertEqual(self.listing("dr2"), ["o.raw"] if existing else [], "files left in the renamed directory")
            if existing:
                self.assertEqual(self.read("dr2/o.raw"), OLD)
        else:
            self.assertEqual((process.returncode, stdout), (0, b""), "the run did not complete")
            self.assertEqual(self.listing("dr2"), ["o.raw"])
            self.assertEqual(self.read("dr2/o.raw"), self.new, "the new map is not in the renamed directory")


class AddressSpaceTest(Scratch):
    """A sweep of address-space limits across the start-up range: no limit
    turns a failure into an abort."""

    LIMITS_KIB = range(1500, 4401, 40)
    # (tool, option, INPUT, OUTPUT, whether OUTPUT exists before)
    ROWS = [
        ("cellnudge8", "-iw", "in", "out", True),
        ("cellnudge", "-m", "in", "new", False),
        ("cellnudge8", "-iw", "in", "in", True),
        ("cellnudge", "-x", "in", "out", True),
    ]

    def test_no_memory_limit_aborts(self):
        data = random_map(5, 300000)
        problems = []
        for tool, option, source, output, exists in self.ROWS:
            new = passed(data, WIDTHS[tool], option, 1, 7)
            old = data if output == "in" else OLD
            statuses = {}
            for limit in self.LIMITS_KIB:
                for name in self.listing():
                    os.remove(self.path(name))
                self.write("in", data)
                if exists and output != "in":
                    self.write(output, OLD)
                context = f"{tool} {option} {source} {output}, ulimit -v {limit}"

                try:
                    result = self.run_tool(option, source, output, "1", "7", tool=tool,
                                           limits={**NO_CORE_FILES, "address_space": limit << 10})
                except OSError as error:
                    # The kernel could not even map the program.
                    statuses.setdefault(f"not started ({errno.errorcode[error.errno]})", []).append(limit)
                    continue
                statuses.setdefault(result.returncode, []).append(limit)
                if result.returncode not in (0, 1, 127):
                    problems.append(f"{context}: status {result.returncode}, stderr {result.stderr[-120:]!r}")
                    continue
                if result.returncode in (0, 1):
                    if result.stdout != (b"" if result.returncode == 0 else FAILURE) or result.stderr:
                        problems.append(f"{context}: stdout {result.stdout!r}, stderr {result.stderr[-120:]!r}")
                now = self.read(output) if os.path.exists(self.path(output)) else None
                if now != new and now != (old if exists else None):
                    problems.append(f"{context}: OUTPUT is neither old nor new")
                if result.returncode == 0 and now != new:
                    problems.append(f"{context}: a run that succeeded left no new map")
                if output != "in" and self.read("in") != data:
                    problems.append(f"{context}: INPUT changed")
                expected = sorted({"in", output} if exists or now is not None else {"in"})
                if self.listing() != expected:
                    problems.append(f"{context}: the directory holds {self.listing()}")
            print(f"{tool} {option} {source} {output}: " + "; ".join(
                f"status {status} at {spans(limits)}" for status, limits in statuses.items()), flush=True)
            # The sweep must cross the limit where runs begin to succeed, or it tried nothing.
            self.assertIn(0, statuses, f"{tool} {option}: no run succeeded in the sweep")
            self.assertTrue(set(statuses) - {0}, f"{tool} {option}: every run succeeded: the sweep is too high")
        self.assertEqual(problems, [])

    def test_a_limit_that_one_worker_fits_fits_every_number_of_workers(self):
        """A thread or a block that the limit leaves no room for means fewer
        workers, never a failed run: from the lowest limit at which one worker
        succeeds (where a second block does not fit) to limits where blocks
        fit but a thread's stack does not, every number of workers succeeds
        with the same map."""
        data = random_map(6, 3 << 20)
        new = passed(data, WIDTHS["cellnudge8"], "-iw", 1)
        self.write("in", data)

        def run(workers, limit):
            if os.path.exists(self.path("out")):
                os.remove(self.path("out"))
            environment = dict(os.environ, CELLNUDGE_WORKERS=workers)
            return self.run_tool("-iw", "in", "out", "1", limits=dict(NO_CORE_FILES, address_space=limit << 10),
                                 env=environment)

        fits = next((limit for limit in range(1500, 64001, 250) if run("1", limit).returncode == 0), None)
        self.assertIsNotNone(fits, "one worker fits no limit of the sweep")
        for limit in (fits, fits + 2048, fits + 6144, fits + 12288):
            for workers in ("2", "4", "8"):
                result = run(workers, limit)
                self.assertEqual((result.returncode, result.stdout), (0, b""), f"{workers} workers at {limit} KiB")
                self.assertEqual(self.read("out"), new, f"{workers} workers at {limit} KiB")


def spans(values):
    """Limits as ranges: 1500-1620, 1700 (KiB)."""
    parts, start, last = [], None, None
    for value in values:
        if start is None:
            start = last = value
        elif value == last + AddressSpaceTest.LIMITS_KIB.step:
            last = value
        else:
            parts.append(f"{start}-{last}" if last != start else f"{start}")
            start = last = value
    if start is not None:
        parts.append(f"{start}-{last}" if last != start else f"{start}")
    return ", ".join(parts) + " KiB"


def main():
    def add_preload(parser):
        parser.add_argument("--preload", help="the fault preload (nth_fault.so), to ask for a named temporary file")

    options, rest = parse_programs(add_preload)
    if options.preload:
        NAMED.update(LD_PRELOAD=os.path.abspath(options.preload), FAULT_ALWAYS=f"extra/open_tmpfile:{EOPNOTSUPP}")
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
