#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks the messages of the commits after BASE up to HEAD (or TIP): a
# subject of at most 72 characters, then a blank line and a body that
# says why, wrapped at 72 (an indented line, such as a command or its
# output, and a line of one word, such as a long path, may run longer).
# Merges are passed over. Run by hand before handing a branch over, since
# CI checks out one commit only:
#   tests/commit_messages.sh BASE [TIP]
set -eu
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 BASE [TIP]" >&2
  exit 2
fi
base=$1 tip=${2:-HEAD}
failures=0
for commit in $(git rev-list --no-merges --reverse "$base..$tip"); do
  problems=$(git log -1 --format=%B "$commit" | awk '
    NR == 1 && length($0) > 72 { print "the subject is " length($0) " characters (at most 72)" }
    NR == 1 && $0 == "" { print "the subject is empty" }
    NR == 2 && $0 != "" { print "no blank line after the subject" }
    NR > 2 && $0 != "" { body++ }
    NR > 2 && length($0) > 72 && $0 !~ /^    / && $0 ~ / / { print "line " NR " is " length($0) " characters (wrap at 72)" }
    END { if (body == 0) print "no body: say why in it" }')
  if [ -n "$problems" ]; then
    failures=$((failures + 1))
    echo "$(git log -1 --format='%h %s' "$commit" | cut -c1-80)"
    echo "$problems" | sed 's/^/  /'
  fi
done
count=$(git rev-list --no-merges --count "$base..$tip")
echo "$count commits after $base, $failures with a message to mend"
[ "$failures" -eq 0 ]
