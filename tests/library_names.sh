#!/bin/sh
# SPDX-License-Identifier: MIT
# The names a shared library gives out are exactly the functions its header
# declares and its Debian symbols file lists, each in the version node
# that the symbols file names (none unversioned); where dpkg-gensymbols is
# installed, it reads the library and the symbols file as a Debian package
# build does and finds no name more or fewer.
#   library_names.sh LIBRARY HEADER SYMBOLS
set -eu
library=$(realpath "$1") header=$2 symbols=$(realpath "$3")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# name@@NODE is a default version's definition; a bare name has no version.
nm -D --defined-only "$library" | awk '$3 ~ /^xpstories_/ { sub(/@@/, "@", $3); print $3 }' | sort > "$work/exported"
sed 's/@.*//' "$work/exported" > "$work/exported_names"
sed -n 's/^XPSTORIES_API [^(]*[ *]\(xpstories_[a-z_]*\)(.*/\1/p' "$header" | sort > "$work/declared"
sed -n 's/^ \(xpstories_[a-z_]*@[A-Z0-9_.]*\) .*/\1/p' "$symbols" | sort > "$work/listed"
status=0
compare() {
  if ! cmp -s "$1" "$2"; then
    echo "$3 (<) and $4 (>) differ:"
    diff "$1" "$2" || true
    status=1
  fi
}
compare "$work/exported_names" "$work/declared" exported declared
compare "$work/exported" "$work/listed" exported listed
if command -v dpkg-gensymbols >/dev/null; then
  package=$(awk '/^[^#* ]/ { print $2; exit }' "$symbols")
  # A version above every one listed, which dpkg-gensymbols would lower.
  if ! (cd "$work" && dpkg-gensymbols -c4 -p"$package" -v99999 -I"$symbols" -e"$library" -O"$work/generated") \
      > "$work/gensymbols.log" 2>&1; then
    cat "$work/gensymbols.log"
    echo "dpkg-gensymbols finds the library and $symbols differ"
    status=1
  fi
fi
exit $status
