#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Renders a manual page with man -l: it must render without a complaint, and
# show the page's name and the version it was configured with.
# Usage: check_manual.sh PAGE NAME VERSION
set -euo pipefail
page=$1 name=$2 version=$3

errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
text=$(MANWIDTH=80 MAN_KEEP_FORMATTING=0 man --warnings -l "$page" 2>"$errors" | col -b)
if [ -s "$errors" ]; then
  echo "man -l complained about $page:" >&2
  cat "$errors" >&2
  exit 1
fi
for expected in "^${name^^}(1)" "^NAME" "^SYNOPSIS" "^EXIT STATUS" "cellnudge $version"; do
  if ! grep -q -- "$expected" <<<"$text"; then
    echo "$page does not render with: $expected" >&2
    printf '%s\n' "$text" >&2
    exit 1
  fi
done
echo "$page renders: $(wc -l <<<"$text") lines"
