#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""End-to-end tests of what other users and other processes of a shared
machine may do around a run, and of what the kernel protects:

- standard output or standard error onto INPUT or OUTPUT never gets a
  message of the run's, not even the failure line;
- the kernel's rules for files and FIFOs planted in shared directories
  (fs.protected_regular, fs.protected_fifos) and for links there
  (fs.protected_symlinks) apply to a run exactly as to a shell's ">", for
  root and for an unprivileged writer, at every level: the sysctls are set
  for a row and restored after it;
- a regular INPUT that another process shrinks, grows or rewrites while it is
  read fails the run whole (a preload makes the change after a chosen read);
- an append-only directory gets no name that the runner cannot remove;
- a rename over OUTPUT refused where the directory's flags could not be read
  (bindfs over an append-only directory) copies the new map in, and names
  a new file that cannot be removed;
- a replacement on a FUSE file system (fuse2fs) keeps the mode;
- names shown on a terminal carry no control byte, C1 included.

It needs root (to plant files as another user, set sysctls, mount and set
directory flags); rows whose setup the machine refuses are skipped, saying
why.
"""

import contextlib
import os
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
import unittest

from cells import shifted
from programs import FAILURE, SKIPPED, TOOLS, has_extras, needs_extras, parse_programs
from runner import NOBODY, User, nobody, run, run_on_terminal, scratch_parent, start
from scratch import ScratchCase

DAEMON = 1
OPTIONS = {}

# Four blocks and a bit: a run reads it in several pieces.
BIG = bytes((index * 7) & 0xFF for index in range(4 * (1 << 20) + 999))
SECRET = b"root's secret map\n" * 64


def as_user(uid, groups=()):
    """uid with its own gid and these groups; None (root) for None."""
    return None if uid is None else User(uid, uid, tuple(groups))


@contextlib.contextmanager
def sysctl(name, value):
    """Sets /proc/sys/fs/NAME for the block and puts the old value back."""
    path = f"/proc/sys/fs/{name}"
    with open(path) as handle:
        old = handle.read().strip()
    try:
        with open(path, "w") as handle:
            handle.write(str(value))
    except OSError as error:
        raise unittest.SkipTest(f"cannot set fs.{name} here: {error}")
    try:
        yield
    finally:
        with open(path, "w") as handle:
            handle.write(old)


class ProtectionCase(ScratchCase):
    PREFIX = "cellnudge-protections-"

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to plant files as other users and set the kernel's rules")
        # Where uid 65534, who runs some rows, can reach the files.
        self.PARENT = scratch_parent(nobody())
        super().setUp()
        os.chmod(self.dir, 0o755)
        self.flagged = []

    def tearDown(self):
        for path in self.flagged:
            subprocess.run(["chattr", "-a", "-i", path], capture_output=True)
        super().tearDown()

    def run_tool(self, tool, *args, user=None, groups=(), env=None, **how):
        environment = dict(os.environ)
        environment.pop("CELLNUDGE_NOTES", None)
        environment.update(env or {})
        return run([TOOLS[tool], *args], cwd=self.dir, env=environment, user=as_user(user, groups), **how)

    def listing(self, name="."):
        return sorted(os.listdir(self.path(name)))

    def flag(self, name, flag):
        if subprocess.run(["chattr", flag, self.path(name)], capture_output=True).returncode != 0:
            self.skipTest(f"chattr {flag} is not available here")
        self.flagged.append(self.path(name))


class NoMessageIntoTheMapsTest(ProtectionCase):
    """A message never goes where the maps' bytes are."""

    def test_failure_line_never_lands_in_input_or_output(self):
        header = bytes([4, 0, 2, 0])
        terrain = header + bytes(range(16)) + b"tail"
        for name, stdout_onto, open_flags, args in [
            ("OUTPUT is standard output, onto INPUT", "terrain.map", os.O_RDWR, ["-i", "terrain.map", "/dev/stdout", "1"]),
            ("the same, appending", "terrain.map", os.O_WRONLY | os.O_APPEND,
             ["-i", "terrain.map", "/dev/stdout", "1"]),
            ("standard output appends to OUTPUT, INPUT missing", "out.map", os.O_WRONLY | os.O_APPEND,
             ["-i", "missing.map", "out.map", "1"]),
            ("standard output onto OUTPUT, INPUT a directory", "out.map", os.O_RDWR, ["-i", ".", "out.map", "1"]),
        ]:
            with self.subTest(name):
                self.write("terrain.map", terrain)
                self.write("out.map", b"the old output")
                before = {entry: self.read(entry) for entry in self.listing()}
                descriptor = os.open(self.path(stdout_onto), open_flags)
                try:
                    result = self.run_tool("cellnudge8", *args, stdout=descriptor)
                finally:
                    os.close(descriptor)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual({entry: self.read(entry) for entry in self.listing()}, before)

    def test_notes_never_land_in_input_and_go_on_elsewhere(self):
        self.write("in.map", BIG[:4096])
        descriptor = os.open(self.path("in.map"), os.O_WRONLY | os.O_APPEND)
        try:
            result = self.run_tool("cellnudge8", "-iw", "in.map", "nodir/out", "1", stderr=descriptor,
                                   env={"CELLNUDGE_NOTES": "1"})
        finally:
            os.close(descriptor)
        self.assertEqual((result.returncode, result.stdout), (1, FAILURE))
        self.assertEqual(self.read("in.map"), BIG[:4096])

    def test_notes_never_land_in_an_input_that_cannot_be_opened(self):
        # Write-only for its owner: the run cannot read it, but a stream
        # appended to it is still its file, looked at before the open.
        self.write("in.map", BIG[:64])
        os.chown(self.path("in.map"), NOBODY, NOBODY)
        os.chmod(self.path("in.map"), 0o200)
        descriptor = os.open(self.path("in.map"), os.O_WRONLY | os.O_APPEND)
        try:
            result = self.run_tool("cellnudge8", "-iw", "in.map", "out", "1", stderr=descriptor, user=NOBODY,
                                   env={"CELLNUDGE_NOTES": "1"})
        finally:
            os.close(descriptor)
        self.assertEqual((result.returncode, result.stdout), (1, FAILURE))
        self.assertEqual(self.read("in.map"), BIG[:64])

    def test_without_proc_the_standard_streams_keep_their_names(self):
        # /dev/stdout leads through /proc; without it, the run cannot write
        # there, and its failure line still must not land in the stream.
        self.write("terrain.map", bytes([2, 0, 1, 0, 5, 6, 7, 8]))
        # "ready" tells the run's own status from unshare's or mount's (in a
        # chroot, unshare cannot make the root's mounts private).
        script = 'mount -t tmpfs tmpfs /proc || exit 1; : > "$2"; exec "$0" -i terrain.map /dev/stdout 1 >> "$1"'
        result = run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, TOOLS["cellnudge"],
                      self.path("out.map"), self.path("ready")], cwd=self.dir, timeout=None)
        if not os.path.exists(self.path("ready")):
            self.skipTest(f"cannot mount over /proc in a private namespace here: {result.stderr.decode().strip()}")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(self.read("out.map"), b"")

    def test_a_terminal_as_output_still_shows_the_line(self):
        # A terminal is a person's screen, not a map.
        status, shown = run_on_terminal([TOOLS["cellnudge8"], "-iw", "missing.map", "/dev/stdout", "1"], self.dir)
        self.assertEqual(status, 1)
        self.assertIn(b"File open error.", shown)

    def test_a_stream_elsewhere_still_gets_the_line(self):
        result = self.run_tool("cellnudge8", "-iw", "missing.map", "out", "1")
        self.assertEqual((result.returncode, result.stdout), (1, FAILURE))


