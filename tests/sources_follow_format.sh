#!/bin/sh
# SPDX-License-Identifier: MIT
# The C and C++ sources of the tree against its .clang-format: every file
# place that clang-format would change is named, and the test fails.
# Usage: sources_follow_format.sh SOURCE_TREE
tree=$1
format=$(command -v clang-format || command -v clang-format-14) ||
  { echo 'clang-format is not installed (Debian package clang-format): skipped'; exit 77; }
cd "$tree" || exit 1
# One call for every file: --Werror makes each place clang-format would
# change an error, named by file and line.
find src tests bench fuzz examples include -path tests/fixtures -prune -o \
  -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \) -print | sort |
  xargs "$format" --style=file --dry-run --Werror
