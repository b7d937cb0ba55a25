#!/bin/sh
# SPDX-License-Identifier: MIT
# Writes NEWS.md as a Debian changelog, compressed as Debian wants it: each
# "## VERSION (YYYY-MM-DD)" section becomes one entry and its "- " items
# the entry's items. Fails when the latest section is not VERSION.
#   debian_changelog.sh NEWS.md OUT.gz PACKAGE VERSION "NAME <ADDRESS>"
set -eu
news=$1 out=$2 package=$3 version=$4 maintainer=$5

latest=$(sed -n 's/^## \([0-9][^ ]*\) ([0-9-]*)$/\1/p' "$news" | head -1)
if [ "$latest" != "$version" ]; then
  echo "$news: the latest section is \"$latest\", not this version, $version" >&2
  exit 1
fi

# The trailer of each entry carries its date as RFC 5322 wants it.
LC_ALL=C awk -v package="$package" -v maintainer="$maintainer" '
  function close_entry(  stamp) {
    if (date == "") return
    cmd = "date -u -R -d " date
    if ((cmd | getline stamp) <= 0) { print "bad date " date > "/dev/stderr"; exit 1 }
    close(cmd)
    printf "\n -- %s  %s\n", maintainer, stamp
    date = ""
  }
  /^## [0-9][^ ]* \([0-9]+-[0-9]+-[0-9]+\)$/ {
    close_entry()
    if (entries++) print ""
    printf "%s (%s) unstable; urgency=medium\n\n", package, $2
    date = substr($3, 2, length($3) - 2)
    next
  }
  date != "" && /^- / { print "  * " substr($0, 3); next }
  date != "" && /^  [^ ]/ { print "    " substr($0, 3) }
  END { close_entry() }' "$news" > "${out%.gz}"
gzip -9 -n -f "${out%.gz}"