class PlantedFilesTest(ProtectionCase):
    """fs.protected_regular and fs.protected_fifos, as a shell's ">" meets them."""

    def plant(self, directory_mode, kind):
        """A shared directory and a file planted in it by another user."""
        shared = self.path("shared")
        os.mkdir(shared)
        os.chmod(shared, directory_mode)
        os.chown(shared, 0, self.group)
        planted = os.path.join(shared, "report.map")
        if kind == "fifo":
            os.mkfifo(planted)
        else:
            with open(planted, "wb"):
                pass
        os.chmod(planted, 0o666)
        os.chown(planted, DAEMON, DAEMON)
        return planted

    def shell_may_write(self, planted, user, groups):
        """Whether a shell's ">" of the same user may write the planted file
        (empty, so the truncation changes nothing): the reference."""
        probe = run(["sh", "-c", ': > "$0"', planted], cwd=self.dir, timeout=None, user=as_user(user, groups))
        return probe.returncode == 0

    def setUp(self):
        super().setUp()
        self.group = 4242
        self.write("secret.map", SECRET, mode=0o600)

    def test_rows(self):
        rows = []
        for setting, kind in (("protected_regular", "regular"), ("protected_fifos", "fifo")):
            for level in (0, 1, 2):
                for directory_mode, shape in ((0o1777, "world-writable"), (0o1770, "group-writable")):
                    for user in (None, NOBODY):
                        rows.append((setting, kind, level, directory_mode, shape, user))
        for setting, kind, level, directory_mode, shape, user in rows:
            who = "root" if user is None else "nobody"
            with self.subTest(f"fs.{setting}={level}, {kind} planted in a {shape} sticky directory, run by {who}"):
                expected = level == 0 or (level == 1 and shape == "group-writable")
                self.one_row(setting, kind, level, directory_mode, user, expected)

    def one_row(self, setting, kind, level, directory_mode, user, expected):
        shutil.rmtree(self.path("shared"), ignore_errors=True)
        groups = (self.group,)
        planted = self.plant(directory_mode, kind)
        with sysctl(setting, level):
            # A reader for the FIFO, which a writer that is let in waits for.
            received = []
            reader = None
            if kind == "fifo":
                reader = threading.Thread(target=self.read_fifo, args=(planted, received), daemon=True)
                reader.start()
                time.sleep(0.05)
            if kind == "regular":
                self.assertEqual(self.shell_may_write(planted, user, groups), expected, "the shell's reference")
            source = self.path("secret.map")
            if user is not None:
                shutil.copy(source, self.path("public.map"))
                os.chmod(self.path("public.map"), 0o644)
                source = self.path("public.map")
            result = self.run_tool("cellnudge8", "-x", source, "shared/report.map", "0", user=user, groups=groups,
                                   env={"CELLNUDGE_NOTES": "1"})
            if reader is not None:
                self.done = True
                reader.join(10)
        if expected:
            self.assertEqual(result.returncode, 0, result.stderr)
            got = b"".join(received) if kind == "fifo" else open(planted, "rb").read()
            self.assertEqual(got, open(source, "rb").read())
        else:
            self.assertEqual((result.returncode, result.stdout), (1, FAILURE))
            self.assertIn(b"Permission denied", result.stderr)
            self.assertEqual(b"".join(received), b"")
            if kind == "regular":
                self.assertEqual(os.path.getsize(planted), 0)
                self.assertEqual(os.stat(planted).st_uid, DAEMON)
            self.assertEqual(sorted(os.listdir(self.path("shared"))), ["report.map"])

    done = False

    def read_fifo(self, planted, received):
        self.done = False
        descriptor = os.open(planted, os.O_RDONLY | os.O_NONBLOCK)
        try:
            while True:
                # done is read before the select: what the writer sent before
                # it is read in this round, even where the select timed out.
                done = self.done
                ready, _, _ = select.select([descriptor], [], [], 0.05)
                chunk = os.read(descriptor, 1 << 16) if ready else b""
                if chunk:
                    received.append(chunk)
                elif done:
                    break
        finally:
            os.close(descriptor)


