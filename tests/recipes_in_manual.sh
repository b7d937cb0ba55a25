#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks that the manual's examples show README.md's batch recipes as they
# are: every line of every block marked "<!-- recipe: NAME -->" in README.md
# must be a line of the manual as groff renders it. Exit 77 (skipped) when
# groff is not installed.
#   recipes_in_manual.sh MANUAL README
set -u
manual=$1
readme=$2
command -v groff >/dev/null || { echo "groff is not installed (Debian package groff-base): skipped"; exit 77; }
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT PIPE TERM

groff -man -Tascii -P-cbou "$manual" | sed 's/^ *//' > "$work/manual"
awk '/^<!-- recipe: .* -->$/ { on = 1; started = 0; next }
  on && /^    / { sub(/^ */, ""); print; started = 1; next }
  on && started { on = 0 }' "$readme" > "$work/recipes"
passed=0
failed=0
while IFS= read -r line; do
  if grep -q -x -F -e "$line" "$work/manual"; then
    passed=$((passed + 1))
  else
    printf 'FAIL: not in the manual: %s\n' "$line"
    failed=$((failed + 1))
  fi
done < "$work/recipes"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
