# SPDX-License-Identifier: MIT
"""Runs a program as a suite needs it: as the suite's own user or dropped to
an unprivileged one, with its standard streams on pipes, files or a
pseudo-terminal, with limits (ulimit -f, -v, -c), a umask, descriptors
closed.

A run dropped to another user gets a program, a preload library and a
working directory that this user can reach: the build tree may lie in a
private directory (a 0700 home, a mktemp -d folder), so a program or a
library there is copied once into a scratch directory that anyone may
read; where even the copy cannot be reached, the test is skipped, saying
why."""

import atexit
import collections
import contextlib
import fcntl
import os
import pty
import shutil
import struct
import subprocess
import tempfile
import termios
import threading
import tty
import unittest

try:
    import resource
except ImportError:  # a POSIX module: Windows has no resource limits
    resource = None

# The unprivileged user that root suites drop to.
NOBODY = 65534

# Who a dropped run is: its user and group, and its supplementary groups.
User = collections.namedtuple("User", "uid gid groups")


def nobody(groups=()):
    return User(NOBODY, NOBODY, tuple(groups))


LIMITS = {"file_size": "RLIMIT_FSIZE", "address_space": "RLIMIT_AS", "core": "RLIMIT_CORE"}


def become(user):
    """In a child: the groups and the group first, the user last, since a
    process that has given up root may change neither."""
    os.setgroups(list(user.groups))
    os.setresgid(user.gid, user.gid, user.gid)
    os.setresuid(user.uid, user.uid, user.uid)


def child_setup(user=None, limits=None, umask=None, close=(), before=None):
    """What a child does before it starts the program, in this order: its
    limits ({"file_size": bytes, "address_space": bytes, "core": bytes}),
    its umask, the user it drops to, the descriptors it closes, and a
    suite's own step; a limit of None is none. None where there is nothing
    to do (Windows takes no set-up)."""
    limits = {name: value for name, value in (limits or {}).items() if value is not None}
    if user is None and not limits and umask is None and not close and before is None:
        return None

    def setup():
        for name, value in limits.items():
            resource.setrlimit(getattr(resource, LIMITS[name]), (value, value))
        if umask is not None:
            os.umask(umask)
        if user is not None:
            become(user)
        for descriptor in close:
            os.close(descriptor)
        if before is not None:
            before()
    return setup


_reached = {}


def user_may(user, path, mode):
    """Whether user may reach path with access mode (os.X_OK, os.R_OK): asked
    of the system by a child that has become user, since root passes every
    check."""
    key = (user, path, mode)
    if key not in _reached:
        pid = os.fork()
        if pid == 0:
            try:
                become(user)
                os._exit(0 if os.access(path, mode) else 1)
            except BaseException:
                os._exit(2)
        _, status = os.waitpid(pid, 0)
        _reached[key] = os.waitstatus_to_exitcode(status) == 0
    return _reached[key]


def scratch_parent(user):
    """Where to make a scratch directory that user must reach: the temporary
    directory, or /tmp where that (TMPDIR) is closed to user; None where
    both are."""
    for parent in (tempfile.gettempdir(), "/tmp"):
        if os.path.isdir(parent) and user_may(user, parent, os.X_OK):
            return parent
    return None


_copies = {}
_shared = {}


def shared_directory(user):
    """The scratch directory that holds the copies for user, readable by
    anyone, removed when the suite ends."""
    if user not in _shared:
        directory = tempfile.mkdtemp(prefix="cellnudge-programs-", dir=scratch_parent(user))
        atexit.register(shutil.rmtree, directory, True)
        os.chmod(directory, 0o755)
        _shared[user] = directory
    return _shared[user]


def reachable(path, user, mode=os.X_OK):
    """path, or a copy of it that user may reach; the copy keeps the file's
    name (a program names itself after it) in a folder of its own. Skips the
    test where user can reach neither."""
    if user_may(user, path, mode):
        return path
    if (user, path) not in _copies:
        folder = os.path.join(shared_directory(user), str(len(_copies)))
        os.mkdir(folder, 0o755)
        os.chmod(folder, 0o755)
        copy = shutil.copy(path, os.path.join(folder, os.path.basename(path)))
        os.chmod(copy, 0o755)
        _copies[user, path] = copy
    copy = _copies[user, path]
    if not user_may(user, copy, mode):
        raise unittest.SkipTest(f"uid {user.uid} can reach neither {path} nor its copy {copy} (a directory above "
                                f"it is closed to that user, or its file system is mounted noexec)")
    return copy


