#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the two files every Debian package must carry in
usr/share/doc/PACKAGE, made from the project's own:

  copyright  a machine-readable (DEP-5) copyright file from LICENSE;
  changelog  a changelog in Debian's format from CHANGELOG.md.
"""

import argparse
import datetime
import email.utils
import re
import sys
import textwrap

WIDTH = 78


def read_lines(path):
    with open(path, encoding="utf-8") as handle:
        return handle.read().splitlines()


def write_text(path, text):
    with open(path, "w", encoding="utf-8", newline="\n") as handle:
        handle.write(text)


def copyright_file(license_lines, name, maintainer):
    """LICENSE as a DEP-5 copyright file. Debian's name for the MIT license
    text is "Expat"; the text itself is LICENSE's, one space in, "." for a
    blank line, without its title line and the blank line after it."""
    body = license_lines[1:]
    if body and body[0] == "":
        body = body[1:]
    holders = [m.group(1) for m in map(re.compile(r"Copyright \(c\) (.*)").fullmatch, body) if m]
    if not holders:
        raise ValueError("LICENSE names no copyright holder")
    text = "".join(f" {line}\n" if line else " .\n" for line in body)
    return ("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
            f"Upstream-Name: {name}\n"
            f"Upstream-Contact: {maintainer}\n"
            "\n"
            "Files: *\n"
            f"Copyright: {holders[-1]}\n"
            "License: Expat\n"
            "\n"
            "License: Expat\n"
            f"{text}")


def wrap(text, first, rest):
    """TEXT as lines of at most WIDTH columns, the first starting with FIRST,
    the others with REST. Runs of white space count as one space; a word
    longer than a line is not broken."""
    words = " ".join(re.split(r"[ \t\n]+", text.strip(" \t\n")))
    return textwrap.fill(words, width=WIDTH, initial_indent=first, subsequent_indent=rest,
                         break_long_words=False, break_on_hyphens=False) + "\n"


def rfc2822_date(day):
    """The RFC 2822 date of a YYYY-MM-DD day, at midnight UTC."""
    if not re.fullmatch(r"[0-9]{4}-[0-9]{2}-[0-9]{2}", day):
        raise ValueError(f"not a YYYY-MM-DD date: {day}")
    midnight = datetime.datetime.strptime(day, "%Y-%m-%d").replace(tzinfo=datetime.timezone.utc)
    return email.utils.format_datetime(midnight)


def changelog_file(changelog_lines, name, maintainer):
    """CHANGELOG.md in Debian's changelog format. Each "## VERSION (YYYY-MM-DD)"
    section becomes one entry, and a topmost "## Unreleased" none; a "### Group"
    becomes a "*" item and its "-" items "-" items under it; a paragraph
    becomes a "*" item of its own. What comes before the first version is the
    file's own introduction."""
    result = ""
    version = None
    date = ""
    paragraph = ""
    paragraph_is_item = False
    in_group = False

    def end_paragraph():
        nonlocal result, paragraph
        if paragraph and version is not None:
            if paragraph_is_item and in_group:
                result += wrap(paragraph, "    - ", "      ")
            else:
                result += wrap(paragraph, "  * ", "    ")
        paragraph = ""

    def end_entry():
        nonlocal result
        if version is not None:
            result += f"\n -- {maintainer}  {date}\n"

    for line in changelog_lines:
        if re.match(r"#+ ", line) or line.startswith("- ") or line == "":
            end_paragraph()
        if line.startswith("## "):
            end_entry()
            heading = line[3:]
            # Changes not yet released belong to no entry of the package's.
            if heading == "Unreleased" and not result:
                version = None
                continue
            match = re.fullmatch(r"([0-9][^ ]*) \(([0-9-]+)\)", heading)
            if not match:
                raise ValueError(f'a version heading is "## VERSION (YYYY-MM-DD)", not "## {heading}"')
            version, date = match.group(1), rfc2822_date(match.group(2))
            if result:
                result += "\n"
            result += f"{name} ({version}) unstable; urgency=medium\n\n"
            in_group = False
        elif version is None:
            pass
        elif line.startswith("### "):
            result += f"  * {line[4:]}:\n"
            in_group = True
        elif line.startswith("- "):
            paragraph = line[2:]
            paragraph_is_item = True
        elif line:
            if not paragraph:
                paragraph_is_item = False
                in_group = False
            paragraph += " " + line
    end_paragraph()
    end_entry()
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=["copyright", "changelog"])
    parser.add_argument("source", help="LICENSE for the copyright file, CHANGELOG.md for the changelog")
    parser.add_argument("output")
    parser.add_argument("--name", required=True, help="the package's name")
    parser.add_argument("--maintainer", required=True, help='"Name <address>"')
    arguments = parser.parse_args()
    make = copyright_file if arguments.kind == "copyright" else changelog_file
    try:
        text = make(read_lines(arguments.source), arguments.name, arguments.maintainer)
    except ValueError as error:
        print(f"{arguments.source}: {error}", file=sys.stderr)
        return 1
    write_text(arguments.output, text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
