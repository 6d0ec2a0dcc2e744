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
            for run in range(15):
                self.assertRun(self.run_tool("cellnudge", "-iw", "in", "out", str(run + 1)), 0)
        finally:
            done.set()
            observer.join()
        self.assertGreater(counts["looks"], 1000, "the observer hardly looked")
        self.assertEqual(counts["missed"], 0, f"OUTPUT was missing {counts['missed']} of {counts['looks']} looks")
        self.assertListing(".", "in", "out")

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


# Run inside a private mount namespace: a small disk at $1 (what it held is
# copied to $6, which outlives the namespace), a folder on it
# that takes no new file, and a Wine server of the namespace's own (the
# socket folders of the one outside are covered), so that the disk is seen.
SMALL_DISK = r"""
set -e
mount -t tmpfs -o size=4m tmpfs "$1"
for folder in "/tmp/.wine-$(id -u)" /tmp/wine-*; do
    if [ -d "$folder" ]; then mount -t tmpfs -o mode=0700 tmpfs "$folder"; fi
done
mkdir "$1/d"
head -c "$2" /dev/zero | tr '\0' '\1' > "$1/d/in"
printf 'old map' > "$1/d/out"
chattr +i "$1/d"
cd "$1/d"
set +e
"$3" "$4" -iw in out 1 > "$6/stdout" 2> "$6/stderr"
echo $? > "$6/status"
"$5" -k
chattr -i "$1/d"
cp "$1/d/out" "$6/out"
ls -a "$1/d" > "$6/listing"
"""


class SmallDiskTest(WindowsCase):
    def test_a_direct_write_without_room_fails_whole(self):
        wineserver = OPTIONS.get("wineserver")
        if not RUNNER or not wineserver or os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs Wine, its server, root and unshare for a small disk of its own")
        # (input length, whether it fits a 4 MiB disk beside the input)
        for length, fits in ((3_000_000, False), (1_000_000, True)):
            with self.subTest(length=length):
                disk, kept = self.path(f"disk-{length}"), self.path(f"kept-{length}")
                os.mkdir(disk)
                os.mkdir(kept)
                script = ["unshare", "-m", "--propagation", "private", "sh", "-c", SMALL_DISK, "small-disk",
                          disk, str(length), RUNNER[0], TOOLS["cellnudge8"], wineserver, kept]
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
                    self.assertEqual(output, b"old map")
                    self.assertIn(b"cannot reserve room for 'out'", notes)


def main():
    def add_options(parser):
        parser.add_argument("--hold-open", help="a Windows program that holds a file open until its input ends")

    options, rest = parse_programs(add_options, wine=True)
    OPTIONS["hold_open"] = options.hold_open and os.path.abspath(options.hold_open)
    OPTIONS["wineserver"] = options.wineserver
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