class ProtectedLinksTest(ProtectionCase):
    def test_a_guarded_link_is_refused_with_the_kernels_reason(self):
        shared = self.path("shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        self.write("target.map", b"old", mode=0o666)
        link = os.path.join(shared, "link.map")
        os.symlink(self.path("target.map"), link)
        os.lchown(link, DAEMON, DAEMON)
        self.write("in.map", b"\x01\x02", mode=0o644)
        with sysctl("protected_symlinks", 1):
            result = self.run_tool("cellnudge8", "-iw", "in.map", "shared/link.map", "1", user=NOBODY,
                                   env={"CELLNUDGE_NOTES": "1"})
        self.assertEqual((result.returncode, result.stdout), (1, FAILURE))
        self.assertEqual(result.stderr, b"cellnudge8: cannot write 'shared/link.map': Permission denied\n")
        self.assertEqual(self.read("target.map"), b"old")

    def test_a_dangling_guarded_link_creates_nothing(self):
        # Another user plants a link to a file that does not exist yet: a
        # shell's ">" through it is refused, for root too, and so is a run,
        # which must not create the target either.
        shared = self.path("shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        os.mkdir(self.path("elsewhere"))
        os.chmod(self.path("elsewhere"), 0o777)
        planted = self.path("elsewhere/planted.map")
        link = os.path.join(shared, "o.map")
        os.symlink(planted, link)
        os.lchown(link, DAEMON, DAEMON)
        self.write("in.map", b"\x01\x02", mode=0o644)
        for name, user, level, refused in [
            ("an unprivileged writer, guarded", NOBODY, 1, True),
            ("root, guarded", None, 1, True),
            ("an unprivileged writer, unguarded", NOBODY, 0, False),
            ("root, unguarded", None, 0, False),
        ]:
            with self.subTest(name):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(planted)
                with sysctl("protected_symlinks", level):
                    shell = run(["sh", "-c", ': > "$0"', link], user=as_user(user))
                    shell_made = os.path.exists(planted)
                    with contextlib.suppress(FileNotFoundError):
                        os.unlink(planted)
                    result = self.run_tool("cellnudge8", "-iw", "in.map", "shared/o.map", "1", user=user,
                                           env={"CELLNUDGE_NOTES": "1"})
                self.assertEqual((shell.returncode != 0, not shell_made), (refused, refused), "the shell's reference")
                if refused:
                    self.assertEqual((result.returncode, result.stdout), (1, FAILURE))
                    self.assertEqual(result.stderr,
                                     b"cellnudge8: cannot write 'shared/o.map': Permission denied\n")
                    self.assertFalse(os.path.lexists(planted))
                else:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(self.read("elsewhere/planted.map"), b"\x02\x03")
                self.assertTrue(os.path.islink(link))
                self.assertEqual(self.listing("elsewhere"), [] if refused else ["planted.map"])

    def test_a_link_to_the_directory_is_followed_as_a_shell_follows_it(self):
        # The kernel guards a link in a shared directory only as the last
        # component of a path: through it, a shell's ">" writes.
        shared = self.path("shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        os.mkdir(self.path("real"))
        os.chmod(self.path("real"), 0o777)
        self.write("real/victim.map", b"old", mode=0o666)
        link = os.path.join(shared, "dir")
        os.symlink(self.path("real"), link)
        os.lchown(link, NOBODY, NOBODY)
        self.write("in.map", b"\x01\x02", mode=0o644)
        with sysctl("protected_symlinks", 1):
            shell = subprocess.run(["sh", "-c", ': >> "$0"', os.path.join(link, "victim.map")], capture_output=True)
            result = self.run_tool("cellnudge8", "-iw", "in.map", "shared/dir/victim.map", "1",
                                   env={"CELLNUDGE_NOTES": "1"})
        self.assertEqual(shell.returncode, 0, "the shell's reference")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.read("real/victim.map"), b"\x02\x03")

    def test_an_empty_name_is_shown_quoted(self):
        result = self.run_tool("cellnudge8", "-iw", "", "out", "1", env={"CELLNUDGE_NOTES": "1"})
        self.assertEqual((result.returncode, result.stderr), (1, b"cellnudge8: cannot read '': No such file or directory\n"))


class LongLinksTest(ProtectionCase):
    """A link whose target, joined to the link's directory, is longer than a
    path may be: the kernel follows it from the directory, and so does a run."""

    @needs_extras("PROC_DESCRIPTOR_PATHS", "O_PATH", reason="a directory is reached through /proc/self/fd")
    def test_links_longer_than_a_path_are_followed_as_a_shell_follows_them(self):
        deep = self.dir
        while len(deep) < 3000:
            deep = os.path.join(deep, "d" * 200)
            os.mkdir(deep)
        self.write("target.map", b"old")
        self.write("in.map", b"\x01\x02")
        # From the deep directory back up to the scratch directory, the long way round.
        up = "../" * (deep.count("/") - self.dir.count("/"))
        rows = [
            ("a link in a deep directory", os.path.join(deep, "link.map"), "./" * 600 + up + "target.map"),
            ("a link in the working directory", "link.map", "./" * 2042 + "target.map"),
        ]
        for name, link, target in rows:
            with self.subTest(name):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(link if os.path.isabs(link) else self.path(link))
                os.symlink(target, link if os.path.isabs(link) else self.path(link))
                self.write("target.map", b"old")
                shell = subprocess.run(["sh", "-c", ': >> "$0"', link], cwd=self.dir, capture_output=True)
                self.assertEqual(shell.returncode, 0, f"the shell's reference: {shell.stderr!r}")
                result = self.run_tool("cellnudge8", "-iw", "in.map", link, "1", env={"CELLNUDGE_NOTES": "1"})
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.read("target.map"), b"\x02\x03")
                self.assertTrue(os.path.islink(link if os.path.isabs(link) else self.path(link)))


class ChangingInputTest(ProtectionCase):
    """Another process changes a regular INPUT while the run reads it."""

    def change(self, action, data):
        """What the preload's change makes of data."""
        if action == "shrink":
            return data[:len(data) // 2]
        if action == "grow":
            return data + b"changed".ljust(4096, b"\0")
        return b"changed".ljust(16, b"\0") + data[16:]

    def setUp(self):
        super().setUp()
        if not OPTIONS.get("change_input"):
            self.skipTest("no --change-input preload given (a sanitizer build cannot take one)")

    def test_a_change_mid_run_fails_the_run_whole(self):
        cases = [
            ("a copy (no cell changes), the kernel copying", ["-x", "in.map", "out.map", "0"], False),
            ("every cell, into a new file", ["-iw", "in.map", "out.map", "1"], False),
            ("matching cells, into a new file", ["-mw", "in.map", "out.map", "1", "7"], False),
            ("INPUT as OUTPUT, replaced", ["-iw", "in.map", "in.map", "1"], False),
            ("INPUT as OUTPUT in a directory that takes no new file: in place", ["-iw", "locked/in.map",
                                                                                 "locked/in.map", "1"], True),
        ]
        for name, args, locked in cases:
            for action in ("shrink", "grow", "rewrite"):
                with self.subTest(f"{name}, INPUT {action}"):
                    self.one_row(args, locked, action)

    def one_row(self, args, locked, action):
        for entry in ("in.map", "out.map", "log"):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.path(entry))
        if locked:
            subprocess.run(["chattr", "-i", self.path("locked")], capture_output=True)
            shutil.rmtree(self.path("locked"), ignore_errors=True)
            os.mkdir(self.path("locked"))
        name = "locked/in.map" if locked else "in.map"
        self.write(name, BIG)
        if locked:
            self.flag("locked", "+i")
        listing = self.listing(), self.listing("locked") if locked else None
        result = self.run_tool("cellnudge8", *args, env={
            "LD_PRELOAD": OPTIONS["change_input"], "CHANGE_INPUT_PATH": self.path(name),
            "CHANGE_INPUT_AFTER": "1", "CHANGE_INPUT_ACTION": action, "CHANGE_INPUT_LOG": self.path("log"),
            "CELLNUDGE_NOTES": "1"})
        self.assertEqual(self.read("log"), b"changed\n", "the preload made its change")
        self.assertEqual((result.returncode, result.stdout), (1, FAILURE), result.stderr)
        self.assertIn(f"cellnudge8: cannot read '{name}': it changed while it was read".encode(), result.stderr)
        # INPUT as the other process left it; no OUTPUT, nothing beside it.
        self.assertEqual(self.read(name), self.change(action, BIG))
        self.assertFalse(os.path.exists(self.path("out.map")))
        self.assertEqual((sorted(set(self.listing()) - {"log"}), self.listing("locked") if locked else None),
                         (sorted(set(listing[0]) - {"log"}), listing[1]))

    def test_a_change_mid_run_leaves_a_file_written_directly_as_it_was(self):
        # The runner's OUTPUT in root's directory is written directly: the new
        # map is staged, so the change found at the end leaves OUTPUT as it was.
        os.mkdir(self.path("kept"))
        os.chmod(self.path("kept"), 0o755)
        os.mkdir(self.path("logs"))
        os.chmod(self.path("logs"), 0o777)
        old = b"the old output\n" * 100
        for action in ("shrink", "grow", "rewrite"):
            with self.subTest(action):
                self.write("in.map", BIG, mode=0o666)
                self.write("kept/out.map", old, mode=0o644)
                os.chown(self.path("kept/out.map"), NOBODY, NOBODY)
                os.utime(self.path("kept/out.map"), ns=(1_000_000_000, 1_000_000_000))
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(self.path("logs/log"))
                result = self.run_tool("cellnudge8", "-iw", "in.map", "kept/out.map", "1", user=NOBODY, env={
                    "LD_PRELOAD": OPTIONS["change_input"], "CHANGE_INPUT_PATH": self.path("in.map"),
                    "CHANGE_INPUT_AFTER": "1", "CHANGE_INPUT_ACTION": action,
                    "CHANGE_INPUT_LOG": self.path("logs/log"), "CELLNUDGE_NOTES": "1"})
                self.assertEqual(self.read("logs/log"), b"changed\n", "the preload made its change")
                self.assertEqual((result.returncode, result.stdout), (1, FAILURE), result.stderr)
                self.assertIn(b"cellnudge8: cannot read 'in.map': it changed while it was read", result.stderr)
                self.assertEqual(self.read("kept/out.map"), old)
                info = os.stat(self.path("kept/out.map"))
                self.assertEqual((info.st_mtime_ns, info.st_size), (1_000_000_000, len(old)), "OUTPUT was written")
                self.assertEqual(self.listing("kept"), ["out.map"])

    def test_a_file_renamed_over_input_leaves_what_was_read_whole(self):
        self.write("in.map", BIG)
        result = self.run_tool("cellnudge8", "-iw", "in.map", "out.map", "1", env={
            "LD_PRELOAD": OPTIONS["change_input"], "CHANGE_INPUT_PATH": self.path("in.map"),
            "CHANGE_INPUT_AFTER": "1", "CHANGE_INPUT_ACTION": "replace"})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.read("in.map"), b"another map")
        self.assertEqual(self.read("out.map"), shifted(BIG, 1))

    def test_a_file_renamed_over_output_as_it_is_opened(self):
        # Another run commits its OUTPUT between this run's look at the name
        # and its open: once, the run looks again and replaces that file;
        # every time, it gives up, saying so, and leaves that file as it is.
        for opens, status in (("first", 0), ("every", 1)):
            with self.subTest(opens):
                for entry in ("out.map", "log"):
                    with contextlib.suppress(FileNotFoundError):
                        os.unlink(self.path(entry))
                self.write("in.map", BIG)
                self.write("out.map", b"the old output")
                result = self.run_tool("cellnudge8", "-iw", "in.map", "out.map", "1", env={
                    "LD_PRELOAD": OPTIONS["change_input"], "CHANGE_INPUT_PATH": self.path("out.map"),
                    "CHANGE_INPUT_OPENS": opens, "CHANGE_INPUT_ACTION": "replace",
                    "CHANGE_INPUT_LOG": self.path("log"), "CELLNUDGE_NOTES": "1"})
                changes = self.read("log").count(b"changed\n")
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(sorted(set(self.listing()) - {"log"}), ["in.map", "out.map"])
                if status == 0:
                    self.assertEqual((result.stdout, changes), (b"", 1))
                    self.assertNotIn(b"cannot", result.stderr)
                    self.assertEqual(self.read("out.map"), shifted(BIG, 1))
                else:
                    self.assertEqual(result.stdout, FAILURE)
                    self.assertIn(b"cellnudge8: cannot write 'out.map': another process kept putting a file in its place",
                                  result.stderr)
                    self.assertEqual((self.read("out.map"), changes), (b"another map", 8))

    def test_an_unchanged_input_still_succeeds_under_the_preload(self):
        self.write("in.map", BIG)
        result = self.run_tool("cellnudge8", "-iw", "in.map", "out.map", "1", env={
            "LD_PRELOAD": OPTIONS["change_input"], "CHANGE_INPUT_PATH": self.path("other"),
            "CHANGE_INPUT_AFTER": "1", "CHANGE_INPUT_ACTION": "shrink"})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.read("out.map"), shifted(BIG, 1))


