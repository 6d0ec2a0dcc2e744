#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Sparse maps and file systems that share blocks, end to end.

- Sparse maps with data at odd places, at both widths, for jobs that leave
  zero cells as they are and jobs that change them, into a new OUTPUT, an
  existing OUTPUT written directly, INPUT named as OUTPUT, INPUT written in
  place and standard output: OUTPUT is byte for byte what a run gives that
  reads INPUT through a pipe (where no hole can be seen), and it keeps
  INPUT's holes (st_blocks) where the job leaves zeros, or has them filled.
- On an XFS image with reflink and a btrfs image: the blocks of OUTPUT in
  which no cell changes are shared with INPUT (FIEMAP's shared flag, as
  filefrag -v shows it) and the changed ones are not, for a new OUTPUT,
  INPUT named as OUTPUT and INPUT written in place; a clone refused part-way
  (a preload refuses the later FICLONERANGE calls) gives the same bytes.

The script runs itself again in a private mount namespace (unshare -m), where
it bind-mounts files onto themselves (so that OUTPUT cannot be replaced and
is written directly or in place) and loop-mounts the images. Rows that need
what the system refuses are skipped, saying why.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import unittest

from cells import with_header16
from files import make_sparse, mount, read, unmount
from namespace import again_inside, refusal
from programs import TOOLS, has_extras, needs_extras, parse_programs
from runner import run
from scratch import MountCase

KIB = 1 << 10
MIB = 1 << 20
OPTIONS = {}
NAMESPACE = {"private": False}

# (name, length, headered, {offset: bytes}): data at odd places. Every piece
# holds cells of 7 (some) and 0 (more), and other values.
PIECE = bytes([7, 0, 3, 0, 0, 0, 7, 0, 255, 255, 1, 2] * 400)
LAYOUTS = [
    ("data from inside a block on, ending in a hole", 5 * MIB, False, {MIB + 12 * KIB: PIECE}),
    ("data at the start and past the middle, odd length", 4 * MIB + 1, False,
     {0: PIECE, 3 * MIB - 4 * KIB: PIECE + PIECE}),
    ("starts with a hole, data at the end", 3 * MIB, False, {3 * MIB - len(PIECE): PIECE}),
    ("a header inside a data range", 2 * MIB, True,
     {0: with_header16(600, 600, PIECE), MIB + 40 * KIB: PIECE}),
    # 1000 × 1000 cells: they end inside the hole that follows the first
    # block, and the bytes after them lie in data further on.
    ("a headered map whose cells end inside a hole", 4 * MIB + 1, True,
     {0: with_header16(1000, 1000, PIECE), 3 * MIB: PIECE}),
]


def jobs(tool, headered):
    """(arguments, holes): "kept" where the job changes no zero cell."""
    nothing = "65536" if tool == "cellnudge" else "256"
    if headered:
        return [(["-m", "5", "7"], "kept"), (["-x", "1"], "kept"), (["-i", nothing], "kept"),
                (["-m", "1", "0"], "filled"), (["-i", "1"], "filled")]
    return [(["-mw", "5", "7"], "kept"), (["-x", "1"], "kept"), (["-iw", nothing], "kept"),
            (["-mw", "1", "0"], "filled"), (["-iw", "1"], "filled")]


def allocated(path):
    return os.stat(path).st_blocks * 512


def run_tool(command, env=None, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, data=None):
    result = run(command, input=data, stdin=None if data is not None else stdin, stdout=stdout, env=env)
    return result.returncode, result.stdout


class RunCase(MountCase):
    def reference(self, tool, job, source):
        """OUTPUT of a run that reads INPUT through a pipe: no hole seen, no block shared."""
        reference = self.path("reference.map")
        status, stdout = run_tool([TOOLS[tool], job[0], "/dev/stdin", reference, *job[1:]], data=read(source))
        self.assertEqual((status, stdout), (0, b""), "the reference run failed")
        data = read(reference)
        os.remove(reference)
        return data

    def tool(self, tool, job, source, output, env=None, stdout=subprocess.PIPE):
        status, said = run_tool([TOOLS[tool], job[0], source, output, *job[1:]], env=env, stdout=stdout)
        self.assertEqual((status, said or b""), (0, b""), f"{tool} {' '.join(job)} {output}")

    def bind_onto_itself(self, path):
        self.mount_or_skip("cannot bind-mount a file here", "--bind", path, path)


