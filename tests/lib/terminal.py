# SPDX-License-Identifier: MIT
"""What a person's terminal shows of a run: the notes' variable, the lines
once carriage returns are played out, and how a run ended."""

import os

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