class ClosedBuildTreeTest(ProtectionCase):
    """A build tree that uid 65534 cannot reach, as in a checkout inside a
    0700 directory: a run dropped to that user gets the program and its
    preload from copies it can reach, and is skipped, saying why, where its
    working directory is closed to it."""

    def setUp(self):
        super().setUp()
        self.closed = self.path("closed")
        os.mkdir(self.closed, 0o700)
        os.mkdir(self.path("shared"))
        os.chmod(self.path("shared"), 0o1777)

    def test_a_program_in_a_closed_directory_runs_as_nobody(self):
        program = shutil.copy(TOOLS["cellnudge8"], os.path.join(self.closed, "cellnudge8"))
        self.write("shared/in.map", b"\x01\x02", mode=0o644)
        result = run([program, "-iw", "shared/in.map", "shared/out.map", "1"], cwd=self.dir, user=nobody())
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
        self.assertEqual(self.read("shared/out.map"), b"\x02\x03")
        self.assertEqual(os.stat(self.path("shared/out.map")).st_uid, NOBODY, "the run was not uid 65534's")

    def test_a_preload_in_a_closed_directory_is_loaded_as_nobody(self):
        if not OPTIONS.get("change_input"):
            self.skipTest("no --change-input preload given (a sanitizer build cannot take one)")
        program = shutil.copy(TOOLS["cellnudge8"], os.path.join(self.closed, "cellnudge8"))
        preload = shutil.copy(OPTIONS["change_input"], os.path.join(self.closed, "change_input.so"))
        self.write("shared/in.map", BIG, mode=0o666)
        result = run([program, "-iw", "shared/in.map", "shared/out.map", "1"], cwd=self.dir, user=nobody(), env={
            **os.environ, "LD_PRELOAD": preload, "CHANGE_INPUT_PATH": self.path("shared/in.map"),
            "CHANGE_INPUT_AFTER": "1", "CHANGE_INPUT_ACTION": "shrink", "CHANGE_INPUT_LOG": self.path("shared/log"),
            "CELLNUDGE_NOTES": "1"})
        # The loader ignores a preload it cannot open, saying so: the change
        # and its log show that it was loaded.
        self.assertTrue(os.path.exists(self.path("shared/log")), f"the preload was not loaded: {result.stderr!r}")
        self.assertEqual(self.read("shared/log"), b"changed\n")
        self.assertEqual(os.stat(self.path("shared/log")).st_uid, NOBODY, "the run was not uid 65534's")
        self.assertEqual((result.returncode, result.stdout), (1, FAILURE))
        self.assertIn(b"cellnudge8: cannot read 'shared/in.map': it changed while it was read", result.stderr)

    def test_a_closed_working_directory_skips_the_row(self):
        with self.assertRaisesRegex(unittest.SkipTest, "uid 65534 cannot reach the working directory"):
            run([TOOLS["cellnudge8"], "--version"], cwd=self.closed, user=nobody())


