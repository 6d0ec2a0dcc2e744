#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Real faults from a real file system: a full disk and a read-only one.

The script runs itself again inside a private mount namespace (unshare -m),
where it mounts a small tmpfs and a read-only bind mount that nobody else
sees. Where the system does not allow that, it says so and is skipped
(status 77).
"""

import os
import sys

from files import mount, read, write
from namespace import add_inside, run_inside
from outcome import report
from programs import FAILURE, SKIPPED, TOOLS, parse_programs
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
    return report(problems)


def main():
    options, _ = parse_programs(add_inside, programs=["cellnudge"], strict=True)
    tool = TOOLS["cellnudge"]
    if options.inside:
        return inside(tool, options.inside)
    return run_inside(__file__, ["--cellnudge", tool], "cellnudge-real-faults-",
                      lambda scratch: os.path.isdir(os.path.join(scratch, "full")), 300)


if __name__ == "__main__":
    sys.exit(main())
