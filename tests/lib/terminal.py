# SPDX-License-Identifier: MIT
"""A run with standard error on a pseudo-terminal, as a person's terminal
receives it."""

import os
import subprocess
import threading
import tty

# The variable that turns the notes on or off.
VARIABLE = "CELLNUDGE_NOTES"


def notes_environment(notes):
    """The environment of a run: ours, with the variable set to notes, or
    unset where notes is None."""
    environment = dict(os.environ)
    environment.pop(VARIABLE, None)
    if notes is not None:
        environment[VARIABLE] = notes
    return environment


def play_out(text):
    """What a terminal shows once carriage returns and line ends are played
    out: the finished lines, without the blanks at their ends, and the line
    the cursor is on."""
    lines, current, column = [], [], 0
    for character in text:
        if character == "\r":
            column = 0
        elif character == "\n":
            lines.append("".join(current).rstrip(" "))
            current, column = [], 0
        else:
            if column < len(current):
                current[column] = character
            else:
                current.append(character)
            column += 1
    return lines, "".join(current)


class Run:
    """How a run ended: its status, standard output, standard error and
    OUTPUT's bytes (None where there is none)."""

    def __init__(self, status, stdout, stderr, output):
        self.status, self.stdout, self.stderr, self.output = status, stdout, stderr, output

    def outcome(self):
        """Everything but standard error."""
        return self.status, self.stdout, self.output

    def notes(self):
        return self.stderr.decode(errors="replace").splitlines()


def start_on_pty(command, cwd, environment, preexec_fn=None):
    """Starts command with standard error on a raw pseudo-terminal (what is
    read is what the program wrote: no CR put before each line end) and
    standard output on a pipe. Gives the process, a function that gives what
    the terminal has received so far, and one that waits for the end and
    gives standard output and all that the terminal received."""
    master, slave = os.openpty()
    tty.setraw(slave)
    process = subprocess.Popen(command, cwd=cwd, env=environment, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=slave, preexec_fn=preexec_fn)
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
