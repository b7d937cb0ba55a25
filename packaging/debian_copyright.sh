#!/bin/sh
# SPDX-License-Identifier: MIT
# Writes the licence as a machine-readable Debian copyright file: the holder
# from its "Copyright (c)" line, the text after that line as the licence
# (Expat is Debian's name for this MIT licence).
#   debian_copyright.sh LICENSE OUT PACKAGE
set -eu
license=$1 out=$2 package=$3

holder=$(sed -n 's/^Copyright (c) //p' "$license" | head -1)
if [ -z "$holder" ]; then
  echo "$license: no \"Copyright (c)\" line" >&2
  exit 1
fi
{
  printf 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n'
  printf 'Upstream-Name: %s\n\nFiles: *\nCopyright: %s\nLicense: Expat\n\nLicense: Expat\n' "$package" "$holder"
  # The text after the copyright line, indented, its blank lines written " ."
  awk 'seen && text && /^$/ { print " ."; next }
    seen && !/^$/ { print " " $0; text = 1 }
    /^Copyright \(c\) / { seen = 1 }' "$license"
} > "$out"
