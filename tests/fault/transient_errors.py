#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Errors that are no refusal never trade the safe way of writing away.

Each row fails one system call with one errno through strace's fault
injection, for its 1st, 2nd, ... call in turn until a run in which strace
injected nothing. Only a named refusal of the system ("not supported", or
this user refused) may move a run to a weaker way of writing; ENOMEM,
EMFILE, ENOSPC, EDQUOT, EIO and the like must end the run in one of two
ways:

- status 1, with OUTPUT as it was (its bytes and its inode), and the
  failure named by the error injected, not by one a later call met;
- status 0, with OUTPUT the new map, by the way the run was planned: a
  replacement through a new file (another inode), a direct write whose new
  map was written first (the note says "once the new map is whole", never
  "as the map is read"); and with the extended attributes, the ACL among
  them, that OUTPUT had.
"""

import errno as codes
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from cells import passed, random_map
from programs import FAILURE, TOOLS, parse_programs
import runner

ENOMEM, EMFILE, ENFILE, ENOSPC, EDQUOT, EIO, EACCES = "ENOMEM", "EMFILE", "ENFILE", "ENOSPC", "EDQUOT", "EIO", "EACCES"
MAP_BYTES = 300000
OLD = b"the old output, shorter than the map" * 10
# The most calls of one system call that a run may make before a row gives up.
MOST_CALLS = 60

# The access ACL's attribute, which only root lists on every file system.
ACCESS_ACL = "system.posix_acl_access"

# (scenario, system call, errno). "replace": an existing OUTPUT with a user
# attribute, in a directory its owner may write, replaced. "acl": the same
# with an ACL of OUTPUT's own; "default-acl": OUTPUT without one, in a
# directory whose default ACL the new file takes, which must lose it.
# "unkept-acl": OUTPUT with an ACL, on what acts as a file system that takes
# an ACL and keeps none (strace answers fsetxattr with 0 and makes no call):
# the new file reads back without one, so OUTPUT is written directly; a read
# of OUTPUT's ACL that fails there is followed by one of the new file's that
# fails with ENODATA. "direct": OUTPUT that uid 65534 may write in a
# directory that takes no new file from it, written directly from a new map
# written first in the temporary directory.
ROWS = [
    ("replace", "fgetxattr", ENOMEM),
    ("replace", "fgetxattr", EMFILE),
    ("acl", "fgetxattr", EIO),
    ("acl", "fgetxattr", ENOMEM),
    ("default-acl", "fgetxattr", EIO),
    ("default-acl", "fgetxattr", ENOMEM),
    ("unkept-acl", "fgetxattr", EIO),
    ("unkept-acl", "fgetxattr", ENOMEM),
    ("unkept-acl", "fgetxattr", EACCES),
    ("replace", "flistxattr", ENOMEM),
    ("replace", "fsetxattr", ENOSPC),
    ("replace", "fsetxattr", EDQUOT),
    ("replace", "fsetxattr", EIO),
    ("replace", "faccessat2", ENOMEM),
    ("replace", "ioctl", ENOMEM),
    ("replace", "fchmod", EIO),
    ("replace", "fstatfs", EIO),
    ("direct", "fstatfs", EIO),
    ("direct", "openat", EMFILE),
    ("direct", "openat", ENFILE),
    ("direct", "faccessat2", ENOMEM),
]


def attributes_of(path):
    """A file's extended attributes, its ACL among them, by name."""
    return {name: os.getxattr(path, name) for name in os.listxattr(path)}


