#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Real faults from a real file system: a full disk and a read-only one, and
a full XFS disk, which frees a removed file's blocks only later: the note of
a run it stopped part way tells the room free once the new file is gone.

The script runs itself again inside a private mount namespace (unshare -m),
where it mounts a small tmpfs and a read-only bind mount that nobody else
sees. Where the system does not allow that, it says so and is skipped
(status 77).
"""

import os
import re
import shutil
import subprocess
import sys

from files import mount, read, write
from namespace import add_inside, run_inside
from outcome import report
from programs import FAILURE, SKIPPED, TOOLS, has_extras, parse_programs
from runner import run

OLD = b"old output"


def inside(tool, scratch):
    full = os.path.join(scratch, "full")
    readonly = os.path.join(scratch, "readonly")
    os.mkdir(full)
    os.mkdir(readonly)
    write(os.path.join(readonly, "out"), OLD)
    if not mount("-t", "tmpfs", "-o", "size=512k", "tmpfs", full)[0] or not (
            mount("--bind", readonly, readonly)[0] and mount("-o", "remount,ro,bind", readonly)[0]):
        print("skipped: cannot mount a tmpfs or a read-only bind mount here")
        return SKIPPED
    big = bytes(range(256)) * 8192  # 2 MiB: more than the tmpfs holds
    small = bytes(range(256)) * 1200  # fits once, not twice
    source = os.path.join(scratch, "in")
    write(source, big)
    def reset_full(with_output):
        for entry in os.listdir(full):
            os.remove(os.path.join(full, entry))
        if with_output:
            write(os.path.join(full, "out"), OLD)

    problems = []
    # (name, set-up, INPUT, OUTPUT, directory, what it must hold afterwards, a file that must not change)
    runs = [
        ("full disk, existing OUTPUT", lambda: reset_full(True), source, os.path.join(full, "out"), full, ["out"],
         (os.path.join(full, "out"), OLD)),
        ("full disk, new OUTPUT", lambda: reset_full(False), source, os.path.join(full, "new"), full, [], None),
        ("full disk, INPUT is OUTPUT", lambda: (reset_full(False), write(os.path.join(full, "map"), small)),
         os.path.join(full, "map"), os.path.join(full, "map"), full, ["map"], (os.path.join(full, "map"), small)),
        ("read-only disk, existing OUTPUT", lambda: None, source, os.path.join(readonly, "out"), readonly, ["out"],
         (os.path.join(readonly, "out"), OLD)),
        ("read-only disk, new OUTPUT", lambda: None, source, os.path.join(readonly, "new"), readonly, ["out"], None),
    ]
    for name, prepare, input_path, output_path, directory, holds, unchanged in runs:
        prepare()
        result = run([tool, "-iw", input_path, output_path, "1"], timeout=60)
        said = []
        if (result.returncode, result.stdout) != (1, FAILURE):
            said.append(f"status {result.returncode}, stdout {result.stdout!r}")
        if sorted(os.listdir(directory)) != holds:
            said.append(f"the directory holds {sorted(os.listdir(directory))}")
        if unchanged and read(unchanged[0]) != unchanged[1]:
            said.append(f"{unchanged[0]} changed")
        if read(source) != big:
            said.append("INPUT changed")
        if said:
            problems.append(f"{name}: {'; '.join(said)}")
        else:
            print(f"{name}: status 1, the message, nothing changed, nothing left", flush=True)
    print(f"{len(runs) - len(problems)} of {len(runs)} real faults failed whole")
    # Only a build that knows XFS waits for it to free the failed file.
    if has_extras("FILE_SYSTEM_MAGIC"):
        problems += full_xfs(tool, scratch)
    else:
        print("full XFS disk: skipped: the programs are built without FILE_SYSTEM_MAGIC, so they do not know XFS")
    return report(problems)


def full_xfs(tool, scratch):
    """A replacement stopped part way by a full XFS disk (INPUT ends in a
    hole, so nothing is reserved first): three runs, each note telling what
    the file system has free after the run, not while XFS still frees."""
    image, point = os.path.join(scratch, "xfs.img"), os.path.join(scratch, "xfs")
    os.mkdir(point)
    with open(image, "wb") as handle:
        handle.truncate(400 << 20)
    made = shutil.which("mkfs.xfs") and subprocess.run(["mkfs.xfs", "-q", image], capture_output=True).returncode == 0
    if not made or not mount("-o", "loop", image, point)[0]:
        print("full XFS disk: skipped: cannot make or mount an XFS image here")
        return []
    problems = []
    try:
        source = os.path.join(point, "in")
        write(source, bytes(range(256)) * (240 << 10))  # 60 MiB, then a hole of 4 MiB
        with open(source, "r+b") as handle:
            handle.truncate((64 << 20))
        system = os.statvfs(point)
        with open(os.path.join(point, "fill"), "wb") as handle:
            os.posix_fallocate(handle.fileno(), 0, system.f_bfree * system.f_frsize - (40 << 20))
        os.sync()
        for attempt in range(3):
            result = run([tool, "-iw", source, os.path.join(point, "out"), "1"], timeout=60,
                         env=dict(os.environ, CELLNUDGE_NOTES="1"))
            system = os.statvfs(point)
            free = system.f_bfree * system.f_frsize
            told = re.search(rb"its file system has ([0-9,]+) bytes", result.stderr)
            name = f"full XFS disk, run {attempt + 1}"
            if result.returncode != 1 or told is None:
                problems.append(f"{name}: status {result.returncode}, {result.stderr!r}")
            elif int(told.group(1).replace(b",", b"")) < free * 9 // 10:
                problems.append(f"{name}: the note tells {told.group(1).decode()} bytes free, the disk has {free}")
            else:
                print(f"{name}: status 1, the note tells {told.group(1).decode()} bytes free as the disk has", flush=True)
    finally:
        subprocess.run(["umount", point], capture_output=True)
    return problems


def main():
    options, _ = parse_programs(add_inside, programs=["cellnudge"], strict=True)
    tool = TOOLS["cellnudge"]
    if options.inside:
        return inside(tool, options.inside)
    return run_inside(__file__, ["--cellnudge", tool], "cellnudge-real-faults-",
                      lambda scratch: os.path.isdir(os.path.join(scratch, "full")), 300)


if __name__ == "__main__":
    sys.exit(main())