def for_user(command, cwd, env, user):
    """The command and environment of a run as user: the program and each
    LD_PRELOAD library as paths user can reach; skips the test where the
    working directory is closed to user."""
    if user is None:
        return command, env
    if cwd is not None and not user_may(user, os.path.abspath(cwd), os.X_OK):
        raise unittest.SkipTest(f"uid {user.uid} cannot reach the working directory {cwd}")
    program = command[0]
    if isinstance(program, bytes):
        program = os.fsdecode(program)
    if os.path.dirname(program) == "":
        found = shutil.which(program, path=(env or os.environ).get("PATH"))
        if found is None:
            raise unittest.SkipTest(f"no {program} on PATH")
        program = found
    command = [reachable(os.path.abspath(program), user), *command[1:]]
    preloads = (env or os.environ).get("LD_PRELOAD")
    if preloads:
        env = dict(env or os.environ)
        env["LD_PRELOAD"] = " ".join(reachable(os.path.abspath(library), user, os.R_OK)
                                     for library in preloads.split())
    return command, env


def start(command, cwd=None, env=None, stdin=None, stdout=None, stderr=None, pass_fds=(), user=None, limits=None,
          umask=None, close=(), before=None):
    """Starts command (a subprocess.Popen) as user (None: as this process
    runs), after the child set-up of child_setup; descriptors from 3 up are
    closed but pass_fds."""
    command, env = for_user(list(command), cwd, env, user)
    return subprocess.Popen(command, cwd=cwd, env=env, stdin=stdin, stdout=stdout, stderr=stderr, pass_fds=pass_fds,
                            preexec_fn=child_setup(user, limits, umask, close, before))


def run(command, input=None, timeout=120, cwd=None, env=None, stdin=None, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, pass_fds=(), user=None, limits=None, umask=None, close=(), before=None):
    """Runs command to its end (a subprocess.CompletedProcess); standard
    output and standard error are captured unless given."""
    command, env = for_user(list(command), cwd, env, user)
    return subprocess.run(command, input=input, timeout=timeout, cwd=cwd, env=env, stdin=stdin, stdout=stdout,
                          stderr=stderr, pass_fds=pass_fds, preexec_fn=child_setup(user, limits, umask, close, before))


def start_on_pty(command, cwd, environment, user=None, limits=None, columns=None):
    """Starts command with standard error on a raw pseudo-terminal (what is
    read is what the program wrote: no CR put before each line end), columns
    wide where given, and standard output on a pipe. Gives the process, a
    function that gives what the terminal has received so far, and one that
    waits for the end and gives standard output and all that the terminal
    received."""
    command, environment = for_user(list(command), cwd, environment, user)
    master, slave = os.openpty()
    tty.setraw(slave)
    if columns is not None:
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    process = subprocess.Popen(command, cwd=cwd, env=environment, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=slave, preexec_fn=child_setup(user, limits))
    os.close(slave)
    received = []

    def drain():
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            received.append(chunk)

    reader = threading.Thread(target=drain)
    reader.start()

    def finish():
        stdout = process.stdout.read()
        process.wait(timeout=120)
        reader.join(timeout=60)
        os.close(master)
        process.stdout.close()
        return stdout, b"".join(received)
    return process, lambda: b"".join(received), finish


def run_on_terminal(command, cwd, user=None):
    """Runs command as a person's terminal runs it: standard input, output
    and error on a pseudo-terminal that is its controlling terminal. Gives
    the exit status and all that the terminal showed (a cooked terminal:
    each line end shown as CR LF)."""
    command, _ = for_user(list(command), cwd, None, user)
    setup = child_setup(user)
    pid, master = pty.fork()
    if pid == 0:
        try:
            os.chdir(cwd)
            if setup is not None:
                setup()
            os.execv(command[0], command)
        finally:
            os._exit(127)
    shown = b""
    with contextlib.suppress(OSError):
        while chunk := os.read(master, 4096):
            shown += chunk
    _, status = os.waitpid(pid, 0)
    os.close(master)
    return os.waitstatus_to_exitcode(status), shown
