#!/bin/sh
# SPDX-License-Identifier: MIT
# The C and C++ sources of the tree against its .clang-format: every file
# that clang-format would change is named, and the test fails.
# Usage: sources_follow_format.sh SOURCE_TREE
tree=$1
format=$(command -v clang-format || command -v clang-format-14) ||
  { echo 'clang-format is not installed (Debian package clang-format): skipped'; exit 77; }
cd "$tree" || exit 1
status=0
for f in $(find src tests bench fuzz examples include -path tests/fixtures -prune -o \
    -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print | sort); do
  if ! "$format" --style=file "$f" | cmp -s - "$f"; then
    echo "$f: not as .clang-format writes it (clang-format -i $f)"
    status=1
  fi
done
exit $status