class SparseTest(RunCase):
    # How OUTPUT is reached: a new file, an existing one that cannot be
    # replaced (a mount point, written directly), INPUT named as OUTPUT
    # (replaced), INPUT that cannot be replaced (written in place), and
    # standard output onto a file (a stream). A shorter OUTPUT written
    # directly grows past its old end, where no hole can be made at first.
    MODES = ["new", "direct", "direct, shorter", "itself", "in place", "stdout"]

    def test_outputs_are_those_of_a_run_without_holes_and_keep_the_holes_left(self):
        rows = 0
        for name, length, headered, pieces in LAYOUTS:
            source = self.path("source.map")
            make_sparse(source, length, pieces)
            source_allocated = allocated(source)
            self.assertLess(source_allocated, length // 4, "the scratch file system keeps no holes")
            for tool in TOOLS:
                for job, holes in jobs(tool, headered):
                    expected = self.reference(tool, job, source)
                    for mode in self.MODES:
                        if mode in ("direct", "direct, shorter", "in place") and not NAMESPACE["private"]:
                            continue
                        with self.subTest(layout=name, tool=tool, job=job, mode=mode):
                            output = self.run_in_mode(tool, job, source, mode, length)
                            self.assertEqual(read(output), expected, "OUTPUT differs from the run through a pipe")
                            rows += 1
                            if mode == "stdout":
                                continue
                            # A file written itself keeps a hole over its old
                            # bytes only where one can be punched.
                            punched = mode in ("direct", "direct, shorter", "in place")
                            if holes == "kept" and punched and not has_extras("FALLOCATE"):
                                continue
                            if holes == "kept":
                                # A block of the file system for the header at most, beyond INPUT's.
                                self.assertLessEqual(allocated(output), source_allocated + 64 * KIB,
                                                     "the holes were filled")
                            elif not headered:
                                self.assertGreaterEqual(allocated(output), length - 64 * KIB,
                                                        "the holes were not filled")
        print(f"{rows} sparse runs", flush=True)

    def run_in_mode(self, tool, job, source, mode, length):
        output = self.path("output.map")
        for leftover in ("output.map", "map.map"):
            if os.path.exists(self.path(leftover)):
                os.remove(self.path(leftover))
        if mode == "new":
            self.tool(tool, job, source, output)
            return output
        if mode in ("direct", "direct, shorter"):
            # An old OUTPUT with bytes everywhere, longer than the map; or
            # three bytes.
            with open(output, "wb") as handle:
                handle.write(b"\xab" * (length + 3 * KIB) if mode == "direct" else b"old")
            self.assertEqual(mount("--bind", output, output)[0], True, "cannot bind-mount OUTPUT")
            try:
                self.tool(tool, job, source, output)
            finally:
                unmount(output)
            return output
        if mode in ("itself", "in place"):
            target = self.path("map.map")
            subprocess.run(["cp", "--sparse=always", source, target], check=True)
            if mode == "in place":
                self.assertEqual(mount("--bind", target, target)[0], True, "cannot bind-mount INPUT")
            try:
                self.tool(tool, job, target, target)
            finally:
                if mode == "in place":
                    unmount(target)
            return target
        with open(output, "wb") as handle:
            self.tool(tool, job, source, "/dev/stdout", stdout=handle)
        return output


def shared_mib_blocks(path, length):
    """For each MiB of the file: "shared" where all of it lies in extents that
    FIEMAP flags as shared, "own" where none of it does, else "mixed"."""
    listing = subprocess.run(["filefrag", "-v", path], capture_output=True, text=True, check=True).stdout
    block_bytes = int(re.search(r"blocks of (\d+) bytes", listing).group(1))
    shared = [0] * ((length + MIB - 1) // MIB)
    for match in re.finditer(r"^\s*\d+:\s*(\d+)\.\.\s*(\d+):.*?:\s*([\w,]*)$", listing, re.M):
        first, last, flags = int(match.group(1)), int(match.group(2)), match.group(3).split(",")
        if "shared" not in flags:
            continue
        begin, end = first * block_bytes, (last + 1) * block_bytes
        for mib in range(begin // MIB, min(len(shared), (end + MIB - 1) // MIB)):
            shared[mib] += min(end, (mib + 1) * MIB) - max(begin, mib * MIB)
    whole = [min(MIB, length - mib * MIB) for mib in range(len(shared))]
    return ["shared" if count >= size else "own" if count == 0 else "mixed" for count, size in zip(shared, whole)]


class SharedBlocksTest(RunCase):
    LENGTH = 40 * MIB
    # The MiB blocks that hold a matching cell.
    CHANGED = {3, 17, 31}

    def setUp(self):
        super().setUp()
        if not NAMESPACE["private"]:
            self.skipTest("no private mount namespace here to mount the images in")

    def make_map(self, path):
        block = bytes((index * 7 + index // 5) % 6 + 1 for index in range(MIB))
        with open(path, "wb") as handle:
            for index in range(self.LENGTH // MIB):
                data = bytearray(block)
                if index in self.CHANGED:
                    data[1000:1002] = b"\x07\x00"
                handle.write(data)

    def mount_image(self, kind):
        image = self.path(f"{kind}.img")
        with open(image, "wb") as handle:
            handle.truncate(512 * MIB)
        command = ["mkfs.xfs", "-q", "-m", "reflink=1", image] if kind == "xfs" else ["mkfs.btrfs", "-q", image]
        try:
            made = subprocess.run(command, capture_output=True, text=True)
        except FileNotFoundError:
            self.skipTest(f"no {command[0]} here")
        if made.returncode != 0:
            self.skipTest(f"{command[0]} failed: {made.stderr.strip()}")
        directory = self.path(kind)
        os.mkdir(directory)
        self.mount_or_skip(f"cannot loop-mount a {kind} image here", "-o", "loop", image, directory)
        return directory

    def expected_sharing(self, shared_up_to=None):
        blocks = self.LENGTH // MIB
        limit = blocks if shared_up_to is None else shared_up_to // MIB
        return ["own" if index in self.CHANGED or index >= limit else "shared" for index in range(blocks)]

    def check_file_system(self, kind):
        directory = self.mount_image(kind)
        source = os.path.join(directory, "source.map")
        self.make_map(source)
        for tool in TOOLS:
            job = ["-mw", "1", "7"]
            expected = self.reference(tool, job, source)
            with self.subTest(kind=kind, tool=tool, output="new"):
                output = os.path.join(directory, "new.map")
                self.tool(tool, job, source, output)
                self.assertEqual(read(output), expected)
                self.assertEqual(shared_mib_blocks(output, self.LENGTH), self.expected_sharing())
                os.remove(output)
            with self.subTest(kind=kind, tool=tool, output="INPUT itself"):
                # A second name keeps the old file, so that what the new one
                # shares with it shows.
                target = os.path.join(directory, "itself.map")
                kept = os.path.join(directory, "kept.map")
                for leftover in (target, kept):
                    if os.path.exists(leftover):
                        os.remove(leftover)
                shutil.copyfile(source, target)
                os.link(target, kept)
                self.tool(tool, job, target, target)
                self.assertEqual(read(target), expected)
                self.assertEqual(read(kept), read(source))
                self.assertNotEqual(os.stat(target).st_ino, os.stat(kept).st_ino)
                self.assertEqual(shared_mib_blocks(target, self.LENGTH), self.expected_sharing())
                os.remove(target)
                os.remove(kept)
            with self.subTest(kind=kind, tool=tool, output="in place"):
                target = os.path.join(directory, "inplace.map")
                subprocess.run(["cp", "--reflink=always", source, target], check=True)
                inode = os.stat(target).st_ino
                self.bind_onto_itself(target)
                self.tool(tool, job, target, target)
                unmount(target)
                self.mounts.remove(target)
                self.assertEqual(read(target), expected)
                self.assertEqual(os.stat(target).st_ino, inode)
                self.assertEqual(shared_mib_blocks(target, self.LENGTH), self.expected_sharing())
                os.remove(target)
            for refused_after in (0, 1):
                with self.subTest(kind=kind, tool=tool, output="clone refused", after=refused_after):
                    output = os.path.join(directory, "refused.map")
                    env = dict(os.environ, LD_PRELOAD=OPTIONS["refuse_clone"],
                               REFUSE_CLONE_AFTER=str(refused_after))
                    self.tool(tool, job, source, output, env=env)
                    self.assertEqual(read(output), expected)
                    # The pieces shared are of 16 MiB.
                    self.assertEqual(shared_mib_blocks(output, self.LENGTH),
                                     self.expected_sharing(shared_up_to=16 * MIB * refused_after))
                    os.remove(output)
            with self.subTest(kind=kind, tool=tool, output="no change, sparse"):
                sparse = os.path.join(directory, "sparse.map")
                make_sparse(sparse, self.LENGTH, {5 * MIB: PIECE, 30 * MIB: PIECE})
                output = os.path.join(directory, "copy.map")
                self.tool(tool, ["-x", "1"], sparse, output)
                self.assertEqual(read(output), read(sparse))
                self.assertLessEqual(allocated(output), allocated(sparse))
                for path in (sparse, output):
                    os.remove(path)

    @needs_extras("FICLONERANGE", "FILE_SYSTEM_MAGIC", reason="blocks are shared by FICLONERANGE")
    def test_xfs_shares_the_blocks_where_no_cell_changes(self):
        self.check_file_system("xfs")

    @needs_extras("FICLONERANGE", "FILE_SYSTEM_MAGIC", reason="blocks are shared by FICLONERANGE")
    def test_btrfs_shares_the_blocks_where_no_cell_changes(self):
        self.check_file_system("btrfs")


def main():
    def add_arguments(parser):
        parser.add_argument("--refuse-clone", required=True)
        parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)

    options, rest = parse_programs(add_arguments)
    if not options.in_namespace:
        why = refusal()
        if why is None:
            return again_inside(__file__, ["--in-namespace", *sys.argv[1:]])
        print(f"no private mount namespace here ({why}): the rows that need mounts are skipped", flush=True)
    NAMESPACE["private"] = options.in_namespace
    OPTIONS["refuse_clone"] = os.path.abspath(options.refuse_clone)
    program = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
