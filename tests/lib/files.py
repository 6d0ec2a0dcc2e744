# SPDX-License-Identifier: MIT
"""Files as the suites make and look at them: whole reads and writes, sparse
maps, hex dumps for a failure to show, mounts, and a FIFO fed slowly."""

import errno
import os
import shutil
import subprocess
import threading
import time


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


def write(path, data):
    with open(path, "wb") as handle:
        handle.write(data)


def make_sparse(path, length, pieces):
    """A file of length bytes, a hole but for the pieces: {offset: bytes}."""
    with open(path, "wb") as handle:
        handle.truncate(length)
        for offset, data in pieces.items():
            handle.seek(offset)
            handle.write(data)


def hexdump(data, limit=256):
    rows = [f"{offset:08x}: {data[offset:offset + 16].hex(' ')}" for offset in range(0, min(len(data), limit), 16)]
    if len(data) > limit:
        rows.append(f"... {len(data)} bytes in all")
    return "\n".join(rows) or "(empty)"


def clear(directory):
    """Removes everything in a directory, subdirectories and all; a symbolic
    link goes, not what it names."""
    for entry in os.listdir(directory):
        path = os.path.join(directory, entry)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)


def mount(*args):
    """Runs mount with these arguments; gives whether it mounted and, where
    not, what it said."""
    result = subprocess.run(["mount", *args], capture_output=True, text=True)
    return result.returncode == 0, result.stderr.strip()


def unmount(*args):
    """Runs umount with these arguments; gives whether it unmounted."""
    return subprocess.run(["umount", *args], capture_output=True).returncode == 0


class Feeder(threading.Thread):
    """Writes a map into a FIFO once a program opens it: the first bytes at
    once, then, once the gate (if any) opens, chunk bytes every pause seconds.
    It gives up where the program ends, or has not opened the FIFO within
    30 s, before that."""

    def __init__(self, fifo, data, process, first, chunk, pause, gate=None):
        super().__init__(daemon=True)
        self.fifo, self.data, self.process, self.gate = fifo, data, process, gate
        self.first, self.chunk, self.pause = first, chunk, pause

    def run(self):
        deadline = time.monotonic() + 30
        while True:
            try:
                descriptor = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError as error:
                if error.errno != errno.ENXIO or self.process.poll() is not None or time.monotonic() > deadline:
                    return
                time.sleep(0.001)
        os.set_blocking(descriptor, True)
        try:
            self.send(descriptor, self.data[:self.first])
            if self.gate is not None:
                self.gate.wait(30)
            for offset in range(self.first, len(self.data), self.chunk):
                time.sleep(self.pause)
                self.send(descriptor, self.data[offset:offset + self.chunk])
        except BrokenPipeError:
            pass
        finally:
            os.close(descriptor)

    @staticmethod
    def send(descriptor, data):
        view = memoryview(data)
        while view:
            view = view[os.write(descriptor, view):]
