#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Simulated power cuts: a run that ended with status 0 has its map on the disk.

The script runs itself again inside a private mount namespace (unshare -m),
where it loop-mounts an XFS and an ext4 image and cuts the power to them with
the file systems' shutdown call (xfs_io -x -c 'shutdown -f': the journal is
written, data not yet written back is lost; without -f the journal's tail is
lost too). Then it unmounts the image and mounts it again, which recovers the
file system as after a power cut, and looks at what is left:

- cut right after a run that ended with status 0: the new map, whole;
- cut at a random moment of a run: the old map (or, for a new OUTPUT,
  nothing), or the new one, whole; never a torn or an empty OUTPUT, and no
  file that was not there before.

Where the system does not allow loop mounts, it says so and is skipped
(status 77). CELLNUDGE_SEED=N replays the moments of an earlier run.
"""

import argparse
import os
import random
import re
import subprocess
import sys
import time

from cells import shifted
from files import Feeder, read, write
from namespace import add_inside, run_inside
from outcome import report
from programs import SKIPPED, TOOLS, has_extras, parse_programs
from runner import run, start
from scratch import replayable_seed

# A run's named new file: ".NAME.PROGRAM-XXXXXX".
TEMPORARY_NAME = re.compile(r"\..+\.cellnudge8?-[A-Za-z0-9]{6}")
# How many cuts at random moments may fall between a nameless new file's link
# and its rename over OUTPUT.
MOST_NAMES_LEFT = 2

MAP_BYTES = 6 << 20
# A slow INPUT: a FIFO given the first block at once, then CHUNK bytes every PAUSE seconds.
FIRST_BYTES = (1 << 20) + (64 << 10)
CHUNK = 128 << 10
PAUSE = 0.008
FEED_SECONDS = (MAP_BYTES - FIRST_BYTES) / CHUNK * PAUSE
# Cuts at random moments of runs, for each file system, kind of OUTPUT and kind of cut.
TRIALS_DURING = 4
FILE_SYSTEMS = [("xfs", "1G", ["mkfs.xfs", "-q"]), ("ext4", "512M", ["mkfs.ext4", "-q", "-F"])]
CUTS = {"shutdown -f": "shutdown -f", "shutdown": "shutdown"}


def command(*args):
    result = subprocess.run(args, capture_output=True, timeout=120)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: status {result.returncode}: {result.stderr.decode(errors='replace')}")


class Crashes:
    def __init__(self, tool, scratch, seed):
        self.tool, self.scratch = tool, scratch
        self.mount_point = os.path.join(scratch, "mnt")
        self.fifo = os.path.join(scratch, "fifo")
        os.mkdir(self.mount_point)
        os.mkfifo(self.fifo)
        generator = random.Random(seed)
        self.random = random.Random(seed + 1)
        self.input_map = generator.randbytes(MAP_BYTES)
        self.old_map = generator.randbytes(MAP_BYTES)
        self.rows = []
        self.problems = []
        self.run_seconds = {}
        # Cuts that left the new file's temporary name: see case().
        self.names_left = []

    def mount(self, image):
        command("mount", "-o", "loop", image, self.mount_point)

    def unmount(self):
        command("umount", self.mount_point)

    def names(self):
        return sorted(name for name in os.listdir(self.mount_point) if name != "lost+found")

    def prepare(self, kind, slow):
        """Lays out the files of a case, on the disk; gives (INPUT, OUTPUT, old content, new map)."""
        for name in self.names():
            os.remove(os.path.join(self.mount_point, name))
        output = os.path.join(self.mount_point, "map.raw" if kind == "INPUT as OUTPUT" else "out.raw")
        if kind == "INPUT as OUTPUT":
            write(output, self.old_map)
            source, old, new = output, self.old_map, shifted(self.old_map, 1)
        else:
            write(os.path.join(self.mount_point, "in.raw"), self.input_map)
            source = self.fifo if slow else os.path.join(self.mount_point, "in.raw")
            old = self.old_map if kind == "existing OUTPUT" else None
            if old is not None:
                write(output, old)
            new = shifted(self.input_map, 1)
        command("sync", "-f", self.mount_point)
        return source, output, old, new

    def case(self, file_system, image, kind, cut, during):
        self.mount(image)
        try:
            source, output, old, new = self.prepare(kind, slow=during and kind != "INPUT as OUTPUT")
            before = self.names()
            arguments = [self.tool, "-iw", source, output, "1"]
            moment = None
            if not during:
                result = run(arguments)
                status = result.returncode
                command("xfs_io", "-x", "-c", CUTS[cut], self.mount_point)
            else:
                span = FEED_SECONDS + 0.1 if source == self.fifo else self.run_seconds[file_system] * 1.2
                moment = self.random.uniform(0, span)
                process = start(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                feeder = None
                if source == self.fifo:
                    # A block at once, the rest slowly.
                    feeder = Feeder(self.fifo, self.input_map, process, FIRST_BYTES, CHUNK, PAUSE)
                    feeder.start()
                time.sleep(moment)
                finished_before_the_cut = process.poll() is not None
                command("xfs_io", "-x", "-c", CUTS[cut], self.mount_point)
                process.communicate(timeout=120)
                if feeder is not None:
                    feeder.join(30)
                status = process.returncode
                if finished_before_the_cut and status != 0:
                    self.problems.append(f"{kind}, {file_system}: the run failed before the cut (status {status})")
        finally:
            self.unmount()
        self.mount(image)
        try:
            now = read(output) if os.path.exists(output) else None
            after = self.names()
        finally:
            self.unmount()
        result = ("new map" if now == new else "old map" if old is not None and now == old else
                  "no OUTPUT" if now is None else "empty" if not now else f"torn ({len(now)} bytes)")
        # The names there must be the ones before, and OUTPUT.
        extra = sorted(set(after) - set(before) - {os.path.basename(output)})
        # Without nameless files the new file has a name from the start: a
        # cut, like a SIGKILL, may leave that name behind, and nothing else.
        # With them it has one only between its link and the rename over
        # OUTPUT, a few calls long: a cut there leaves it too, which a run of
        # cuts at random moments meets seldom; more than a few such cuts say
        # the name lives longer than that.
        named = [name for name in extra if TEMPORARY_NAME.fullmatch(name)]
        if named and during and status != 0:
            extra = [name for name in extra if name not in named]
            if has_extras("NAMELESS_FILES"):
                self.names_left.append(f"{kind}, {file_system}, {cut} at {moment:.3f} s: {named}")
        missing = sorted(set(before) - set(after))
        when = f"at {moment:.3f} s of the run" if during else "after the run"
        sound = {"new map"} if status == 0 else {"new map", "old map" if old is not None else "no OUTPUT"}
        verdict = "ok" if result in sound and not extra and not missing and status in (0, 1) else "WRONG"
        shown = result + (f", extra {extra}" if extra else "") + (f", missing {missing}" if missing else "")
        self.rows.append((kind, file_system, f"{cut} {when}", f"status {status}", shown, verdict))
        if verdict != "ok":
            self.problems.append(f"{kind}, {file_system}, {cut} {when}: status {status}, {shown}")

    def measure(self, file_system, image):
        """How long a run of INPUT as OUTPUT takes on this file system: cuts fall within it."""
        self.mount(image)
        try:
            durations = []
            for _ in range(3):
                _, output, _, _ = self.prepare("INPUT as OUTPUT", slow=False)
                begun = time.monotonic()
                result = run([self.tool, "-iw", output, output, "1"])
                durations.append(time.monotonic() - begun)
                if result.returncode != 0:
                    raise RuntimeError(f"a clean run on {file_system} failed: status {result.returncode}")
            self.run_seconds[file_system] = sorted(durations)[1]
        finally:
            self.unmount()


def inside(tool, scratch, seed):
    open(os.path.join(scratch, "namespace"), "w").close()
    crashes = Crashes(tool, scratch, seed)
    images = []
    for file_system, size, make in FILE_SYSTEMS:
        image = os.path.join(scratch, f"{file_system}.img")
        command("truncate", "-s", size, image)
        command(*make, image)
        try:
            crashes.mount(image)
        except RuntimeError as error:
            print(f"skipped: cannot loop-mount an {file_system} image here: {error}")
            return SKIPPED
        crashes.unmount()
        images.append((file_system, image))
    kinds = ["INPUT as OUTPUT", "new OUTPUT", "existing OUTPUT"]
    for file_system, image in images:
        crashes.measure(file_system, image)
        for kind in kinds:
            for cut in CUTS:
                crashes.case(file_system, image, kind, cut, during=False)
                for _ in range(TRIALS_DURING):
                    crashes.case(file_system, image, kind, cut, during=True)
    widths = [max(len(row[column]) for row in crashes.rows + [("case", "fs", "cut", "status", "result", "")])
              for column in range(6)]
    for row in [("case", "fs", "cut", "status", "result", "")] + crashes.rows:
        print("  ".join(text.ljust(width) for text, width in zip(row, widths)).rstrip(), flush=True)
    timings = ", ".join(f"{seconds * 1000:.0f} ms on {name}" for name, seconds in crashes.run_seconds.items())
    print(f"{len(crashes.rows)} power cuts; a run of a {MAP_BYTES >> 20} MiB map onto itself took {timings}")
    for left in crashes.names_left:
        print(f"a cut between the new file's link and its rename left its name: {left}")
    if len(crashes.names_left) > MOST_NAMES_LEFT:
        crashes.problems.append(f"{len(crashes.names_left)} cuts left the new file's temporary name, more than "
                                f"{MOST_NAMES_LEFT}: it has a name for longer than between its link and the rename")
    return report(crashes.problems)


def main():
    def add_arguments(parser):
        add_inside(parser)
        parser.add_argument("--seed", type=int, help=argparse.SUPPRESS)

    options, _ = parse_programs(add_arguments, programs=["cellnudge8"], strict=True)
    tool = TOOLS["cellnudge8"]
    if options.inside:
        return inside(tool, options.inside, options.seed)
    seed = replayable_seed()
    print(f"CELLNUDGE_SEED={seed}", flush=True)
    return run_inside(__file__, ["--cellnudge8", tool, "--seed", str(seed)], "cellnudge-power-cut-",
                      lambda scratch: os.path.exists(os.path.join(scratch, "namespace")), 280)


if __name__ == "__main__":
    sys.exit(main())
