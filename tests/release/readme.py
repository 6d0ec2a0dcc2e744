# SPDX-License-Identifier: MIT
"""The command blocks of the README, as the checks that run them read them."""

import re


def section(text, title):
    """The lines of the "## TITLE" section, its subsections included."""
    lines = text.splitlines()
    for start, line in enumerate(lines):
        if line == f"## {title}":
            break
    else:
        raise ValueError(f"the README has no section '## {title}'")
    end = start + 1
    while end < len(lines) and not lines[end].startswith("## "):
        end += 1
    return lines[start + 1:end]


def blocks(lines, language):
    """The fenced blocks of LANGUAGE ("" for a bare fence) among LINES, each a
    list of lines."""
    found, current = [], None
    for line in lines:
        fence = re.fullmatch(r"```(\w*)", line)
        if current is None and fence:
            current = [] if fence.group(1) == language else False
        elif current is not None and line == "```":
            if current is not False:
                found.append(current)
            current = None
        elif current not in (None, False):
            current.append(line)
    if current is not None:
        raise ValueError("the README has an unclosed ``` block")
    return found


def manual_examples(page):
    """The commands of a manual page source's EXAMPLES section, one block
    each (.EX to .EE), with roff's escapes undone."""
    found, current, inside = [], None, False
    for line in page.splitlines():
        if line.startswith(".SH "):
            inside = line == ".SH EXAMPLES"
        elif inside and line == ".EX":
            current = []
        elif inside and line == ".EE" and current is not None:
            found.append(current)
            current = None
        elif current is not None:
            current.append(line.replace("\\-", "-").replace("\\(aq", "'").replace("\\e", "\\"))
    return found
