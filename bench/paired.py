#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Times commands paired: round after round, each command once in turn (A B C
A B C ...), so that a disk that slows down or speeds up meanwhile weighs on
all of them alike; one warm-up round first. Before each run OUTPUT is
removed. Prints each command's median and its ratio to the first one's, and
with --tsv appends "label<TAB>command<TAB>median<TAB>reference<TAB>reference
median" rows for every command after the first. With --markdown it appends a
table row for each command after the first: its median, and its ratios to
the first command and to the command before it in the same round, each the
median [lowest–highest] over the rounds. With --cpu the first command gets a
markdown row too, and each row also gets the command's system and user CPU
time, each the median [lowest–highest] over the rounds, from getrusage's
RUSAGE_CHILDREN (the figures GNU time reports: the shell and every process
it waited for).

    bench/paired.py [--runs N] [--output out.map] [--prepare COMMAND]
                    [--tsv FILE --label TEXT --target TEXT] [--markdown FILE]
                    [--cpu] REFERENCE COMMAND...

Each command is run through sh -c.
"""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--output", default="out.map")
    parser.add_argument("--tsv")
    parser.add_argument("--label", default="")
    parser.add_argument("--target", default="")
    parser.add_argument("--prepare", help="a command run, untimed, before each run")
    parser.add_argument("--markdown", help="a file that gets a table row for each command after the first")
    parser.add_argument("--cpu", action="store_true",
                        help="a markdown row for the first command too, and the CPU times on each row")
    parser.add_argument("commands", nargs="+")
    options = parser.parse_args()
    times = {command: [] for command in options.commands}
    system = {command: [] for command in options.commands}
    user = {command: [] for command in options.commands}
    for round_number in range(options.runs + 1):
        for command in options.commands:
            for leftover in (options.output, options.output + ".new"):
                if os.path.lexists(leftover):
                    os.remove(leftover)
            if options.prepare:
                subprocess.run(["sh", "-c", options.prepare], check=True)
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.perf_counter()
            result = subprocess.run(["sh", "-c", command], stdout=subprocess.DEVNULL)
            elapsed = time.perf_counter() - start
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            if result.returncode != 0:
                sys.exit(f"paired.py: {command!r} ended with status {result.returncode}")
            if round_number > 0:
                times[command].append(elapsed)
                system[command].append(after.ru_stime - before.ru_stime)
                user[command].append(after.ru_utime - before.ru_utime)
    reference = statistics.median(times[options.commands[0]])
    for command in options.commands:
        median = statistics.median(times[command])
        print(f"{median * 1e3:9.1f} ms  {median / reference:6.3f} x  {command}", file=sys.stderr)
    def spread(command, reference):
        ratios = sorted(mine / theirs for mine, theirs in zip(times[command], times[reference]))
        return f"{statistics.median(ratios):.2f} × [{ratios[0]:.2f}–{ratios[-1]:.2f}]"

    def duration(seconds):
        return f"{seconds * 1e3:.0f} ms" if seconds >= 0.01 else f"{seconds * 1e3:.2f} ms"

    def cpu(samples):
        ordered = sorted(samples)
        return f"{duration(statistics.median(ordered))} [{duration(ordered[0])}–{duration(ordered[-1])}]"

    first = 0 if options.cpu else 1
    for index, command in enumerate(options.commands[first:], start=first):
        to_first = spread(command, options.commands[0]) if index > 0 else "–"
        to_previous = spread(command, options.commands[index - 1]) if index > 1 else "–"
        print(f"           {to_first}  paired; {to_previous} to the one before  {command}", file=sys.stderr)
        if options.cpu:
            print(f"           system {cpu(system[command])}, user {cpu(user[command])}  {command}",
                  file=sys.stderr)
        if options.markdown:
            cells = [options.label, f"`{command}`", duration(statistics.median(times[command])), to_first,
                     to_previous]
            if options.cpu:
                cells += [cpu(system[command]), cpu(user[command])]
            cells.append(options.target)
            with open(options.markdown, "a") as out:
                out.write("| " + " | ".join(cells) + " |\n")
    if options.tsv:
        with open(options.tsv, "a") as out:
            for command in options.commands[1:]:
                median = statistics.median(times[command])
                out.write("\t".join([options.label, options.target, command, str(median), options.commands[0],
                                     str(reference)]) + "\n")


if __name__ == "__main__":
    main()
