#!/bin/sh
# SPDX-License-Identifier: MIT
# The names a shared library gives out are exactly the functions its header
# declares and its Debian symbols file lists.
#   library_names.sh LIBRARY HEADER SYMBOLS
set -eu
library=$1 header=$2 symbols=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
nm -D --defined-only "$library" | awk '{ print $3 }' | sort > "$work/exported"
sed -n 's/^XPSTORIES_API [^(]*[ *]\(xpstories_[a-z_]*\)(.*/\1/p' "$header" | sort > "$work/declared"
sed -n 's/^ \(xpstories_[a-z_]*\)@Base .*/\1/p' "$symbols" | sort > "$work/listed"
status=0
for list in declared listed; do
  if ! cmp -s "$work/exported" "$work/$list"; then
    echo "exported (<) and $list (>) differ:"
    diff "$work/exported" "$work/$list" || true
    status=1
  fi
done
exit $status