class AppendOnlyDirectoryTest(ProtectionCase):
    """chattr +a: names may be added, none renamed or removed, even by root."""

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("kept"))
        self.write("in.map", BIG[:100000])
        self.write("kept/old.map", b"the old output")

    @needs_extras("INODE_FLAGS", reason="only the directory's flags say ahead that it keeps every name")
    def test_existing_new_and_failing_outputs(self):
        small_limit = {"file_size": 50000}
        rows = [
            # name, OUTPUT, limits, extra environment, status, OUTPUT afterwards, listing afterwards
            ("an existing OUTPUT is written itself", "kept/old.map", None, {}, 0, shifted(BIG[:100000], 1),
             ["old.map"]),
            ("a new OUTPUT takes its name once whole", "kept/new.map", None, {}, 0, shifted(BIG[:100000], 1),
             ["new.map", "old.map"]),
            ("a new OUTPUT that cannot be written leaves no name", "kept/new.map", small_limit, {}, 1, None,
             ["old.map"]),
            ("an existing OUTPUT that cannot be written stays", "kept/old.map", small_limit, {}, 1,
             b"the old output", ["old.map"]),
        ]
        if OPTIONS.get("preload"):
            rows.append(("no file without a name: the new OUTPUT is made under its name", "kept/new.map", None,
                         {"LD_PRELOAD": f"{OPTIONS['preload']} /usr/lib/fiu/fiu_posix_preload.so",
                          "FAULT_ALWAYS": "extra/open_tmpfile:95"}, 0, shifted(BIG[:100000], 1), ["new.map", "old.map"]))
        for name, output, limits, extra, status, content, listing in rows:
            with self.subTest(name):
                subprocess.run(["chattr", "-a", self.path("kept")], capture_output=True)
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(self.path("kept/new.map"))
                self.write("kept/old.map", b"the old output")
                inode = os.stat(self.path("kept/old.map")).st_ino
                self.flag("kept", "+a")
                result = self.run_tool("cellnudge8", "-iw", "in.map", output, "1", limits=limits,
                                       env={"CELLNUDGE_NOTES": "1", **extra})
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(self.listing("kept"), listing)
                if content is not None:
                    self.assertEqual(self.read(output), content)
                self.assertEqual(os.stat(self.path("kept/old.map")).st_ino, inode)
                if "FAULT_ALWAYS" in extra:
                    self.assertIn(b"append-only", result.stderr)


