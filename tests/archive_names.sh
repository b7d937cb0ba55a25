#!/bin/sh
# SPDX-License-Identifier: MIT
# The names that a static library defines for the programs it is linked
# into are exactly the functions its header declares, all xpstories_*.
#   archive_names.sh NM ARCHIVE HEADER
set -eu
nm=$1 archive=$2 header=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The POSIX form gives "NAME TYPE ..." for each name and "ARCHIVE[MEMBER]:"
# before each member.
"$nm" -P -g --defined-only "$archive" | awk 'NF >= 2 { print $1 }' | sort > "$work/defined"
sed -n 's/^XPSTORIES_API [^(]*[ *]\(xpstories_[a-z_]*\)(.*/\1/p' "$header" | sort > "$work/declared"
status=0
if grep -v '^xpstories_' "$work/defined" > "$work/foreign"; then
  echo "$archive defines $(wc -l < "$work/foreign") names outside xpstories_*:"
  cat "$work/foreign"
  status=1
fi
if ! cmp -s "$work/defined" "$work/declared"; then
  echo "defined (<) and declared (>) differ:"
  diff "$work/defined" "$work/declared" || true
  status=1
fi
exit $status
