#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes the source release with CPack, checks that it holds the project's
files and nothing else, unpacks it into an empty directory and builds and
tests it there with the README's commands: the quick start (which builds the
two programs alone, with no test or benchmark) and the release build with its
quick tests (the unit and end-to-end tests; the rest of the release suite
runs in the tree the release came from).

The project's files are those git tracks, in a git work tree; in a tree
without git (an unpacked source release, a git archive export) they are the
tree's files less what .gitignore names, the build trees and bytecode that a
build and its tests leave. Where there is neither, the check is skipped
(status 77), saying why.

Usage: check_source_release.py BUILD_DIR SCRATCH_DIR
"""

import argparse
import fnmatch
import os
import shutil
import subprocess
import sys
import tarfile

import readme

SKIPPED = 77


def run(command, cwd, log):
    print(f"$ {command}", flush=True)
    with open(log, "a") as handle:
        handle.write(f"$ {command}\n")
        handle.flush()
        status = subprocess.run(["bash", "-euo", "pipefail", "-c", command], cwd=cwd,
                                stdout=handle, stderr=subprocess.STDOUT).returncode
    if status != 0:
        # A failing test may have printed bytes that are no text.
        with open(log, errors="replace") as handle:
            sys.stderr.write(handle.read()[-6000:])
        sys.exit(f"failed with status {status} in {cwd}: {command}")


def tracked_files(source):
    """The files git tracks in source, or None where source is no git work
    tree's top (no git, no .git, or a tree inside another project's)."""
    try:
        top = subprocess.run(["git", "-C", source, "rev-parse", "--show-toplevel"], capture_output=True, text=True)
    except FileNotFoundError:
        return None
    if top.returncode != 0 or os.path.realpath(top.stdout.strip()) != os.path.realpath(source):
        return None
    listed = subprocess.run(["git", "-C", source, "ls-files", "-z"], capture_output=True, text=True, check=True)
    return sorted(name for name in listed.stdout.split("\0") if name and os.path.lexists(os.path.join(source, name)))


def ignored(patterns, path, is_directory):
    """Whether .gitignore's patterns name path (relative, with "/"): a
    pattern with a "/" before its end is anchored at the top, one without
    matches any component; one ending in "/" matches directories alone."""
    for pattern in patterns:
        if pattern.endswith("/"):
            if not is_directory:
                continue
            pattern = pattern[:-1]
        if "/" in pattern:
            if fnmatch.fnmatchcase(path, pattern.lstrip("/")):
                return True
        elif fnmatch.fnmatchcase(os.path.basename(path), pattern):
            return True
    return False


def untracked_tree_files(source):
    """The files of a tree without git: all but what .gitignore names, or
    None where there is no .gitignore to tell them from what a build left."""
    try:
        with open(os.path.join(source, ".gitignore")) as handle:
            lines = [line.strip() for line in handle]
    except FileNotFoundError:
        return None
    if any(line.startswith("!") for line in lines):
        sys.exit(".gitignore re-includes files, which this check cannot follow")
    # .git, a directory or a work tree's file, is never part of the project.
    patterns = ["/.git"] + [line for line in lines if line and not line.startswith("#")]
    files = []
    for root, directories, names in os.walk(source):
        relative = os.path.relpath(root, source)
        here = "" if relative == "." else relative + "/"
        # A link to a directory is packed as a link: a file of the list.
        links = [name for name in directories if os.path.islink(os.path.join(root, name))]
        directories[:] = [name for name in directories
                          if name not in links and not ignored(patterns, here + name, True)]
        files += [here + name for name in names + links if not ignored(patterns, here + name, False)]
    return sorted(files)


def project_files(source):
    """The files that the source release must hold, and where the list came
    from; None and why where there is no list."""
    tracked = tracked_files(source)
    if tracked is not None:
        return tracked, "git ls-files"
    files = untracked_tree_files(source)
    if files is not None:
        return files, "the tree less what .gitignore names"
    return None, f"{source} is no git work tree and has no .gitignore: nothing tells its files from a build's"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("build")
    parser.add_argument("scratch")
    options = parser.parse_args()
    scratch = os.path.abspath(options.scratch)
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    log = os.path.join(scratch, "log.txt")
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    expected, kind = project_files(source)
    if expected is None:
        print(f"skipped: {kind}")
        return SKIPPED

    config = os.path.join(options.build, "CPackSourceConfig.cmake")
    run(f"cpack --config '{config}' -B '{scratch}/packages'", scratch, log)
    tarballs = [name for name in os.listdir(f"{scratch}/packages") if name.endswith(".tar.gz")]
    if len(tarballs) != 1:
        sys.exit(f"cpack made {tarballs or 'no .tar.gz'}")
    tarball = os.path.join(scratch, "packages", tarballs[0])
    top = tarballs[0][:-len(".tar.gz")]
    print(f"source release: {tarballs[0]}, {os.path.getsize(tarball)} bytes")

    with tarfile.open(tarball) as archive:
        members = archive.getmembers()
        outside = [m.name for m in members if not (m.name == top or m.name.startswith(top + "/"))]
        if outside:
            sys.exit(f"{tarballs[0]} has files outside {top}/: {outside[:5]}")
        packed = sorted(m.name[len(top) + 1:] for m in members if not m.isdir())
        if packed != expected:
            extra = sorted(set(packed) - set(expected))
            missing = sorted(set(expected) - set(packed))
            sys.exit(f"{tarballs[0]} differs from {kind}: not part of it {extra[:10]}, left out {missing[:10]}")
        print(f"it holds the {len(packed)} files of {kind}, and nothing else")
        unpacked = os.path.join(scratch, "unpacked")
        os.makedirs(unpacked)
        archive.extractall(unpacked)
    tree = os.path.join(unpacked, top)

    with open(os.path.join(tree, "README.md")) as handle:
        text = handle.read()
    quick_start = readme.blocks(readme.section(text, "Quick start"), "sh")
    if not quick_start:
        sys.exit("the README's quick start has no command")
    for line in quick_start[0]:
        run(line, tree, log)

    # The quick start builds the programs and nothing that needs the test or
    # benchmark libraries, or Python.
    cache_path = os.path.join(tree, "build", "tools", "CMakeCache.txt")
    with open(cache_path) as handle:
        cache = handle.read()
    needless = [name for name in ("GTest_DIR", "benchmark_DIR", "Python3_EXECUTABLE") if f"\n{name}:" in cache]
    built = [name for name in ("tests/unit_tests", "bench/passes_bench")
             if os.path.exists(os.path.join(tree, "build", "tools", name))]
    if needless or built:
        sys.exit(f"the quick start's build looked for {needless} and built {built}")
    print("the quick start built the two programs alone")

    for block in readme.blocks(readme.section(text, "Tests"), "sh"):
        if "ctest --preset release -L quick" in " ".join(block):
            break
    else:
        sys.exit("the README's Tests section shows no quick test command (ctest --preset release -L quick)")
    for command in block:
        run(command, tree, log)
    print(f"the unpacked release builds and passes its quick tests; log in {log}")
    shutil.rmtree(unpacked)
    return 0


if __name__ == "__main__":
    sys.exit(main())