class RefusedRenameTest(ProtectionCase):
    """A directory that refuses the rename over OUTPUT although its flags
    said nothing: bindfs (FUSE) over an append-only directory, whose flag
    it does not show, or a rename refused outright (the preload). The whole
    new map is copied into OUTPUT itself; the new file's name is removed,
    and where the system refuses that too the note names it."""

    LEFTOVER = re.compile(r"^\.(new|old)\.map\.cellnudge8-[A-Za-z0-9]{6}$")

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("kept"))
        os.chmod(self.path("kept"), 0o777)
        self.write("in.map", BIG[:100000], mode=0o644)
        self.views = []

    def tearDown(self):
        self.unmount()
        super().tearDown()

    def unmount(self):
        while self.views:
            view = self.views.pop()
            if subprocess.run(["fusermount", "-u", view], capture_output=True).returncode:
                subprocess.run(["umount", "-l", view], capture_output=True)

    def bindfs(self):
        """kept, seen through bindfs at view; skipped where the machine
        offers no FUSE or no bindfs."""
        if not os.path.exists("/dev/fuse"):
            self.skipTest("this machine offers no /dev/fuse")
        if shutil.which("bindfs") is None:
            self.skipTest("bindfs is not installed")
        os.makedirs(self.path("view"), exist_ok=True)
        done = subprocess.run(["bindfs", "-o", "allow_other", self.path("kept"), self.path("view")],
                              capture_output=True)
        if done.returncode != 0:
            self.skipTest(f"bindfs is refused here: {done.stderr!r}")
        self.views.append(self.path("view"))

    def test_the_new_map_is_copied_in(self):
        preload = OPTIONS.get("preload")
        fault = {"LD_PRELOAD": f"{preload} /usr/lib/fiu/fiu_posix_preload.so"} if preload else None
        new_map = shifted(BIG[:100000], 1)
        old = b"the old output"
        # (name, through bindfs over chattr +a or under the preload's
        # faults, OUTPUT's name, who runs it, file-size limit, status, the
        # new file's name left behind and named in the note)
        rows = [
            ("bindfs, append-only, new OUTPUT", "bindfs", "new.map", None, None, 0, True),
            ("bindfs, append-only, existing OUTPUT", "bindfs", "old.map", None, None, 0, True),
            ("bindfs, append-only, new OUTPUT, the runner", "bindfs", "new.map", NOBODY, None, 0, True),
            ("bindfs, append-only, existing OUTPUT of the runner's", "bindfs", "old.map", NOBODY, None, 0, True),
            ("bindfs, append-only, a failure before the rename", "bindfs", "old.map", None, 50000, 1, True),
            ("rename refused (EPERM), new OUTPUT", "extra/renameat:1", "new.map", None, None, 0, False),
            ("rename refused (EACCES), existing OUTPUT", "extra/renameat:13", "old.map", None, None, 0, False),
            ("rename refused (EPERM), existing OUTPUT, the runner", "extra/renameat:1", "old.map", NOBODY, None, 0,
             False),
            ("rename and removal refused, existing OUTPUT", "extra/renameat:1,extra/unlinkat:1", "old.map", None,
             None, 0, True),
            ("rename and removal refused, new OUTPUT", "extra/renameat:1,extra/unlinkat:1", "new.map", None, None, 0,
             True),
        ]
        for name, how, output, user, limit, status, left in rows:
            with self.subTest(name):
                through_fuse = how == "bindfs"
                if not through_fuse and fault is None:
                    self.skipTest("no --preload given (a sanitizer build cannot take one)")
                subprocess.run(["chattr", "-a", self.path("kept")], capture_output=True)
                for entry in os.listdir(self.path("kept")):
                    os.unlink(self.path(f"kept/{entry}"))
                self.write("kept/old.map", old, mode=0o644)
                os.chown(self.path("kept/old.map"), user or 0, user or 0)
                inode = os.stat(self.path("kept/old.map")).st_ino
                environment = {"CELLNUDGE_NOTES": "1"}
                # A view of its own for each row: FUSE keeps what it saw of
                # names changed beneath it.
                self.unmount()
                if through_fuse:
                    self.flag("kept", "+a")
                    self.bindfs()
                    where = "view"
                else:
                    environment.update(fault, FAULT_ALWAYS=how)
                    where = "kept"
                result = self.run_tool("cellnudge8", "-iw", "in.map", f"{where}/{output}", "1", user=user,
                                       limits={"file_size": limit} if limit else None, env=environment)
                self.assertEqual(result.returncode, status, result.stderr)
                listing = self.listing("kept")
                leftovers = [entry for entry in listing if self.LEFTOVER.match(entry)]
                expected = sorted({"old.map", output} if status == 0 else {"old.map"})
                self.assertEqual(sorted(set(listing) - set(leftovers)), expected, result.stderr)
                self.assertEqual(len(leftovers), 1 if left else 0, (listing, result.stderr))
                for leftover in leftovers:
                    self.assertIn(f"'{where}/{leftover}' is left behind: cannot remove it: ".encode(), result.stderr)
                if not left:
                    self.assertNotIn(b"left behind", result.stderr)
                self.assertEqual(self.read(f"kept/{output}") if status == 0 else self.read("kept/old.map"),
                                 new_map if status == 0 else old)
                self.assertEqual(os.stat(self.path("kept/old.map")).st_ino, inode, "OUTPUT is not the same file")
                if status == 0:
                    self.assertIn(f"the rename of the new file onto '{where}/{output}' was refused".encode(),
                                  result.stderr)
                    self.assertEqual(os.stat(self.path(f"kept/{output}")).st_uid, user or 0)
                if through_fuse:
                    subprocess.run(["chattr", "-a", self.path("kept")], capture_output=True)


    def test_an_immutable_directory_seen_through_bindfs(self):
        # bindfs shows no immutable flag either: a new file there is refused
        # when it is made, and an existing OUTPUT is then written itself, as
        # a shell's ">" writes it; a new OUTPUT is refused, as by ">".
        new_map = shifted(BIG[:100000], 1)
        old = b"the old output"
        for output, status in (("old.map", 0), ("new.map", 1)):
            with self.subTest(output):
                subprocess.run(["chattr", "-i", self.path("kept")], capture_output=True)
                for entry in os.listdir(self.path("kept")):
                    os.unlink(self.path(f"kept/{entry}"))
                self.write("kept/old.map", old, mode=0o644)
                inode = os.stat(self.path("kept/old.map")).st_ino
                self.unmount()
                self.flag("kept", "+i")
                self.bindfs()
                result = self.run_tool("cellnudge8", "-iw", "in.map", f"view/{output}", "1",
                                       env={"CELLNUDGE_NOTES": "1"})
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(self.listing("kept"), ["old.map"])
                self.assertEqual(self.read("kept/old.map"), new_map if status == 0 else old)
                self.assertEqual(os.stat(self.path("kept/old.map")).st_ino, inode, "OUTPUT is not the same file")
                if status == 0:
                    self.assertIn(b"writing 'view/old.map' directly once the new map is whole", result.stderr)
                subprocess.run(["chattr", "-i", self.path("kept")], capture_output=True)


