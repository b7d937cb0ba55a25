#!/bin/sh
# SPDX-License-Identifier: MIT
# Validates the page of every example document against the HTML 3.2 DTD
# with OpenSP. Exit 77 (skipped) when onsgmls or the DTD is not installed.
#   validate_pages.sh XPSTORIES EXAMPLES-FOLDER
set -u
binary=$1
examples=$2
catalog=/usr/share/xml/w3c-sgml-lib/schema/dtd/sgml.soc
if ! command -v onsgmls >/dev/null 2>&1 || [ ! -f "$catalog" ]; then
  echo "onsgmls or the HTML 3.2 DTD is not installed (Debian packages opensp, w3c-sgml-lib): skipped"
  exit 77
fi
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT PIPE TERM
passed=0
failed=0
for doc in "$examples"/*.v3.xpb "$examples"/*.v4.xpb; do
  case $doc in *.v3.xpb) version=-v3 ;; *) version=-v4 ;; esac
  "$binary" "$version" "$doc" > "$work/page.html" || { failed=$((failed + 1)); continue; }
  if SP_CHARSET_FIXED=YES SP_ENCODING=utf-8 onsgmls -s -c "$catalog" "$work/page.html" > "$work/errors" 2>&1 \
     && [ ! -s "$work/errors" ]; then
    passed=$((passed + 1))
  else
    echo "FAIL: $doc"
    cat "$work/errors"
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ "$passed" -gt 0 ]