class TransientErrorTest(unittest.TestCase):
    def setUp(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        user = runner.nobody()
        self.scratch = tempfile.TemporaryDirectory(prefix="cellnudge-transient-",
                                                   dir=runner.scratch_parent(user) if os.geteuid() == 0 else None)
        self.dir = self.scratch.name
        self.data = random_map(7, MAP_BYTES)
        self.new = passed(self.data, 2, "-iw", 3, 0)

    def tearDown(self):
        self.scratch.cleanup()

    def prepare(self, scenario):
        # No default ACL is left from a row before.
        subprocess.run(["setfacl", "-b", self.dir], check=True)
        for name in os.listdir(self.dir):
            path = os.path.join(self.dir, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
        if scenario == "default-acl":
            subprocess.run(["setfacl", "-d", "-m", "u:1:rwx", self.dir], check=True)
        for name, data in (("in", self.data), ("out", OLD)):
            with open(os.path.join(self.dir, name), "wb") as handle:
                handle.write(data)
        os.chmod(os.path.join(self.dir, "in"), 0o644)
        # strace's log, which the user the run drops to may write.
        os.mkdir(os.path.join(self.dir, "log"))
        os.chmod(os.path.join(self.dir, "log"), 0o777)
        out = os.path.join(self.dir, "out")
        if scenario != "direct":
            # OUTPUT's own ACL, or none where the directory's default gave it one.
            subprocess.run(["setfacl", "-b", out], check=True)
            if scenario in ("acl", "unkept-acl"):
                subprocess.run(["setfacl", "-m", "u:1:r", out], check=True)
            os.setxattr(out, "user.kept", b"yes")
            return None
        os.chmod(self.dir, 0o755)
        os.chmod(out, 0o666)
        stage = os.path.join(self.dir, "stage")
        os.mkdir(stage)
        os.chmod(stage, 0o777)
        return stage

    def run_faulted(self, scenario, call, errno, nth):
        stage = self.prepare(scenario)
        out = os.path.join(self.dir, "out")
        before = os.stat(out).st_ino
        attributes = attributes_of(out)
        log = os.path.join(self.dir, "log", "strace")
        environment = dict(os.environ, CELLNUDGE_NOTES="on", CELLNUDGE_WORKERS="1")
        if stage is not None:
            environment["TMPDIR"] = stage
        user = runner.nobody() if scenario == "direct" else None
        program = runner.reachable(os.path.abspath(TOOLS["cellnudge"]), user) if user else TOOLS["cellnudge"]
        traced = [call]
        injections = ["-e", f"inject={call}:error={errno}:when={nth}"]
        if scenario == "unkept-acl":
            traced.append("fsetxattr")
            injections += ["-e", "inject=fsetxattr:retval=0"]
        command = ["strace", "-f", "-qq", "-o", log, "-e", f"trace={','.join(traced)}", *injections,
                   program, "-iw", "in", "out", "3"]
        result = runner.run(command, cwd=self.dir, env=environment, user=user)
        with open(log) as handle:
            injected = any(f"{call}(" in line and "INJECTED" in line for line in handle)
        os.remove(log)
        with open(out, "rb") as handle:
            now = handle.read()
        inode = os.stat(out).st_ino
        context = (f"{scenario}, {call} {errno} on call {nth}: status {result.returncode}, "
                   f"stderr {result.stderr.decode(errors='replace')[-300:]!r}")
        if result.returncode == 1:
            self.assertEqual(result.stdout, FAILURE, context)
            self.assertTrue(now == OLD, f"{context}: OUTPUT is not as it was")
            self.assertEqual(inode, before, context)
            # The failure, the last line that says what could not be done,
            # names the error of the call that failed.
            failures = [line for line in result.stderr.decode(errors="replace").splitlines() if ": cannot " in line]
            self.assertTrue(failures, context)
            if injected:
                self.assertTrue(failures[-1].endswith(": " + os.strerror(getattr(codes, errno))),
                                f"{context}: the failure names another error")
        else:
            self.assertEqual(result.returncode, 0, context)
            self.assertTrue(now == self.new, f"{context}: OUTPUT is not the new map")
            if scenario in ("replace", "acl", "default-acl"):
                self.assertNotEqual(inode, before, f"{context}: OUTPUT was written directly, not replaced")
            else:
                self.assertNotIn(b"as the map is read", result.stderr, context)
            self.assertEqual(attributes_of(out), attributes, f"{context}: OUTPUT lost or gained an attribute")
        left = sorted(set(os.listdir(self.dir)) - {"in", "out", "stage", "log"})
        self.assertEqual(left, [], context)
        return injected, result.returncode

    def test_only_a_refusal_moves_to_a_weaker_way(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, to drop to a user who may write OUTPUT but not its directory")
        for scenario, call, errno in ROWS:
            with self.subTest(scenario=scenario, call=call, errno=errno):
                outcomes = []
                for nth in range(1, MOST_CALLS + 1):
                    injected, status = self.run_faulted(scenario, call, errno, nth)
                    if not injected:
                        self.assertEqual(status, 0, f"{scenario}, {call}: a run with no fault left failed")
                        break
                    outcomes.append(status)
                else:
                    self.fail(f"{scenario}, {call}: still injecting after {MOST_CALLS} calls")
                # A row that never fires tests nothing.
                self.assertTrue(outcomes, f"{scenario}, {call}: strace never injected {errno}")
                print(f"{scenario}, {call} {errno}: {len(outcomes)} calls failed: "
                      f"{outcomes.count(1)} runs failed whole, {outcomes.count(0)} succeeded as planned",
                      flush=True)


def main():
    _, rest = parse_programs(programs=["cellnudge"])
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