class FailedDirectWriteTest(ProtectionCase):
    """A direct write writes the new map first to a file without a name and
    copies it into OUTPUT once whole: a failure before that leaves OUTPUT
    exactly as it was. A failure while it is copied in, or in a direct write
    that could make no such file, gives back what the reservation and the
    writes took past OUTPUT's old length."""

    def test_a_failure_part_way_leaves_the_old_map_or_its_length(self):
        if not OPTIONS.get("preload"):
            self.skipTest("no --preload given (a sanitizer build cannot take one)")
        os.mkdir(self.path("kept"))
        os.chmod(self.path("kept"), 0o755)
        # Where the preload, run as the runner, logs that its fault fired.
        os.mkdir(self.path("logs"))
        os.chmod(self.path("logs"), 0o777)
        self.write("in.map", (BIG * 4)[:16 << 20], mode=0o644)
        old = b"the old output, thirty bytes.\n"
        environment = {"LD_PRELOAD": f"{OPTIONS['preload']} /usr/lib/fiu/fiu_posix_preload.so",
                       "FAULT_ERRNO": "5", "FAULT_LOG": self.path("logs/log")}
        # No file without a name can be made where TMPDIR names nothing, in
        # a directory the runner may not write.
        unstaged = {"TMPDIR": self.path("nothing-here")}
        # (the Nth call fails, the point, more settings, what OUTPUT then
        # holds): reads of INPUT early and late and a write of the stage
        # (the workers read and write at offsets); the copy into OUTPUT;
        # reads of INPUT in order and a write of OUTPUT where nothing is staged.
        rows = ((3, "posix/io/rw/pread", {}, "as it was"),
                (8, "posix/io/rw/pread", {}, "as it was"),
                (3, "posix/io/rw/pwrite", {}, "as it was"),
                (1, "extra/copy_file_range", {}, "its old length"),
                (3, "posix/io/rw/read", unstaged, "its old length"),
                (8, "posix/io/rw/read", unstaged, "its old length"),
                (3, "posix/io/rw/pwrite", unstaged, "its old length"))
        # The kernel's copy into OUTPUT, where the programs use it.
        rows = tuple(row for row in rows if row[1] != "extra/copy_file_range" or has_extras("COPY_FILE_RANGE"))
        for nth, point, more, holds in rows:
            with self.subTest(point=point, nth=nth, staged=not more):
                # The runner's file in root's directory: written directly.
                self.write("kept/out.map", old, mode=0o644)
                os.chown(self.path("kept/out.map"), NOBODY, NOBODY)
                os.utime(self.path("kept/out.map"), ns=(1_000_000_000, 1_000_000_000))
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(self.path("logs/log"))
                result = self.run_tool("cellnudge8", "-iw", "in.map", "kept/out.map", "1", user=NOBODY,
                                       env={**environment, **more, "FAULT_NAME": point, "FAULT_N": str(nth),
                                            "CELLNUDGE_NOTES": "1"})
                self.assertIn(b"fired", self.read("logs/log"), "the fault fired")
                self.assertEqual((result.returncode, result.stdout), (1, FAILURE), result.stderr)
                self.assertIn(b"directly once the new map is whole" if not more else b"directly as the map is read",
                              result.stderr)
                info = os.stat(self.path("kept/out.map"))
                self.assertEqual(info.st_size, 30)
                self.assertLess(info.st_blocks * 512, 1 << 20, "the reservation is kept")
                if holds == "as it was":
                    self.assertEqual(self.read("kept/out.map"), old)
                    self.assertEqual(info.st_mtime_ns, 1_000_000_000, "OUTPUT was written to")
                self.assertEqual(self.listing("kept"), ["out.map"])


class SignalledDirectWriteTest(ProtectionCase):
    """A signal that ends a direct write once it has changed OUTPUT cuts
    OUTPUT back to its old length first, as a failed run does."""

    def test_a_signal_part_way_gives_back_what_the_write_took(self):
        os.mkdir(self.path("kept"))
        os.chmod(self.path("kept"), 0o755)
        old = b"the old output, thirty bytes.\n"
        fifo = self.path("feed")
        for name in ("SIGTERM", "SIGINT", "SIGHUP"):
            with self.subTest(name):
                self.write("kept/out.map", old, mode=0o644)
                os.chown(self.path("kept/out.map"), NOBODY, NOBODY)
                # A FIFO tells no length, so nothing is written first: OUTPUT
                # itself grows as the map is read, until the FIFO stalls.
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(fifo)
                os.mkfifo(fifo)
                os.chmod(fifo, 0o666)
                command = [TOOLS["cellnudge8"], "-iw", "feed", "kept/out.map", "1"]
                process = start(command, cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                user=as_user(NOBODY, ()))
                try:
                    with open(fifo, "wb") as feed:
                        feed.write(bytes(3 << 20))
                        feed.flush()
                        waited = 0
                        while os.stat(self.path("kept/out.map")).st_size <= len(old) and waited < 600:
                            time.sleep(0.05)
                            waited += 1
                        self.assertGreater(os.stat(self.path("kept/out.map")).st_size, len(old), "OUTPUT never grew")
                        process.send_signal(getattr(signal, name))
                        process.wait(timeout=60)
                finally:
                    process.kill()
                    process.wait()
                    process.stdout.close()
                    process.stderr.close()
                self.assertEqual(process.returncode, -getattr(signal, name))
                info = os.stat(self.path("kept/out.map"))
                self.assertEqual(info.st_size, len(old), "OUTPUT was not cut back")
                self.assertLess(info.st_blocks * 512, 1 << 20, "the reservation is kept")
                self.assertEqual(self.listing("kept"), ["out.map"])
        os.unlink(fifo)


class FuseTest(ProtectionCase):
    """fuse2fs stores an ACL without changing the mode bits: the mode is set
    and read back for itself."""

    def test_a_replacement_keeps_the_mode(self):
        if not os.path.exists("/dev/fuse") or shutil.which("fuse2fs") is None:
            self.skipTest("no /dev/fuse or no fuse2fs here")
        image, mount = self.path("fs.img"), self.path("mnt")
        os.mkdir(mount)
        with open(image, "wb") as handle:
            handle.truncate(64 << 20)
        subprocess.run(["mkfs.ext4", "-q", "-F", image], check=True, capture_output=True)
        started = subprocess.run(["fuse2fs", "-o", "fakeroot,allow_other", image, mount], capture_output=True)
        if started.returncode != 0:
            self.skipTest(f"fuse2fs cannot mount here: {started.stderr.decode().strip()}")
        try:
            for mode in (0o644, 0o640, 0o600, 0o755):
                with self.subTest(oct(mode)):
                    path = os.path.join(mount, "t.map")
                    with open(path, "wb") as handle:
                        handle.write(bytes(range(200)))
                    os.chmod(path, mode)
                    result = self.run_tool("cellnudge8", "-iw", path, path, "1")
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), mode)
                    with open(path, "rb") as handle:
                        self.assertEqual(handle.read(), shifted(bytes(range(200)), 1))
                    self.assertEqual(sorted(os.listdir(mount)), ["lost+found", "t.map"])
        finally:
            if subprocess.run(["umount", mount], capture_output=True).returncode:
                subprocess.run(["umount", "-l", mount], capture_output=True)


class TerminalNamesTest(ProtectionCase):
    """A crafted name cannot drive the terminal the notes are shown on."""

    def test_no_control_byte_reaches_the_terminal(self):
        for name in (b"\x9b2J\x9b31mred", b"\xc2\x9b2J\xc2\x9b31mred", b"\x1b]0;title\x07", b"\xff\xfe\xc2",
                     b"caf\xc3\xa9\xe2\x82\xac"):
            with self.subTest(name):
                _, shown = run_on_terminal([TOOLS["cellnudge"], "-i", name, b"out", b"1"], self.dir)
                text = shown.decode("utf-8")  # every byte shown is valid UTF-8
                controls = [character for character in text
                            if (ord(character) < 0x20 and character not in "\r\n") or 0x7F <= ord(character) <= 0x9F]
                self.assertEqual(controls, [], repr(shown))
                self.assertIn("cannot read '", text)
        # A name of another script is shown as it is.
        self.assertIn("café€", text)


def main():
    options, rest = parse_programs(lambda parser: (
        parser.add_argument("--change-input"),
        parser.add_argument("--preload")))
    OPTIONS["change_input"] = os.path.abspath(options.change_input) if options.change_input else None
    OPTIONS["preload"] = os.path.abspath(options.preload) if options.preload else None
    if os.geteuid() != 0:
        print("skipped: these rows need root to plant files as other users and set the kernel's rules")
        sys.exit(SKIPPED)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
